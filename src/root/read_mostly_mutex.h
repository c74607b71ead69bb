// A reader/writer lock for data that many threads read at once and that changes seldom, such as
// a read cache. A reader marks itself in one of several counters, each on a cache line of its
// own, so that readers on different cores do not write the same line; a writer closes the lock
// to new readers and waits until every counter is empty. Writers are served one at a time and
// are preferred: once one waits, new readers wait behind it. Not re-entrant: a thread that holds
// the lock must not ask for it again. Holders use scope objects (std::shared_lock,
// std::unique_lock).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "qel_test_hooks.h"

namespace qel::threading {

class read_mostly_mutex {
 public:
  read_mostly_mutex() = default;
  read_mostly_mutex(const read_mostly_mutex&) = delete;
  read_mostly_mutex& operator=(const read_mostly_mutex&) = delete;

  void lock_shared();
  void unlock_shared();
  void lock();
  void unlock();

 private:
  static constexpr std::size_t kCounters = 32;
  static constexpr std::size_t kLine = 64;
  struct alignas(kLine) counter {
    std::atomic<std::int64_t> readers{0};
  };

  // The counter of the calling thread: threads take the counters in turn as they first use one.
  static std::size_t counter_of_this_thread();

  std::array<counter, kCounters> counters_;
  alignas(kLine) std::atomic<bool> closed_{false};
  std::mutex writers_;  // held by the writer from lock to unlock; waiting readers queue on it
};

namespace testing {
// Called each time a thread is about to wait: a reader for a writer, a writer for the readers.
enum class read_mostly_wait { for_writer, for_readers };
using read_mostly_wait_observer = void (*)(read_mostly_wait reason);
#if QEL_TEST_HOOKS
void set_read_mostly_wait_observer(read_mostly_wait_observer observer);
#endif  // QEL_TEST_HOOKS
}  // namespace testing

}  // namespace qel::threading
