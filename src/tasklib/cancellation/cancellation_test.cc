/*
 * Checks a cancellation source first from one thread and then with several threads racing.
 * Callbacks add names to a recorder or count their runs, and each test compares what was collected
 * with an exact order or number. A cookie that a test keeps must live past the cancel, or its
 * callback would be removed before it could run. The source is declared before such cookies, since
 * a cookie's destruction still calls remove_callback on it.
 */
#include "tasklib/cancellation/cancellation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qel::tasklib {
namespace {

// Records the order in which callbacks run; thread-safe, as callbacks run on the cancelling thread.
struct recorder {
  std::mutex lock;
  std::vector<std::string> calls;
  void add(std::string call) {
    std::lock_guard guard(lock);
    calls.push_back(std::move(call));
  }
  // Returns a copy made under the lock and leaves the list as it is, so a later call still sees
  // the earlier entries.
  std::vector<std::string> taken() {
    std::lock_guard guard(lock);
    return calls;
  }
};

TEST(Cancellation, CancelRunsCallbacksOnceInRegistrationOrder) {
  cancellation_base source;
  recorder calls;
  auto first = register_cancellation_callback(&source, [&] { calls.add("first"); });
  auto second = register_cancellation_callback(&source, [&] { calls.add("second"); });
  auto third = register_cancellation_callback(&source, [&] { calls.add("third"); });
  EXPECT_FALSE(source.is_cancelled());

  EXPECT_FALSE(source.cancel());
  EXPECT_TRUE(source.is_cancelled());
  EXPECT_EQ(calls.taken(), (std::vector<std::string>{"first", "second", "third"}));

  // The second cancel reports that the source was already cancelled, and the count stays at 3.
  EXPECT_TRUE(source.cancel());
  EXPECT_EQ(calls.taken().size(), 3u);
}

TEST(Cancellation, CookieRemovesItsCallback) {
  cancellation_base source;
  recorder calls;
  auto kept = register_cancellation_callback(&source, [&] { calls.add("kept"); });
  auto dropped = register_cancellation_callback(&source, [&] { calls.add("dropped"); });
  // This drops the only reference, so the callback is removed before the cancel.
  dropped.reset();
  source.cancel();
  EXPECT_EQ(calls.taken(), std::vector<std::string>{"kept"});
}

TEST(Cancellation, CallbackMayRemoveItselfAndLaterOnes) {
  cancellation_base source;
  recorder calls;
  // Declared ahead of the registrations because the first lambda captures both by reference; they
  // are filled by the time cancel runs it.
  std::shared_ptr<keep_registered> self, later;
  self = register_cancellation_callback(&source, [&] {
    calls.add("self");
    self.reset();   // unregisters the running callback under the re-entrant lock
    later.reset();  // a callback removed meanwhile is skipped
  });
  later = register_cancellation_callback(&source, [&] { calls.add("later"); });
  auto last = register_cancellation_callback(&source, [&] { calls.add("last"); });
  source.cancel();
  EXPECT_EQ(calls.taken(), (std::vector<std::string>{"self", "last"}));
}

TEST(Cancellation, CallbackAddedAfterCancellationRunsAtOnceOnTheAddingThread) {
  cancellation_base source;
  source.cancel();
  std::thread::id ran_on;
  int runs = 0;
  // The lambda runs inside this call, before cookie has a value, so what it writes to must already
  // exist.
  auto cookie = register_cancellation_callback(&source, [&] {
    ran_on = std::this_thread::get_id();
    ++runs;
  });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_TRUE(source.cancel());
  EXPECT_EQ(runs, 1);
}

TEST(Cancellation, NullSourceGivesEmptyCookie) {
  bool ran = false;
  EXPECT_EQ(register_cancellation_callback(nullptr, [&] { ran = true; }), nullptr);
  EXPECT_FALSE(ran);
}

TEST(Cancellation, AnswersForItsInterfacesOnly) {
  cancellation_base source;
  EXPECT_EQ(query<cancellation_ifc>(&source), static_cast<cancellation_ifc*>(&source));
  EXPECT_EQ(query<versioned_ifc>(&source), static_cast<versioned_ifc*>(&source));
  // An id that differs only in its second 64-bit half is another interface.
  interface_id other = cancellation_ifc::id;
  // Turns the last byte from 0xD9 into 0xD8, so a comparison of only the first eight bytes would
  // wrongly match.
  other.data4[7] ^= 1;
  EXPECT_EQ(source.query_interface(other), nullptr);
}

TEST(Cancellation, CanceledExceptionPassesHandlersOfStdException) {
  auto throw_it = [] {
    try {
      throw canceled_exception();
    } catch (const std::exception&) {
      ADD_FAILURE() << "caught as std::exception";
    }
  };
  EXPECT_THROW(throw_it(), canceled_exception);
}

TEST(CancellationConcurrency, ConcurrentCancelsRunCallbacksOnceInOrder) {
  constexpr int threads = 8;
  for (int round = 0; round < 50; ++round) {
    cancellation_base source;
    recorder calls;
    // Sized up front, so callbacks can index it while they run; i is captured by value because the
    // loop has ended by then.
    std::vector<std::shared_ptr<keep_registered>> cookies(5);
    for (int i = 0; i < 5; ++i)
      cookies[i] = register_cancellation_callback(&source, [&calls, &cookies, i] {
        calls.add(std::to_string(i));
        if (i == 2) cookies[i].reset();  // removes itself while it runs
      });
    std::atomic<int> first_cancels{0};
    std::barrier start(threads);
    std::vector<std::thread> cancellers;
    for (int t = 0; t < threads; ++t)
      cancellers.emplace_back([&] {
        start.arrive_and_wait();
        // cancel returns false just to the caller that made the change, so the eight threads
        // together count 1.
        if (!source.cancel()) ++first_cancels;
      });
    // Joining first makes the reset of cookies[2], done on a canceller thread, visible to the
    // checks below.
    for (auto& t : cancellers) t.join();
    EXPECT_EQ(first_cancels.load(), 1);
    EXPECT_EQ(calls.taken(), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
    EXPECT_EQ(cookies[2], nullptr);
  }
}

// A registration racing with the cancellation runs its callback exactly once, whichever wins.
TEST(CancellationConcurrency, RegistrationRacingCancellationRunsOnce) {
  for (int round = 0; round < 200; ++round) {
    cancellation_base source;
    std::atomic<int> runs{0};
    std::barrier start(2);
    std::thread canceller([&] {
      start.arrive_and_wait();
      source.cancel();
    });
    start.arrive_and_wait();
    // If this registration wins, the canceller thread runs the lambda from the list; if it loses,
    // add_callback runs it here.
    auto cookie = register_cancellation_callback(&source, [&] { ++runs; });
    // The lambda may still be running on the other thread, so the count is read after the join.
    canceller.join();
    EXPECT_EQ(runs.load(), 1);
  }
}

}  // namespace
}  // namespace qel::tasklib
