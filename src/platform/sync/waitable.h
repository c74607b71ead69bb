// Private to the platform layer: the base of every object a wait can name. All waits share one
// lock and condition variable: an object changes its state under wait_lock() and then calls
// notify_waiters(), and each waiter re-checks its objects.
#pragma once

#include <condition_variable>
#include <mutex>

#include "platform/detail/handles.h"

namespace qel::platform::detail {

enum class wait_state { not_signalled, signalled, abandoned };

class waitable : public kernel_object {
 public:
  // Both run under wait_lock().
  virtual wait_state state() const = 0;
  // A successful wait acquires the object (auto-reset events reset, mutexes are owned).
  virtual void acquire() {}
};

std::mutex& wait_lock();
// Wakes every waiter; call after a state change, with or without wait_lock() held.
void notify_waiters();
std::condition_variable& wait_condition();

}  // namespace qel::platform::detail
