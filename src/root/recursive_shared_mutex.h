// The framework's re-entrant reader/writer lock for maps read often and changed rarely. A
// thread may read again while it reads; the writer may write and read again. A thread that
// reads and then asks to write is refused with an error instead of deadlocking. Holders use
// scope objects (std::shared_lock, std::unique_lock) that unlock when destroyed.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/synchapi.h"
#include "platform/windef.h"
#include "qel_test_hooks.h"

namespace qel::threading {

class recursive_shared_mutex {
 public:
  recursive_shared_mutex();
  recursive_shared_mutex(const recursive_shared_mutex&) = delete;
  recursive_shared_mutex& operator=(const recursive_shared_mutex&) = delete;
  ~recursive_shared_mutex();

  void lock_shared();
  // A thread without a shared lock changes nothing.
  void unlock_shared();
  // Throws error (state unchanged) when the calling thread reads and does not write.
  void lock();
  void unlock();
  // Whether the calling thread holds the lock shared (at least once). A thread that releases a
  // registration from inside the call that holds its lock must not wait for itself.
  bool held_shared_by_this_thread() const;

 private:
  // First phase of lock(): become the writer (or count one more nested lock).
  void try_set_exclusive_mode(std::uint32_t self);
  // Second phase: wait until the readers have gone.
  void wait_for_readers();
  bool is_reader(std::uint32_t thread) const;  // under the critical section
  void wait_for_writer_release();              // resets the event under the critical section

  mutable qel::platform::CRITICAL_SECTION section_;
  std::vector<std::uint32_t> readers_;  // one entry per shared lock held
  std::uint32_t writer_;
  std::int32_t writer_count_ = 0;
  qel::platform::HANDLE readers_gone_;     // auto reset
  qel::platform::HANDLE writer_released_;  // manual reset
};

// The name under which one lock is made per handler or converter registration.
using recursive_mrsw_mutex = recursive_shared_mutex;

namespace testing {
// Waits last at most this long before the state is examined again (5000 ms); tests shorten it.
#if QEL_TEST_HOOKS
void set_wait_slice_ms(std::uint32_t milliseconds);
#endif  // QEL_TEST_HOOKS
std::uint32_t wait_slice_ms();

// Called (outside the lock's critical section) each time a thread is about to wait, so that
// tests can tell a waiting thread from one that has not arrived yet. Null: none.
enum class wait_reason { writer_release, readers_gone };
using wait_observer = void (*)(wait_reason reason);
#if QEL_TEST_HOOKS
void set_wait_observer(wait_observer observer);
#endif  // QEL_TEST_HOOKS
}  // namespace testing

}  // namespace qel::threading
