/*
 * Runs real threads through the re-entrant lock and checks who gets in and when, without fixed
 * sleeps. Scenarios write their steps to one process-wide log, which also counts the waits
 * reported by the lock's observer. The fixture clears that log, installs the observer and shortens
 * the wait slice before a test, and puts the last two back afterwards. A scenario awaits a
 * reported wait or an entry to learn where another thread stands before it changes the lock; to
 * show that a thread is still kept out, it can first make that thread look at the state again.
 */
#include "root/recursive_shared_mutex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "expect_error.h"
#include "gate.h"
#include "root/exceptions.h"

namespace qel::threading {
namespace {

using testing::wait_reason;

// What the threads of a scenario did, in order, and how often threads started to wait.
class scenario_log {
 public:
  static scenario_log& current() {
    // The observer is a plain function pointer and can capture nothing, so the log has to be
    // reachable without an object.
    static scenario_log log;
    return log;
  }
  static void record_wait(wait_reason reason) { current().count_wait(reason); }

  void reset() {
    std::lock_guard guard(lock_);
    entries_.clear();
    waits_[0] = waits_[1] = 0;
  }
  void add(const std::string& entry) {
    std::lock_guard guard(lock_);
    entries_.push_back(entry);
    // Wakes all waiters, since those waiting for an entry and those waiting for a count share one
    // condition variable.
    changed_.notify_all();
  }
  int waits(wait_reason reason) {
    std::lock_guard guard(lock_);
    return waits_[index(reason)];
  }
  // Until at least `count` waits of the reason have started.
  void await_waits(wait_reason reason, int count) {
    // Counts run from the last reset, not from this call, so a wait that started earlier satisfies
    // it at once. There is no time limit: a wait that never starts hangs the test.
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return waits_[index(reason)] >= count; });
  }
  void await_entry(const std::string& entry) {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return std::find(entries_.begin(), entries_.end(), entry) != entries_.end(); });
  }
  bool has(const std::string& entry) {
    std::lock_guard guard(lock_);
    return std::find(entries_.begin(), entries_.end(), entry) != entries_.end();
  }
  std::vector<std::string> entries() {
    std::lock_guard guard(lock_);
    return entries_;
  }

 private:
  static int index(wait_reason reason) { return reason == wait_reason::writer_release ? 0 : 1; }
  void count_wait(wait_reason reason) {
    std::lock_guard guard(lock_);
    ++waits_[index(reason)];
    changed_.notify_all();
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> entries_;
  int waits_[2] = {0, 0};
};

using qel::test::gate;

class RecursiveSharedMutexConcurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    log().reset();
    testing::set_wait_slice_ms(20);  // lost wake-ups cost 20 ms instead of 5 s
    testing::set_wait_observer(&scenario_log::record_wait);
  }
  void TearDown() override {
    testing::set_wait_observer(nullptr);
    testing::set_wait_slice_ms(5000);
  }
  static scenario_log& log() { return scenario_log::current(); }
  // Lets a waiting thread look at the state again at least once after a change.
  static void let_waiter_recheck(wait_reason reason) { log().await_waits(reason, log().waits(reason) + 2); }

  recursive_shared_mutex mutex_;
};

TEST_F(RecursiveSharedMutexConcurrency, ReadingTwiceThenUnlockingTwiceWakesWriter) {
  mutex_.lock_shared();
  mutex_.lock_shared();
  std::thread writer([&] {
    mutex_.lock();
    log().add("writer acquired");
    mutex_.unlock();
  });
  // The wait is reported after the writer has entered itself as writer, so the unlocks below meet
  // a writer that is already registered.
  log().await_waits(wait_reason::readers_gone, 1);
  mutex_.unlock_shared();
  let_waiter_recheck(wait_reason::readers_gone);
  EXPECT_FALSE(log().has("writer acquired"));  // one shared lock is still held
  mutex_.unlock_shared();
  writer.join();
  EXPECT_TRUE(log().has("writer acquired"));
}

