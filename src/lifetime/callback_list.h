// A list of callbacks kept in descending priority (among equal priorities the newest first),
// each with an id, and the list of those already taken for running. The process's on-exit
// store and the module registry's destruction callbacks are both built on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>

namespace qel::lifetime {

template <typename Payload>
class prioritized_callbacks {
 public:
  struct entry {
    Payload payload;
    std::uint32_t priority;
    std::uint32_t id;
  };

  // Inserts before the first pending entry whose priority is not greater; returns the id.
  std::uint32_t add(Payload payload, std::uint32_t priority) {
    const std::uint32_t id = counter_.fetch_add(1) + 1;
    std::lock_guard guard(lock_);
    auto position = pending_.begin();
    while (position != pending_.end() && position->priority > priority) ++position;
    pending_.insert(position, entry{std::move(payload), priority, id});
    return id;
  }

  // Takes the first pending entry off and keeps a copy of it in the done list.
  std::optional<entry> take_first() {
    std::lock_guard guard(lock_);
    if (pending_.empty()) return std::nullopt;
    done_.splice(done_.end(), pending_, pending_.begin());
    return done_.back();
  }

  // Moves a pending entry to the done list without running it.
  bool cancel_pending(std::uint32_t id) {
    std::lock_guard guard(lock_);
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->id != id) continue;
      done_.splice(done_.end(), pending_, it);
      return true;
    }
    return false;
  }

  bool remove_pending(std::uint32_t id) { return remove_from(pending_, id); }
  bool remove_done(std::uint32_t id) { return remove_from(done_, id); }

  bool is_pending(std::uint32_t id) {
    std::lock_guard guard(lock_);
    for (const entry& e : pending_)
      if (e.id == id) return true;
    return false;
  }

  std::size_t pending_count() {
    std::lock_guard guard(lock_);
    return pending_.size();
  }
  std::size_t done_count() {
    std::lock_guard guard(lock_);
    return done_.size();
  }

 private:
  bool remove_from(std::list<entry>& list, std::uint32_t id) {
    std::lock_guard guard(lock_);
    return list.remove_if([id](const entry& e) { return e.id == id; }) != 0;
  }

  std::recursive_mutex lock_;
  std::atomic<std::uint32_t> counter_{0};
  std::list<entry> pending_;
  std::list<entry> done_;
};

}  // namespace qel::lifetime
