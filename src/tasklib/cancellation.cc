#include "tasklib/cancellation.h"

#include <algorithm>
#include <mutex>

namespace qel::tasklib {

canceled_exception::~canceled_exception() = default;

struct cancellation_base::state {
  std::atomic<std::uint8_t> cancelled{0};
  threading::critical_section lock;  // re-entrant: a callback may remove itself or others
  bool callbacks_ran = false;        // under the lock: the list was taken by the cancellation
  std::vector<cancellation_callback*> callbacks;

  bool is_registered(cancellation_callback* callback) const {
    return std::find(callbacks.begin(), callbacks.end(), callback) != callbacks.end();
  }
};

cancellation_base::cancellation_base() : state_(std::make_unique<state>()) {}

cancellation_base::~cancellation_base() = default;

void* cancellation_base::query_interface(const interface_id& iid) {
  if (iid == cancellation_ifc::id) return static_cast<cancellation_ifc*>(this);
  if (iid == versioned_ifc::id) return static_cast<versioned_ifc*>(this);
  return nullptr;
}

bool cancellation_base::cancel() {
  if (state_->cancelled.exchange(1) != 0) return true;
  std::lock_guard guard(state_->lock);
  state_->callbacks_ran = true;
  const auto snapshot = state_->callbacks;
  for (cancellation_callback* callback : snapshot)
    if (state_->is_registered(callback)) callback->on_cancelled(this);
  return false;
}

bool cancellation_base::is_cancelled() { return state_->cancelled.load() != 0; }

void cancellation_base::add_callback(cancellation_callback* callback) {
  std::lock_guard guard(state_->lock);
  // Once the cancellation has taken the list, nothing would call a callback added now; before
  // that, the cancellation (which waits for this lock) calls it.
  if (state_->callbacks_ran) {
    callback->on_cancelled(this);
    return;
  }
  state_->callbacks.push_back(callback);
}

void cancellation_base::remove_callback(cancellation_callback* callback) {
  std::lock_guard guard(state_->lock);
  auto& callbacks = state_->callbacks;
  callbacks.erase(std::remove(callbacks.begin(), callbacks.end(), callback), callbacks.end());
}

}  // namespace qel::tasklib
