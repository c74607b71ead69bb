/*
 * Turns a cancellation into one round of callbacks. An atomic flag picks the call that does the
 * work, and one lock orders that round against adding and removing callbacks.
 */
#include "tasklib/cancellation/cancellation.h"

#include <algorithm>
#include <mutex>

namespace qel::tasklib {

canceled_exception::~canceled_exception() = default;

bool cancellation_base::is_registered(cancellation_callback* callback) const {
  return std::find(callbacks_.begin(), callbacks_.end(), callback) != callbacks_.end();
}

void* cancellation_base::query_interface(const interface_id& iid) {
  if (iid == cancellation_ifc::id) return static_cast<cancellation_ifc*>(this);
  if (iid == versioned_ifc::id) return static_cast<versioned_ifc*>(this);
  return nullptr;
}

bool cancellation_base::cancel() {
  // Later callers get true at once, possibly while the first is still calling back.
  if (cancelled_.exchange(1) != 0) return true;
  std::lock_guard guard(lock_);
  callbacks_ran_ = true;
  // Walks a copy, so a callback that removes another does not disturb the loop; the check against
  // the live list then skips the removed one.
  const auto snapshot = callbacks_;
  for (cancellation_callback* callback : snapshot)
    if (is_registered(callback)) callback->on_cancelled(this);
  return false;
}

bool cancellation_base::is_cancelled() { return cancelled_.load() != 0; }

void cancellation_base::add_callback(cancellation_callback* callback) {
  std::lock_guard guard(lock_);
  // Once the cancellation has taken the list, nothing would call a callback added now; before
  // that, the cancellation (which waits for this lock) calls it.
  if (callbacks_ran_) {
    callback->on_cancelled(this);
    return;
  }
  callbacks_.push_back(callback);
}

void cancellation_base::remove_callback(cancellation_callback* callback) {
  // Another thread waits here while cancel runs its callbacks, so after the return cancel no
  // longer calls this one.
  std::lock_guard guard(lock_);
  callbacks_.erase(std::remove(callbacks_.begin(), callbacks_.end(), callback), callbacks_.end());
}

}  // namespace qel::tasklib
