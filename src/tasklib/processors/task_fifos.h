// The queue of a task processor: urgent entries first and, between equal urgency, the earlier
// pushed first. Entries are pushed in sequence order, so that order is two first-in first-out
// lists, one per urgency: push and pop take constant time. Knowing where each task sits makes
// taking one task out constant too (cancelling a container of n queued tasks removes them one by
// one); a removed entry leaves a hole that is dropped once it reaches either end, and when holes
// outnumber the entries of a list the entries close up, so a list never holds more than about
// twice its entries however long its oldest one waits (amortised constant per removal). The
// library's own tasks keep their place themselves (an entry's `place`), which costs the queue no
// look-up in a large table under the processor's lock; other tasks are found through an index.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace qel::tasklib {
class basic_task;
class task_ifc;
}  // namespace qel::tasklib

namespace qel::tasklib::detail {

struct queue_entry {
  std::shared_ptr<task_ifc> task;  // empty only in a hole left by a removal
  std::uint64_t urgent = 0;
  std::int64_t enqueued = 0;  // unbiased ticks of the push
  // Push order: two pushes within one tick of the clock keep their order.
  std::uint64_t sequence = 0;
  // The task's own record of its place, or null: the index keeps it. Written by the queue
  // only; a stale value is told from a live one by the ring it names.
  std::atomic<std::uint64_t>* place = nullptr;
  basic_task* own = nullptr;  // the task as the library's own kind, or null (the queue does not use it)
};

// Entries in push order, addressed by the ordinal each got when pushed.
class entry_ring {
 public:
  bool empty() const { return head_ == tail_; }
  bool contains(std::uint64_t ordinal) const { return ordinal - head_ < tail_ - head_; }
  std::uint64_t next_ordinal() const { return tail_; }
  queue_entry& front() { return at(head_); }
  const queue_entry& front() const { return buffer_[head_ & mask()]; }
  queue_entry& at(std::uint64_t ordinal) { return buffer_[ordinal & mask()]; }
  std::size_t capacity() const { return slots_; }
  void push_back(queue_entry&& entry) {
    if (tail_ - head_ == slots_) grow();
    at(tail_) = std::move(entry);
    ++tail_;
  }
  // The front entry, which is a queued one; holes that come to the front go with it. The
  // moved-from slot holds no task, which is all a slot outside the ring is read for.
  queue_entry pop_front() {
    queue_entry entry = std::move(front());
    ++head_;
    drop_front_holes();
    return entry;
  }
  // Leaves a hole in place of the entry; holes that come to either end are dropped.
  void make_hole(std::uint64_t ordinal);
  // Whether the holes outnumber the entries, so that closing them up is worth its cost.
  bool holes_outnumber_entries() const;
  // Moves the entries up to the front in their order; `moved` (entry, new ordinal) hears of each
  // entry whose ordinal changed.
  template <typename Moved>
  void close_holes(Moved moved);
  void clear();

 private:
  std::size_t mask() const { return slots_ - 1; }
  void grow();
  void drop_front_holes() {
    while (!empty() && !front().task) {
      ++head_;
      --holes_;
    }
  }
  void drop_back_holes();

  std::vector<queue_entry> buffer_;
  // The buffer's size, a power of two or 0, kept beside it: the vector's own size divides by the
  // entry's, at every look at a slot.
  std::size_t slots_ = 0;
  std::uint64_t head_ = 0;  // ordinals [head_, tail_) are in the ring
  std::uint64_t tail_ = 0;
  std::uint64_t holes_ = 0;  // in [head_, tail_), never at either end
};

template <typename Moved>
void entry_ring::close_holes(Moved moved) {
  std::uint64_t to = head_;
  for (std::uint64_t from = head_; from != tail_; ++from) {
    queue_entry& entry = at(from);
    if (!entry.task) continue;
    if (from != to) {
      queue_entry& target = at(to);
      target = std::move(entry);
      entry = queue_entry{};
      moved(target, to);
    }
    ++to;
  }
  tail_ = to;
  holes_ = 0;
}

// Where each queued task sits, by the task's address: open addressing over a power-of-two
// table at most half full, so a look-up usually reads one cache line and nothing is allocated
// per entry.
class place_index {
 public:
  // False when the task is there already.
  bool insert(const task_ifc* task, std::uint64_t place);
  // Null when the task is not there.
  const std::uint64_t* find(const task_ifc* task) const;
  // Gives a task that is there its new place.
  void update(const task_ifc* task, std::uint64_t place);
  void erase(const task_ifc* task);
  void clear();

 private:
  struct slot {
    const task_ifc* task = nullptr;  // null: free
    std::uint64_t place = 0;
  };
  std::size_t home_of(const task_ifc* task) const;
  std::size_t slot_of(const task_ifc* task) const;  // the task's slot, or the free one it would take
  void grow();

  std::vector<slot> slots_;  // its size a power of two, or 0
  std::size_t used_ = 0;
};

class task_fifos {
 public:
  bool empty() const { return live_ == 0; }
  std::size_t size() const { return live_; }
  // The entries the lists have room for, holes included: what the queue's memory grows with.
  std::size_t capacity() const { return urgent_.capacity() + normal_.capacity(); }
  const queue_entry& top() const { return urgent_.empty() ? normal_.front() : urgent_.front(); }

  // A task that is queued already stays where it is, and an empty one is not queued: false.
  // The library's own tasks, which know their place, take the path without the index inline.
  bool push(queue_entry&& entry) {
    if (!entry.task) return false;
    std::atomic<std::uint64_t>* const own = entry.place;
    if (own == nullptr) return push_indexed(std::move(entry));
    if (holds(own->load(std::memory_order_relaxed), entry.task.get())) return false;
    entry_ring& ring = entry.urgent != 0 ? urgent_ : normal_;
    const std::uint64_t place = ring.next_ordinal() | (entry.urgent != 0 ? kUrgentBit : 0);
    ring.push_back(std::move(entry));
    own->store(place, std::memory_order_relaxed);
    ++live_;
    return true;
  }
  queue_entry pop() {
    entry_ring& ring = urgent_.empty() ? normal_ : urgent_;
    queue_entry entry = ring.pop_front();
    if (entry.place == nullptr) place_of_.erase(entry.task.get());
    --live_;
    return entry;
  }
  // False when the task is not queued. `place`: the task's own record, as pushed.
  bool remove(const task_ifc* task, const std::atomic<std::uint64_t>* place = nullptr);
  // Every entry in the order pop would give them; the queue is left empty.
  std::vector<queue_entry> take_all();

 private:
  static constexpr std::uint64_t kUrgentBit = std::uint64_t{1} << 63;
  entry_ring& ring_of(std::uint64_t place) { return (place & kUrgentBit) != 0 ? urgent_ : normal_; }
  // Whether the task is queued at the place.
  bool holds(std::uint64_t place, const task_ifc* task) {
    entry_ring& ring = ring_of(place);
    const std::uint64_t ordinal = place & ~kUrgentBit;
    return ring.contains(ordinal) && ring.at(ordinal).task.get() == task;
  }
  bool push_indexed(queue_entry&& entry);
  void take_out(std::uint64_t place);
  // Closes up the holes of the ring and tells every moved entry's task its new place.
  void close_holes(entry_ring& ring);

  entry_ring urgent_;
  entry_ring normal_;
  std::size_t live_ = 0;  // queued entries, holes not counted
  place_index place_of_;  // of each queued task without a place of its own: its ring (the urgent bit) and ordinal
};

}  // namespace qel::tasklib::detail