// The last reader's unlock wakes a waiting writer by itself: with slices of 30 s, a writer left
// to its slice would not have the lock within 10 s.
TEST_F(RecursiveSharedMutexConcurrency, TheLastReadersUnlockWakesAWaitingWriterAtOnce) {
  // Replaces the fixture's 20 ms, with which the writer would get in by polling even if no event
  // were set.
  testing::set_wait_slice_ms(30000);
  mutex_.lock_shared();
  auto writer = std::async(std::launch::async, [&] {
    mutex_.lock();
    mutex_.unlock();
  });
  log().await_waits(wait_reason::readers_gone, 1);
  // The writer may have reported its wait without having begun it; the auto-reset event stays
  // signalled until a wait consumes it, so the wake-up is not lost.
  mutex_.unlock_shared();
  EXPECT_EQ(writer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST_F(RecursiveSharedMutexConcurrency, WriterReentersAndReadsWithOwnUnlocks) {
  mutex_.lock();
  mutex_.lock_shared();
  mutex_.lock();  // nested: does not wait for its own shared lock
  std::thread reader([&] {
    std::shared_lock hold(mutex_);
    log().add("reader acquired");
  });
  log().await_waits(wait_reason::writer_release, 1);
  // Takes the writer count from 2 to 1, which leaves the writer in place and sets no event.
  mutex_.unlock();
  let_waiter_recheck(wait_reason::writer_release);
  EXPECT_FALSE(log().has("reader acquired"));  // one exclusive lock is still held
  mutex_.unlock_shared();
  mutex_.unlock();
  reader.join();
  EXPECT_TRUE(log().has("reader acquired"));
}

TEST_F(RecursiveSharedMutexConcurrency, ReaderAskingToWriteIsRefusedAndKeepsReading) {
  mutex_.lock_shared();
  // The refusal comes before the writer is recorded, so the shared lock taken above stays valid
  // and other threads are not shut out.
  const auto refused = test::error_of([&] { mutex_.lock(); });
  EXPECT_EQ(refused.code(), -1);
  EXPECT_STREQ(refused.what(),
               "qel::threading::recursive_shared_mutex::try_set_exclusive_mode: writer lock is not enabled when "
               "thread holds reader lock.");
  std::thread writer([&] {
    std::unique_lock hold(mutex_);
    log().add("writer acquired");
  });
  log().await_waits(wait_reason::readers_gone, 1);
  // If this waited for the writer, both threads would hang: the writer is itself waiting for this
  // thread's first shared lock.
  mutex_.lock_shared();  // still a reader: may read again although a writer waits
  let_waiter_recheck(wait_reason::readers_gone);
  EXPECT_FALSE(log().has("writer acquired"));
  mutex_.unlock_shared();
  mutex_.unlock_shared();
  writer.join();
  EXPECT_TRUE(log().has("writer acquired"));
}

TEST_F(RecursiveSharedMutexConcurrency, WriterWaitsForReadersAndNewReadersWaitForWriter) {
  gate release_first, release_second, release_writer;
  auto reader = [&](const std::string& name, gate& release) {
    mutex_.lock_shared();
    log().add(name + " holds");
    release.pass();
    // Logged before the unlock; logged after it, the entry could land behind "writer holds".
    log().add(name + " releases");
    mutex_.unlock_shared();
  };
  std::thread first(reader, "first", std::ref(release_first));
  std::thread second(reader, "second", std::ref(release_second));
  log().await_entry("first holds");
  log().await_entry("second holds");
  std::thread writer([&] {
    mutex_.lock();
    log().add("writer holds");
    release_writer.pass();
    log().add("writer releases");
    mutex_.unlock();
  });
  log().await_waits(wait_reason::readers_gone, 1);
  std::thread late_reader([&] {
    mutex_.lock_shared();
    log().add("late reader holds");
    mutex_.unlock_shared();
  });
  // The late reader is turned away while the first two still read, because the writer is recorded
  // before it waits for them.
  log().await_waits(wait_reason::writer_release, 1);
  release_first.open();
  log().await_entry("first releases");
  release_second.open();
  log().await_entry("writer holds");
  EXPECT_FALSE(log().has("late reader holds"));
  release_writer.open();
  for (auto* t : {&first, &second, &writer, &late_reader}) t->join();
  const std::vector<std::string> expected = {"first holds",  "second holds",    "first releases",   "second releases",
                                             "writer holds", "writer releases", "late reader holds"};
  std::vector<std::string> order = log().entries();
  // The two readers may report holding in either order.
  if (order.size() > 1 && order[0] == "second holds") std::swap(order[0], order[1]);
  EXPECT_EQ(order, expected);
}

TEST_F(RecursiveSharedMutexConcurrency, MixedReentrantUseKeepsWritersAlone) {
  std::atomic<int> readers{0}, writers{0}, violations{0};
  auto worker = [&](int seed) {
    for (int i = 0; i < 200; ++i) {
      // Each worker writes in every third round, shifted by its seed: worker 0 at i = 0, 3, 6,
      // worker 1 at i = 2, 5, 8.
      if ((i + seed) % 3 == 0) {
        std::unique_lock write(mutex_);
        if (writers.fetch_add(1) != 0 || readers.load() != 0) ++violations;
        std::unique_lock again(mutex_);
        std::shared_lock read(mutex_);
        // Counted down while the lock is still held, as the scope objects release only at the end
        // of the block; otherwise the next writer could find a count of 1 and report a false
        // violation.
        writers.fetch_sub(1);
      } else {
        std::shared_lock read(mutex_);
        readers.fetch_add(1);
        if (writers.load() != 0) ++violations;
        // Must succeed even when another worker is already waiting to write, since that writer
        // cannot proceed until this reader leaves.
        std::shared_lock again(mutex_);
        readers.fetch_sub(1);
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(worker, t);
  for (auto& t : threads) t.join();
  EXPECT_EQ(violations.load(), 0);
}

TEST_F(RecursiveSharedMutexConcurrency, HeldSharedIsAnsweredPerThread) {
  EXPECT_FALSE(mutex_.held_shared_by_this_thread());
  mutex_.lock_shared();
  mutex_.lock_shared();
  // Starts as true so that the check below passes only if the other thread stored its answer; the
  // join makes a plain bool sufficient.
  bool other_sees_held = true;
  std::thread other([&] { other_sees_held = mutex_.held_shared_by_this_thread(); });
  other.join();
  EXPECT_FALSE(other_sees_held);
  EXPECT_TRUE(mutex_.held_shared_by_this_thread());
  mutex_.unlock_shared();
  EXPECT_TRUE(mutex_.held_shared_by_this_thread());  // one of the two is still held
  mutex_.unlock_shared();
  EXPECT_FALSE(mutex_.held_shared_by_this_thread());
  mutex_.lock();  // the writer holds it exclusively, not shared
  EXPECT_FALSE(mutex_.held_shared_by_this_thread());
  mutex_.unlock();
}

}  // namespace
}  // namespace qel::threading
