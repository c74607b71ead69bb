// What a cancellation does to a library thread that is running, and to a wait that it cuts short.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "tasklib/processors/task_processor.h"
#include "tasklib/tasks/task.h"
#include "tasklib/testing/pool_support.h"
#include "tasklib/threads/thread.h"

namespace qel::tasklib {
namespace thread_cancel_test {

using testing::gate;
using testing::make_task;

constexpr std::int64_t kLongWait = 30'000'000;
// What a wait that throws canceled_exception is recorded as.
constexpr int kThrewCancelled = 100;

// The answer of a wait for a handle that nobody signals, on the calling thread's worker: the
// worker's own wait_for_handles, or the throwing wait of the library.
int wait_unsignalled_through_worker(const gate& never) {
  auto* registry = query<this_task_cancellation_ifc_2>(get_this_task_cancellation());
  auto* sleeper = registry != nullptr ? query<sleep_ifc_2>(registry->get_sleeper()) : nullptr;
  if (sleeper == nullptr) return wait_failed;
  const platform::HANDLE handles[1] = {never.handle()};
  return sleeper->wait_for_handles(handles, 1, platform::INFINITE);
}

int wait_unsignalled_throwing(const gate& never) {
  const platform::HANDLE handles[1] = {never.handle()};
  try {
    return wait_for_handles(no_timeout, handles);
  } catch (const canceled_exception&) {
    return kThrewCancelled;
  }
}

struct wait_form {
  const char* name;
  int (*wait)(const gate& never);
  int expected;
};

const wait_form kWaitForms[] = {
    {"the worker's wait_for_handles", &wait_unsignalled_through_worker, wait_cancelled},
    {"the throwing wait_for_handles", &wait_unsignalled_throwing, kThrewCancelled},
};

// A cancel ends the wait through the wake event, but the waiter is told of the cancellation
// (-2, or canceled_exception), never that it was merely woken (-4). Whether the cancel comes
// just before the wait or during it, the wake event ends the wait the same way.
TEST(ThreadCancelConcurrency, ACancelThatEndsAWaitForHandlesAnswersCancelledNotWoken) {
  for (const wait_form& form : kWaitForms) {
    SCOPED_TRACE(form.name);
    gate began, never;
    std::atomic<int> answer{0};
    const auto waiter = thread::create("qel-cancel-wait", [&] {
      began.open();
      answer = form.wait(never);
    });
    ASSERT_TRUE(began.wait());
    waiter->cancel();
    ASSERT_TRUE(waiter->ended_state()->wait(kLongWait));
    EXPECT_EQ(answer.load(), form.expected);
  }
}

// The same for a task that a worker of a processor runs: cancelling the task (not its worker)
// ends the worker's wait through the task's cancellation callback.
TEST(ThreadCancelConcurrency, ACancelledTaskOnAWorkerIsToldOfItsCancellationNotOfAWake) {
  const auto processor = std::make_shared<constructible_task_processor>(
      std::make_shared<detail::std_priority_thread_policy>(), "qel-cancel-wait-pool");
  for (const wait_form& form : kWaitForms) {
    SCOPED_TRACE(form.name);
    gate began, never;
    std::atomic<int> answer{0};
    const auto waiting = make_task<void>("waits for a handle", [&] {
      began.open();
      answer = form.wait(never);
    });
    processor->Submit(std::shared_ptr<task_ifc>(waiting, static_cast<task_ifc*>(waiting.get())), false);
    ASSERT_TRUE(began.wait());
    waiting->cancel();
    ASSERT_TRUE(waiting->get_ended_state()->wait(kLongWait));
    EXPECT_EQ(answer.load(), form.expected);
  }
  processor->CancelAll();
  EXPECT_TRUE(processor->WaitForThreads(kLongWait));
}

// Only a thread that has not begun is cancelled before its start. One that runs goes on to the
// end of its body, and its end is signalled only then: until the body returns, a look at the end
// says not ended and the thread stays registered.
TEST(ThreadCancelConcurrency, CancelOfARunningThreadLeavesItsEndToItsBody) {
  gate began, release;
  std::atomic<bool> saw_cancel{false};
  std::atomic<bool> body_returned{false};
  const auto running = thread::create("qel-cancel-running", [&] {
    began.open();
    release.wait();  // a wait that the cancellation does not cut short
    saw_cancel = get_this_task_cancellation()->is_cancelled();
    body_returned = true;
  });
  ASSERT_TRUE(began.wait());
  EXPECT_FALSE(running->cancel()) << "not cancelled before";
  const auto ended = std::dynamic_pointer_cast<impl::thread_ended_state>(running->ended_state());
  ASSERT_NE(ended, nullptr);
  EXPECT_EQ(ended->flags() & impl::thread_ended_state::cancelled_before_start, 0u);
  EXPECT_FALSE(ended->wait(0)) << "the body still runs";
  EXPECT_FALSE(running->is_ended());
  EXPECT_EQ(thread::find(running->thread_id()), running) << "registered while its body runs";
  EXPECT_TRUE(running->cancel()) << "a second cancel finds it cancelled";
  EXPECT_FALSE(ended->wait(0));
  release.open();
  ASSERT_TRUE(ended->wait(kLongWait));
  EXPECT_TRUE(body_returned.load()) << "signalled only after the body returned";
  EXPECT_TRUE(saw_cancel.load());
  EXPECT_EQ(ended->flags() & impl::thread_ended_state::cancelled_before_start, 0u);
}

}  // namespace thread_cancel_test
}  // namespace qel::tasklib
