#include "root/read_mostly_mutex.h"

#include <thread>
#include <utility>

namespace qel::threading {
namespace {

std::atomic<std::size_t> g_read_mostly_next_counter{0};
std::atomic<testing::read_mostly_wait_observer> g_read_mostly_wait_observer{nullptr};

void observe_read_mostly_wait(testing::read_mostly_wait reason) {
  if (const auto observer = g_read_mostly_wait_observer.load()) observer(reason);
}

}  // namespace

std::size_t read_mostly_mutex::counter_of_this_thread() {
  thread_local const std::size_t index = g_read_mostly_next_counter.fetch_add(1, std::memory_order_relaxed) % kCounters;
  return index;
}

// The reader's mark and the writer's close are both sequentially consistent, so that of a
// reader and a writer arriving together at least one sees the other.
void read_mostly_mutex::lock_shared() {
  counter& mine = counters_[counter_of_this_thread()];
  for (;;) {
    mine.readers.fetch_add(1, std::memory_order_seq_cst);
    if (!closed_.load(std::memory_order_seq_cst)) return;
    mine.readers.fetch_sub(1, std::memory_order_release);
    observe_read_mostly_wait(testing::read_mostly_wait::for_writer);
    std::lock_guard wait_for_writer(writers_);
  }
}

void read_mostly_mutex::unlock_shared() {
  counters_[counter_of_this_thread()].readers.fetch_sub(1, std::memory_order_release);
}

// Readers hold the lock only for short looks, so the writer yields until they have gone.
void read_mostly_mutex::lock() {
  writers_.lock();
  closed_.store(true, std::memory_order_seq_cst);
  bool observed = false;
  for (counter& each : counters_) {
    while (each.readers.load(std::memory_order_seq_cst) != 0) {
      if (!std::exchange(observed, true)) observe_read_mostly_wait(testing::read_mostly_wait::for_readers);
      std::this_thread::yield();
    }
  }
}

void read_mostly_mutex::unlock() {
  closed_.store(false, std::memory_order_seq_cst);
  writers_.unlock();
}

namespace testing {
#if QEL_TEST_HOOKS
void set_read_mostly_wait_observer(read_mostly_wait_observer observer) { g_read_mostly_wait_observer.store(observer); }
#endif  // QEL_TEST_HOOKS
}  // namespace testing

}  // namespace qel::threading
