/*
 * Queues batches of change records and hands them to a callback one record at a time, with lock_
 * released while the callback runs. The delivering_ flag marks the one running loop, which takes
 * the oldest batch each round until none is left. In builds with QEL_TEST_HOOKS a hook tells a
 * test that a thread left its batch to that loop.
 */
#include "settings/storage/accessors/ordered_reports.h"

#include <exception>
#include <utility>

namespace qel::settings_accessor {
// Named, not anonymous: the library compiles its files several to a unit.
namespace ordered_reports_detail {

#if QEL_TEST_HOOKS
std::mutex hook_lock;
std::function<void()>& left_to_other_hook() {
  static auto* hook = new std::function<void()>;
  return *hook;
}

void left_to_other() {
  std::function<void()> hook;
  {
    std::lock_guard guard(hook_lock);
    // Copied so that the hook runs without hook_lock and may itself set another hook.
    hook = left_to_other_hook();
  }
  if (hook) hook();
}
#else
void left_to_other() {}
#endif

}  // namespace ordered_reports_detail

#if QEL_TEST_HOOKS
void ordered_reports::set_left_to_other_hook(std::function<void()> hook) {
  std::lock_guard guard(ordered_reports_detail::hook_lock);
  ordered_reports_detail::left_to_other_hook() = std::move(hook);
}
#endif

void ordered_reports::queue(Records records) {
  if (records.empty()) return;
  std::lock_guard guard(lock_);
  queued_.push_back(std::move(records));
}

void ordered_reports::deliver(const Notify& notify) {
  {
    std::unique_lock guard(lock_);
    if (queued_.empty()) return;
    if (delivering_) {
      guard.unlock();
      return ordered_reports_detail::left_to_other();
    }
    delivering_ = true;
  }
  std::exception_ptr failure;
  for (;;) {
    Records batch;
    {
      std::lock_guard guard(lock_);
      // The empty check and the clearing of delivering_ share one lock hold. A batch queued before
      // it is taken by this loop; one queued after it finds the flag down, and its own thread
      // delivers it. Split in two, a batch could be left with nobody to deliver it.
      if (queued_.empty()) {
        delivering_ = false;
        break;
      }
      batch = std::move(queued_.front());
      queued_.pop_front();
    }
    for (const Change::Record& record : batch) {
      try {
        notify(record);
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    }
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace qel::settings_accessor
