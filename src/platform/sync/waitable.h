// Private to the platform layer: the base of every object a wait can name. All waits share one
// lock; a blocked wait has its own wake-up, registered with each object it waits for, so that a
// change of one object wakes only the waits that name it. An object changes its state under
// wait_lock() and takes the wake-ups there; they are given once the lock is left
// (change_then_wake). Each woken waiter re-checks its objects.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/detail/handles.h"
#include "qel_test_hooks.h"

namespace qel::platform::detail {

#if QEL_TEST_HOOKS
// Test-only moments of the wake-ups (none while null): a blocked wait is registered with its
// objects (under wait_lock()); a set event has left the lock with wakes still to give; a wait
// that ended finds a wake taken for it not given yet.
struct wake_moments {
  void (*registered)() = nullptr;
  void (*taken)() = nullptr;
  void (*awaiting)() = nullptr;
};
extern std::atomic<const wake_moments*> g_wake_moments;
inline void tell_wake_moment(void (*wake_moments::*which)()) {
  if (const wake_moments* moments = g_wake_moments.load(std::memory_order_acquire))
    if (void (*const tell)() = moments->*which) tell();
}
#endif

enum class wait_state { not_signalled, signalled, abandoned };

// The wake-up of one blocked wait; it lives on the waiter's stack while the wait is registered.
struct wait_block {
  wait_block() = default;
  wait_block(const wait_block&) = delete;
  wait_block& operator=(const wait_block&) = delete;
  // Made before wait_lock() is taken, it ends after it is left: then it waits for the wakes taken
  // for it that are still being given (giving one takes no lock).
  ~wait_block() { await_given_wakes(); }

  std::condition_variable wake;
  // Wakes taken under wait_lock() and not given yet: the block outlives them.
  std::atomic<unsigned> wakes_in_flight{0};

  // Once the block is no longer registered: until every taken wake is given.
  void await_given_wakes() const {
    if (wakes_in_flight.load(std::memory_order_acquire) == 0) return;
#if QEL_TEST_HOOKS
    tell_wake_moment(&wake_moments::awaiting);
#endif
    while (wakes_in_flight.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  }
};

// Wake-ups taken under wait_lock() and given after it: a waiter woken while the lock is still
// held would only block on the lock again, and on one core it would be run at once to do so.
class taken_wakes {
 public:
  taken_wakes() = default;
  taken_wakes(const taken_wakes&) = delete;
  taken_wakes& operator=(const taken_wakes&) = delete;
  ~taken_wakes() { give(); }

  // Under wait_lock().
  void take(wait_block* block) {
    if (count_ < inline_.size())
      inline_[count_] = block;
    else
      more_.push_back(block);  // may throw: before the block counts the wake
    ++count_;
    block->wakes_in_flight.fetch_add(1, std::memory_order_relaxed);
  }
  // After wait_lock() was left.
  void give() noexcept {
    for (std::size_t i = 0; i < count_; ++i) {
      wait_block* const block = i < inline_.size() ? inline_[i] : more_[i - inline_.size()];
      block->wake.notify_one();
      block->wakes_in_flight.fetch_sub(1, std::memory_order_release);
    }
    count_ = 0;
    more_.clear();
  }

 private:
  std::array<wait_block*, 4> inline_{};
  std::vector<wait_block*> more_;
  std::size_t count_ = 0;
};

class waitable : public kernel_object {
 public:
  // All of these run under wait_lock().
  virtual wait_state state() const = 0;
  // A successful wait acquires the object (auto-reset events reset, mutexes are owned).
  virtual void acquire() {}
  // After a state change: the wake-ups of the waits blocked on this object, given once the lock is
  // left.
  void take_waiters(taken_wakes& wakes) {
    for (wait_block* block : waiters_) wakes.take(block);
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

// Changes the object's state under wait_lock() and wakes the waits blocked on it after the lock.
template <typename Change>
void change_then_wake(waitable& object, Change change) {
  taken_wakes wakes;
  {
    std::lock_guard guard(wait_lock());
    change();
    object.take_waiters(wakes);
  }
#if QEL_TEST_HOOKS
  tell_wake_moment(&wake_moments::taken);
#endif
  wakes.give();
}

}  // namespace qel::platform::detail
