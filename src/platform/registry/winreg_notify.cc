// RegNotifyChangeKeyValue: one watcher thread of the layer reads the change log of every hive
// that has pending notifications, so changes made by other processes are seen as well.
#include "platform/winreg.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/registry/registry_keys.h"
#include "platform/handleapi.h"
#include "platform/synchapi.h"
#include "platform/thread_start.h"
#include "platform/winerror.h"

namespace qel::platform {
namespace {

namespace reg = detail::registry;
using reg::store_error;

constexpr auto poll_interval = std::chrono::milliseconds(20);

struct watch {
  std::shared_ptr<reg::hive> hive;
  std::wstring folded;
  bool subtree;
  DWORD filter;
  HANDLE event;
  const void* owner;
  std::int64_t seen;  // the last change log entry already accounted for
};

bool is_below(const std::wstring& path, const std::wstring& ancestor) {
  if (ancestor.empty()) return !path.empty();
  return path.size() > ancestor.size() && path.compare(0, ancestor.size(), ancestor) == 0 &&
         path[ancestor.size()] == L'\\';
}

bool matches(const watch& w, const reg::change& c) {
  // The watched key itself went away: always reported, whatever the filter.
  if ((c.kind & reg::change_gone) && (w.folded == c.folded || is_below(w.folded, c.folded))) return true;
  if ((c.kind & reg::change_gone_below) && is_below(w.folded, c.folded)) return true;
  const bool in_scope = w.folded == c.folded || (w.subtree && is_below(c.folded, w.folded));
  return in_scope && (c.kind & w.filter) != 0;
}

class watcher {
 public:
  void add(watch w) {
    std::lock_guard guard(lock_);
    watches_.push_back(std::move(w));
    if (!running_) {
      running_ = true;
      start_thread([this] { run(); }).detach();
    }
  }

  void end_owned_by(const void* owner) {
    std::lock_guard guard(lock_);
    std::erase_if(watches_, [&](const watch& w) {
      if (w.owner != owner) return false;
      SetEvent(w.event);
      return true;
    });
  }

 private:
  void run() {
    std::unique_lock guard(lock_);
    while (!watches_.empty()) {
      wake_.wait_for(guard, poll_interval);
      poll();
    }
    running_ = false;
  }

  // Under lock_: signals and removes every watch that a new change log entry concerns.
  void poll() {
    std::vector<std::shared_ptr<reg::hive>> hives;
    for (const auto& w : watches_)
      if (std::find(hives.begin(), hives.end(), w.hive) == hives.end()) hives.push_back(w.hive);
    for (const auto& hive : hives) {
      std::int64_t from = INT64_MAX;
      for (const auto& w : watches_)
        if (w.hive == hive) from = std::min(from, w.seen);
      std::vector<reg::change> changes;
      try {
        changes = hive->changes_after(from);
      } catch (const store_error&) {
        continue;  // busy beyond the time-out: try again at the next poll
      }
      std::erase_if(watches_, [&](watch& w) { return w.hive == hive && consume(w, changes); });
    }
  }

  static bool consume(watch& w, const std::vector<reg::change>& changes) {
    for (const auto& c : changes) {
      if (c.seq <= w.seen) continue;
      w.seen = c.seq;
      if (matches(w, c)) {
        SetEvent(w.event);
        return true;
      }
    }
    return false;
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::vector<watch> watches_;
  bool running_ = false;
};

watcher& the_watcher() {
  static auto* instance = new watcher;  // the detached thread may outlive static destruction
  return *instance;
}

// The notification filter family.
DWORD filter_of(DWORD filter) {
  DWORD result = 0;
  for (DWORD bit = 1; bit != 0; bit <<= 1) {
    if ((filter & bit) == 0) continue;
    switch (bit) {
      case REG_NOTIFY_CHANGE_NAME:
      case REG_NOTIFY_CHANGE_ATTRIBUTES:
      case REG_NOTIFY_CHANGE_LAST_SET:
      case REG_NOTIFY_CHANGE_SECURITY:
        result |= bit;
        break;
      case REG_NOTIFY_THREAD_AGNOSTIC:
        break;  // registrations never depend on the thread here
      default:
        throw store_error{ERROR_INVALID_PARAMETER};
    }
  }
  if (result == 0) throw store_error{ERROR_INVALID_PARAMETER};
  return result;
}

}  // namespace

namespace detail::registry {
void end_watches_of(const key_object* owner) { the_watcher().end_owned_by(owner); }
}  // namespace detail::registry

LSTATUS RegNotifyChangeKeyValue(HKEY key, BOOL watch_subtree, DWORD notify_filter, HANDLE event, BOOL asynchronous) {
  return reg::guarded([&]() -> DWORD {
    const DWORD filter = filter_of(notify_filter);
    if (asynchronous && event == nullptr) return ERROR_INVALID_PARAMETER;
    const reg::key_ref ref = reg::resolve(key);
    reg::require_access(ref, KEY_NOTIFY);
    reg::check_injected("RegNotifyChangeKeyValue", ref);
    ref.hive->check_alive(ref.row.id);
    const std::int64_t seen = ref.hive->last_change();
    HANDLE signalled = asynchronous ? event : CreateEventW(nullptr, TRUE, FALSE, nullptr);
    the_watcher().add(
        watch{ref.hive, ref.row.folded, watch_subtree != FALSE, filter, signalled, ref.object.get(), seen});
    if (!asynchronous) {
      WaitForSingleObject(signalled, INFINITE);
      CloseHandle(signalled);
    }
    return ERROR_SUCCESS;
  });
}

}  // namespace qel::platform
