/*
 * Holds a store's change callback and calls it for each reported record. Replacing it and copying
 * it for a report both take callback_lock_, but the call itself runs on the copy with the lock
 * released, so a callback may replace itself without deadlock. With test hooks built in, one hook
 * shared by all stores is called before and after the callback.
 */
#include "settings/storage/accessors/accessor.h"

#include <utility>

#include "root/exceptions.h"

namespace qel::settings_accessor {
// Named, not anonymous: the library compiles its files several to a unit.
namespace accessor_detail {

#if QEL_TEST_HOOKS
std::mutex report_hook_lock;
AccessorBase::ReportHook& report_hook() {
  static auto* hook = new AccessorBase::ReportHook;
  return *hook;
}
// Returns a copy, so the hook runs without report_hook_lock held and may block or be replaced
// meanwhile.
AccessorBase::ReportHook current_report_hook() {
  std::lock_guard guard(report_hook_lock);
  return report_hook();
}
#endif

}  // namespace accessor_detail

#if QEL_TEST_HOOKS
void AccessorBase::SetReportHook(ReportHook hook) {
  std::lock_guard guard(accessor_detail::report_hook_lock);
  accessor_detail::report_hook() = std::move(hook);
}
#endif

void AccessorBase::SetChangeCallback(const ChangeCallback& callback) {
  ChangeCallback copy = callback;
  {
    std::lock_guard lock(callback_lock_);
    callback_.swap(copy);
  }
  // `copy` now holds the previous callback, destroyed outside the lock.
}

bool AccessorBase::HasChangeCallback() const {
  std::lock_guard lock(callback_lock_);
  return static_cast<bool>(callback_);
}

void AccessorBase::notifyChange(const Change::Record& record) const {
  ChangeCallback callback;
  {
    std::lock_guard lock(callback_lock_);
    callback = callback_;
  }
  if (!callback) return;
#if QEL_TEST_HOOKS
  // Taken once, so both calls reach the same hook even if it is replaced during the report.
  const ReportHook hook = accessor_detail::current_report_hook();
  if (hook) hook(record, false);
#endif
  try {
    callback(record.type, record.section, record.key, record.value);
  } catch (const exceptions::error&) {
  }
#if QEL_TEST_HOOKS
  if (hook) hook(record, true);
#endif
}

}  // namespace qel::settings_accessor
