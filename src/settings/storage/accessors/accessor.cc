#include "settings/storage/accessors/accessor.h"

#include "root/exceptions.h"

namespace qel::settings_accessor {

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
  try {
    callback(record.type, record.section, record.key, record.value);
  } catch (const exceptions::error&) {
  }
}

}  // namespace qel::settings_accessor
