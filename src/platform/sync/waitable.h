// Private to the platform layer: the base of every object a wait can name. All waits share one
// lock; a blocked wait has its own wake-up, registered with each object it waits for, so that a
// change of one object wakes only the waits that name it. An object changes its state and calls
// notify_waiters() under wait_lock(); each woken waiter re-checks its objects.
#pragma once

#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/detail/handles.h"

namespace qel::platform::detail {

enum class wait_state { not_signalled, signalled, abandoned };

// The wake-up of one blocked wait; it lives on the waiter's stack while the wait is registered.
struct wait_block {
  std::condition_variable wake;
};

class waitable : public kernel_object {
 public:
  // All of these run under wait_lock().
  virtual wait_state state() const = 0;
  // A successful wait acquires the object (auto-reset events reset, mutexes are owned).
  virtual void acquire() {}
  // Call after a state change: wakes the waits blocked on this object.
  void notify_waiters() {
    for (wait_block* block : waiters_) block->wake.notify_one();
  }
  void add_waiter(wait_block* block) { waiters_.push_back(block); }
  void remove_waiter(wait_block* block) {
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it)
      if (*it == block) {
        waiters_.erase(it);
        return;
      }
  }

 private:
  std::vector<wait_block*> waiters_;
};

std::mutex& wait_lock();

}  // namespace qel::platform::detail
