#include "tasklib/threads/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "log/testing/log_capture.h"
#include "platform/handleapi.h"
#include "platform/processthreadsapi.h"
#include "platform/synchapi.h"
#include "sandbox.h"
#include "tasklib/testing/diagnostic_recorder.h"
#include "tasklib/testing/pool_support.h"

namespace qel::tasklib {
namespace thread_test {

using testing::gate;

// A thread whose begin hook waits behind a gate, so that a test can act before it begins.
class held_thread final : public thread {
 public:
  held_thread(std::string name, gate& hold) : thread(std::move(name)), hold_(hold) {}
  std::atomic<bool> body_ran{false};

 protected:
  void before_run() override {
    hold_.wait();
    thread::before_run();
  }
  void run_body() override { body_ran = true; }

 private:
  gate& hold_;
};

// The slice of a thread-end wait, short for the time of one test.
class scoped_slice {
 public:
  explicit scoped_slice(std::int64_t microseconds) { testing::set_thread_wait_slice(microseconds); }
  ~scoped_slice() { testing::set_thread_wait_slice(0); }
};

std::vector<std::string> messages_of(const log::test::log_capture& capture) {
  std::vector<std::string> messages;
  for (const auto& record : capture.records())
    if (record.module == "tasks") messages.push_back(record.message);
  return messages;
}

TEST(ThreadConcurrency, WaitBelowAndBeyondTheSliceTimesOutSilently) {
  log::test::log_capture capture;
  const scoped_slice slice(100'000);
  gate release;
  const auto running = thread::create("qel-waited", [&] { release.wait(); });
  const auto ended = running->ended_state();
  EXPECT_FALSE(ended->wait(50'000)) << "below the slice";
  EXPECT_FALSE(ended->wait(150'000)) << "a slice, then the rest, on a thread that began";
  EXPECT_FALSE(ended->is_ended());
  release.open();
  EXPECT_TRUE(ended->wait(no_timeout));
  EXPECT_EQ(messages_of(capture), std::vector<std::string>{});
}

TEST(ThreadConcurrency, CancelledBeforeItsBeginHookEndsAtOnceAndTheBodyNeverRuns) {
  gate hold;
  const auto held = std::make_shared<held_thread>("qel-held", hold);
  held->start(0);
  EXPECT_FALSE(held->is_ended());
  held->cancel();
  EXPECT_TRUE(held->ended_state()->wait(0)) << "cancel signalled the ended state";
  const std::uint32_t id = held->thread_id();
  EXPECT_EQ(thread::find(id), held) << "registered until its end hook";
  hold.open();
  const auto handle = held->thread_handle();
  EXPECT_EQ(platform::WaitForSingleObject(handle->get(), 30'000), platform::WAIT_OBJECT_0);
  EXPECT_FALSE(held->body_ran.load());
  EXPECT_EQ(thread::find(id), nullptr);
}

TEST(ThreadConcurrency, NotBegunWithinTheSliceIsCancelledBeforeStartAndLogged) {
  log::test::log_capture capture;
  const scoped_slice slice(50'000);
  gate hold;
  const auto held = std::make_shared<held_thread>("qel-late", hold);
  held->start(0);
  EXPECT_TRUE(held->ended_state()->wait(no_timeout));
  hold.open();
  EXPECT_EQ(platform::WaitForSingleObject(held->thread_handle()->get(), 30'000), platform::WAIT_OBJECT_0);
  EXPECT_FALSE(held->body_ran.load()) << "no thread is killed: its body is skipped";
  EXPECT_EQ(messages_of(capture), std::vector<std::string>{"Thread terminated, unable to start within 30s."});
}

TEST(ThreadConcurrency, WaitOnAThreadNeverStartedThrows) {
  gate hold;
  const auto never = std::make_shared<held_thread>("qel-never", hold);
  EXPECT_THROW(never->ended_state()->wait(0), thread_not_started);
  try {
    never->ended_state()->wait(0);
  } catch (const thread_not_started& e) {
    EXPECT_STREQ(e.what(), "Thread not started yet.");
  }
  const auto not_shared = [] {
    gate unused;
    held_thread on_stack("qel-stack", unused);
    on_stack.start(0);
  };
  EXPECT_THROW(not_shared(), std::bad_weak_ptr);
}

TEST(ThreadConcurrency, WaitForHandlesGivesIndexWakeAndCancellation) {
  gate first, second, woken_ready, woken_seen, go_on;
  std::vector<int> results;
  std::shared_ptr<thread> self;
  gate self_known;
  const auto worker = thread::create("qel-handles", [&] {
    const platform::HANDLE both[2] = {first.handle(), second.handle()};
    second.open();
    results.push_back(wait_for_handles(no_timeout, both));
    first.open();
    results.push_back(wait_for_handles(no_timeout, both));
    woken_ready.open();
    const platform::HANDLE none_set[1] = {go_on.handle()};
    results.push_back(wait_for_handles(no_timeout, none_set));
    woken_seen.open();
    go_on.wait();  // the test cancels this thread meanwhile
    self_known.wait();
    results.push_back(self->wait_for_handles(both, 2, 0));
  });
  self = worker;
  self_known.open();
  ASSERT_TRUE(woken_ready.wait());
  worker->wake();
  ASSERT_TRUE(woken_seen.wait());
  worker->cancel();
  go_on.open();
  ASSERT_TRUE(worker->ended_state()->wait(no_timeout));
  EXPECT_EQ(results, (std::vector<int>{1, 0, wait_woken, wait_cancelled}));
}

// A thread that wakes and resets itself, and looks at its wake event through a wait that
// does not block: woken (-4) while the event is set, timed out (-1) once it is reset.
class self_resetting_thread final : public thread {
 public:
  using thread::thread;
  std::vector<int> seen;

 protected:
  void run_body() override {
    gate never;
    const platform::HANDLE none[1] = {never.handle()};
    const auto look = [&] { seen.push_back(wait_for_handles(none, 1, 0)); };
    wake();
    reset_wake();
    look();  // the wake that came during a task is dropped
    wake();
    look();  // ends the wait (and the wait takes the wake-up)
    wake();
    reset_wake();
    reset_wake();
    look();
  }
};

TEST(ThreadConcurrency, AResetDropsAWakeThatCameBeforeIt) {
  const auto self = std::make_shared<self_resetting_thread>("qel-reset");
  self->start(0);
  ASSERT_TRUE(self->ended_state()->wait(no_timeout));
  EXPECT_EQ(self->seen, (std::vector<int>{wait_timed_out, wait_woken, wait_timed_out}));
}

TEST(ThreadConcurrency, NamedAfterItselfWhereLinuxShowsThreadNames) {
  std::string shown;
  const auto named = thread::create("qel-worker-of-the-pool",
                                    [&] { shown = platform::thread_name_of(platform::GetCurrentThreadId()); });
  ASSERT_TRUE(named->ended_state()->wait(no_timeout));
  EXPECT_EQ(shown, "qel-worker-of-t") << "the first 15 bytes";
}

TEST(ThreadConcurrency, UnhandledStandardExceptionIsReportedOnce) {
  testing::diagnostic_recorder diagnostics;
  const auto failing = thread::create("qel-failing", [] { throw std::runtime_error("broken"); });
  ASSERT_TRUE(failing->ended_state()->wait(no_timeout));
  const auto cancelled = thread::create("qel-cancelled", [] { throw canceled_exception(); });
  ASSERT_TRUE(cancelled->ended_state()->wait(no_timeout));
  EXPECT_EQ(diagnostics.causes(), std::vector<std::string>{"Unhandled exception in thread 'qel-failing'"});
}

// Cancel sets the flag before it raises the priority: a sleeper that finds the flag set at once
// reads its priority only once cancel has returned.
TEST(ThreadConcurrency, CancelWakesASleepAndRaisesThePriorityToNormal) {
  gate asleep, cancel_returned;
  std::atomic<bool> reported{false};
  std::atomic<int> priority_after{-99};
  const auto sleeper = thread::create("qel-sleeper", [&] {
    platform::SetThreadPriority(platform::GetCurrentThread(), platform::THREAD_PRIORITY_LOWEST);
    asleep.open();
    reported = get_this_task_cancellation()->sleep(platform::INFINITE);
    // The sleep may end on the cancelled flag alone, before cancel has raised the priority.
    cancel_returned.wait();
    priority_after = platform::GetThreadPriority(platform::GetCurrentThread());
  });
  ASSERT_TRUE(asleep.wait());
  EXPECT_FALSE(sleeper->cancel());
  cancel_returned.open();
  ASSERT_TRUE(sleeper->ended_state()->wait(no_timeout));
  EXPECT_TRUE(reported.load());
  EXPECT_EQ(priority_after.load(), platform::THREAD_PRIORITY_NORMAL);
  EXPECT_TRUE(sleeper->cancel()) << "already cancelled";
}

// The registry's wait for some threads (a processor's workers) looks only at those its filter
// accepts and cancels only those; every other library thread of the process is left alone.
TEST(ThreadConcurrency, AWaitForSomeThreadsCancelsAndWaitsForThoseAlone) {
  gate picked_asleep, release_other;
  const auto other = thread::create("qel-other", [&] { release_other.wait(); });
  const auto picked = thread::create("qel-picked", [&] {
    picked_asleep.open();
    get_this_task_cancellation()->sleep(platform::INFINITE);
  });
  ASSERT_TRUE(picked_asleep.wait());
  const std::function<bool(thread&)> only_picked = [&](thread& t) { return &t == picked.get(); };
  thread::ClassData& registry = thread::ClassData::instance();

  EXPECT_FALSE(registry.wait_for_threads(0, only_picked, false)) << "the picked thread still sleeps";
  EXPECT_FALSE(picked->is_cancelled());
  EXPECT_TRUE(registry.wait_for_threads(30'000'000, only_picked, true)) << "cancelled, then waited for";
  EXPECT_TRUE(picked->is_ended());
  EXPECT_FALSE(other->is_cancelled());
  EXPECT_FALSE(other->is_ended());
  EXPECT_TRUE(registry.wait_for_threads(0, only_picked, false)) << "none of the picked is left";

  release_other.open();
  EXPECT_TRUE(other->ended_state()->wait(no_timeout));
}

// A child process leaves a library thread sleeping when main returns: the registry's at-exit
// action cancels it and waits for it before lower longevities go.
TEST(ThreadConcurrency, AtExitWaitsForEveryThread) {
  int status = -1;
  const std::string output = qel::test::run_command(QEL_THREAD_EXIT_PROBE, &status);
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "before: running\nthread: cancelled\nafter: ended\n");
}

}  // namespace thread_test
}  // namespace qel::tasklib
