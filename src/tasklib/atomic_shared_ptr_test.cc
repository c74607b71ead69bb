/*
 * Checks the holder's promises under threads: old targets die outside the shared lock, one of
 * several racing replacements wins, and an empty holder answers without the lock. Changes through
 * assign, exchange and compare_and_replace must show in the next load. The last test covers the
 * separate wait on a standard atomic pointer.
 */
#include "tasklib/atomic_shared_ptr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tasklib/tasks/task.h"

namespace qel::tasklib {
namespace {

// Records, when it is destroyed, whether another thread could take the pointer lock then.
struct lock_probe {
  explicit lock_probe(std::vector<bool>* seen) : seen(seen) {}
  // Tries the lock from a second thread because it is re-entrant: on the thread that holds it,
  // try_lock would succeed and hide the mistake.
  ~lock_probe() {
    bool free = false;
    std::thread([&] {
      auto& lock = impl::shared_ptr_atomic_lock::get_shared_ptr_atomic_mutex();
      free = lock.try_lock();
      if (free) lock.unlock();
    }).join();
    // Read after the join, so the other thread's write to the flag is complete.
    seen->push_back(free);
  }
  std::vector<bool>* seen;
};

TEST(AtomicSharedPtrConcurrency, NoDestructorRunsUnderTheLock) {
  std::vector<bool> seen;
  atomic_shared_ptr<lock_probe> holder(std::make_shared<lock_probe>(&seen));
  holder.assign(std::make_shared<lock_probe>(&seen));           // first goes
  holder.exchange(std::make_shared<lock_probe>(&seen));         // second goes with the answer
  auto expected = std::make_shared<lock_probe>(&seen);          // not the current one
  // Expected trades the fourth probe for the holder's third, and the fourth is destroyed on the
  // way out.
  EXPECT_FALSE(holder.compare_and_replace(expected, nullptr));  // expected's old target goes
  // Now expected matches and the holder becomes empty, but expected still owns the third probe, so
  // nothing is destroyed until the reset.
  EXPECT_TRUE(holder.compare_and_replace(expected, nullptr));
  expected.reset();  // the third goes
  EXPECT_EQ(holder.lock(), nullptr);
  EXPECT_EQ(seen, (std::vector<bool>{true, true, true, true}));
}

TEST(AtomicSharedPtrConcurrency, RacingCompareAndReplacePublishesOneValue) {
  constexpr int kThreads = 16;
  atomic_shared_ptr<int> holder;
  std::barrier start(kThreads);
  std::vector<std::shared_ptr<int>> seen(kThreads);
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // All threads expect an empty holder. The first to get the lock finds it so; the others fail
      // and receive a copy of the winner's pointer.
      std::shared_ptr<int> expected;
      auto mine = std::make_shared<int>(i);
      start.arrive_and_wait();
      if (holder.compare_and_replace(expected, mine)) {
        ++winners;
        seen[i] = mine;
      } else {
        seen[i] = expected;  // the winner's
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  const auto published = holder.lock();
  ASSERT_NE(published, nullptr);
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(seen[i], published) << i;
}

// An empty holder is read (and emptied) without the process-wide lock, so those calls finish
// while another thread holds it; every way of changing a holder is seen by the next load.
TEST(AtomicSharedPtrConcurrency, AnEmptyHolderAnswersWithoutTheLockAndEveryChangeIsSeen) {
  atomic_shared_ptr<int> empty;
  {
    auto& lock = impl::shared_ptr_atomic_lock::get_shared_ptr_atomic_mutex();
    // Held by this thread while the calls run on another one; made here, they would pass the
    // re-entrant lock unnoticed.
    std::lock_guard held(lock);
    auto answered = std::async(std::launch::async, [&] {
      empty.assign(nullptr);
      return empty.lock() == nullptr && empty.exchange(nullptr) == nullptr;
    });
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "blocked on the lock";
    EXPECT_TRUE(answered.get());
  }
  const auto one = std::make_shared<int>(1);
  const auto two = std::make_shared<int>(2);
  atomic_shared_ptr<int> holder;
  // From here the holder goes back and forth between empty and filled. An emptiness flag left
  // stale by one of the changes would make the next lock answer null for a stored pointer.
  holder.assign(one);
  EXPECT_EQ(holder.lock(), one) << "assign";
  EXPECT_EQ(holder.exchange(nullptr), one);
  EXPECT_EQ(holder.lock(), nullptr) << "exchange to empty";
  EXPECT_EQ(holder.exchange(two), nullptr);
  EXPECT_EQ(holder.lock(), two) << "exchange";
  std::shared_ptr<int> expected = two;
  EXPECT_TRUE(holder.compare_and_replace(expected, nullptr));
  EXPECT_EQ(holder.lock(), nullptr) << "replace with empty";
  expected = nullptr;
  // Two null pointers compare equal, so an empty holder can be filled this way.
  EXPECT_TRUE(holder.compare_and_replace(expected, one));
  EXPECT_EQ(holder.lock(), one) << "replace the empty";
  atomic_shared_ptr<int> made(two);
  EXPECT_EQ(made.lock(), two) << "made with a value";
}

TEST(AtomicSharedPtr, WaitRunnableInAStandardAtomicPointer) {
  auto body = [] {};
  auto ended = std::make_shared<detail::task_with_proc<void, decltype(body)>>("ended", body);
  // Run before it is put into the holder, so a wait of 0 finds it ended; the second task is not
  // run, and the same wait answers false.
  ended->execute();
  std::atomic<std::shared_ptr<runnable>> holder(ended);
  EXPECT_TRUE(wait_runnable_in_atomic(holder, 0));
  auto waiting = std::make_shared<detail::task_with_proc<void, decltype(body)>>("waiting", body);
  holder.store(waiting);
  EXPECT_FALSE(wait_runnable_in_atomic(holder, 0));
}

}  // namespace
}  // namespace qel::tasklib
