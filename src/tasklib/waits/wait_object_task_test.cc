/*
 * Checks the wait tasks against real events and thread-pool waits. Most tests build a task through
 * make_recorded, then signal, time out, cancel or drop it, and read what the body left in a shared
 * `seen`. The body may run on a pool thread or on the test's own, so `maker` is set before the
 * task exists and `task` is published after. The wait handle must be read through the probe before
 * anything unregisters it, because unregistering clears the field. The last group feeds the handle
 * set directly and checks that each kind of misuse is reported once.
 */
#include "tasklib/waits/wait_object_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/handleapi.h"
#include "platform/processthreadsapi.h"
#include "platform/synchapi.h"
#include "platform/winbase.h"
#include "sandbox.h"
#include "tasklib/cancellation/cancellation.h"
#include "tasklib/cancellation/this_task.h"
#include "tasklib/tasks_module.h"
#include "tasklib/testing/diagnostic_recorder.h"
#include "tasklib/testing/recording_processor.h"
#include "tasklib/testing/wait_object_probe.h"

namespace qel::tasklib {
namespace wait_object_task_test {

using testing::diagnostic_recorder;
using testing::recording_processor;
using testing::wait_object_probe;
using wait_task = std::shared_ptr<detail::task_with_wait_object_base<void>>;

// A manual-reset event, closed at the end of the test.
struct event {
  // Manual reset is on and the initial state is unsignalled, so a wait without a time-out
  // completes only after SetEvent.
  event() : handle(platform::CreateEventW(nullptr, 1, 0, nullptr)) {}
  ~event() { platform::CloseHandle(handle); }
  // The destructor closes the handle, so a copy would close it a second time.
  event(const event&) = delete;
  event& operator=(const event&) = delete;
  platform::HANDLE handle;
};

// What a body saw.
struct seen {
  std::atomic<int> runs{0};
  std::atomic<platform::DWORD> thread{0};
  std::atomic<bool> timed_out{false};
  std::atomic<bool> cancelled{false};
  // Starts as true so that the expected false can only come from a body that ran and looked at its
  // task.
  std::atomic<bool> ended_during_body{true};
  std::atomic<runnable*> task{nullptr};
  // Set once `task` holds the task: a short time-out can run the body on a pool thread before
  // the maker returns. A body run by the maker's own thread does not wait for it.
  std::atomic<bool> task_published{false};
  std::atomic<platform::DWORD> maker{0};
};

// The body owns a share of the record, so one that finishes late on a pool thread still writes to
// live memory. `runs` is raised last: whoever reads 1 there also sees the other fields of that
// run.
auto recording_body(const std::shared_ptr<seen>& record) {
  return [record](bool timed_out) {
    if (platform::GetCurrentThreadId() != record->maker.load()) record->task_published.wait(false);
    record->thread.store(platform::GetCurrentThreadId());
    record->timed_out.store(timed_out);
    record->cancelled.store(get_this_task_cancellation()->is_cancelled());
    // The pointer is raw and keeps no task alive. Tests that drop their reference store null
    // first, and the body then skips this check.
    if (runnable* task = record->task.load()) record->ended_during_body.store(task->is_ended());
    record->runs.fetch_add(1);
  };
}

wait_task make_recorded(const std::shared_ptr<seen>& record, platform::HANDLE object, std::int64_t microseconds) {
  wait_task task;
  // Must come before the task is made: with a time-out of 0 the body can start on a pool thread
  // before the next call returns, and it compares its thread with this one.
  record->maker.store(platform::GetCurrentThreadId());
  make_wait_object_task(task, nullptr, std::make_shared<recording_processor>(), object, microseconds, "waiting",
                        recording_body(record));
  record->task.store(task.get());
  record->task_published.store(true);
  record->task_published.notify_all();
  return task;
}

// The wait behind the handle is gone: the layer no longer knows it.
bool wait_is_gone(platform::HANDLE wait) {
  // A null completion event makes the call return without waiting for callbacks. The error is
  // compared too, because the call also fails for a wait whose callback is still running. Ask once
  // per handle: a wait that still existed would be unregistered by this very question.
  return !platform::UnregisterWaitEx(wait, nullptr) && platform::GetLastError() == 6;
}

TEST(WaitObjectTaskConcurrency, SignalledOrTimedOutTheBodyRunsOnAPoolThreadBeforeTheEnd) {
  struct case_t {
    const char* name;
    bool signal;
    std::int64_t timeout;
  };
  // The second event is never signalled, so only the 1'000 microseconds (1 ms) can complete that
  // wait, and the body must get true.
  const case_t cases[] = {{"signalled", true, no_timeout}, {"timed out", false, 1'000}};
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    const event object;
    const auto record = std::make_shared<seen>();
    const wait_task task = make_recorded(record, object.handle, c.timeout);
    if (c.signal) platform::SetEvent(object.handle);
    ASSERT_TRUE(task->wait(no_timeout));
    EXPECT_EQ(record->runs.load(), 1);
    EXPECT_NE(record->thread.load(), platform::GetCurrentThreadId());
    EXPECT_EQ(record->timed_out.load(), !c.signal);
    EXPECT_FALSE(record->cancelled.load());
    EXPECT_FALSE(record->ended_during_body.load()) << "the end is signalled after the body";
    EXPECT_TRUE(task->value_stored());
    // The callback takes the registration before it runs the body, so it is already null when the
    // end is signalled.
    EXPECT_EQ(wait_object_probe::registration(*task), nullptr);
  }
}

TEST(WaitObjectTaskConcurrency, TheRunTimesOfACompletionAreMeasured) {
  const event object;
  wait_task task;
  make_wait_object_task(task, nullptr, std::make_shared<recording_processor>(), object.handle, no_timeout, "timed",
                        [](bool) {
                          const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
                          // Spins instead of sleeping: a sleep would satisfy the wall time of 20
                          // ms but use next to no processor time, which the last check needs.
                          while (std::chrono::steady_clock::now() < until) {
                          }
                        });
  platform::SetEvent(object.handle);
  ASSERT_TRUE(task->wait(no_timeout));
  const run_statistics timing = task->get_timing();
  EXPECT_EQ(timing.run_count, 1u);
  EXPECT_GE(timing.wall_time, 20'000'000) << "nanoseconds of the steady clock";
  EXPECT_GT(timing.kernel_time + timing.user_time, 0u);
}

TEST(WaitObjectTaskConcurrency, CancelUnregistersAndRunsTheBodyHereAndALaterSignalDoesNothing) {
  const event object;
  const auto record = std::make_shared<seen>();
  const wait_task task = make_recorded(record, object.handle, no_timeout);
  const platform::HANDLE wait = wait_object_probe::registration(*task);
  ASSERT_NE(wait, nullptr);
  // The cancel reaches execute(), whose Unregister takes the handle and so wins the right to run
  // the body on this thread. That is no callback thread, so UnregisterWaitEx also waits for
  // callbacks under way, and the wait is gone on return.
  task->cancel();
  EXPECT_EQ(record->runs.load(), 1);
  EXPECT_EQ(record->thread.load(), platform::GetCurrentThreadId());
  EXPECT_TRUE(record->cancelled.load()) << "the body sees the cancellation";
  EXPECT_FALSE(record->timed_out.load());
  EXPECT_TRUE(task->is_ended());
  EXPECT_TRUE(wait_is_gone(wait));
  platform::SetEvent(object.handle);
  EXPECT_EQ(record->runs.load(), 1);
  // A callback that was already under way when the cancel took the registration (the waiter
  // had begun to call it): it loses, runs nothing and hands nothing back.
  std::shared_ptr<task_ifc> handed_back;
  // The registration is null by now, so Unregister returns false and the call leaves before it
  // stores the time-out or fills `handed_back`.
  task->on_wait_completed(true, handed_back);
  EXPECT_EQ(handed_back, nullptr);
  EXPECT_EQ(record->runs.load(), 1);
  EXPECT_FALSE(record->timed_out.load());
}

TEST(WaitObjectTaskConcurrency, CancelFromInsideItsOwnCallbackDoesNotBlock) {
  const event object;
  std::atomic<detail::task_with_wait_object_base<void>*> self{nullptr};
  std::latch registered(1);
  std::atomic<int> runs{0};
  wait_task task;
  make_wait_object_task(task, nullptr, std::make_shared<recording_processor>(), object.handle, no_timeout, "self",
                        [&](bool) {
                          registered.wait();
                          // The callback recorded its thread id and took the handle before this
                          // body began, so UnregisterWaitEx was not told to wait for the callback
                          // it was called from. The cancel finds no registration left and cannot
                          // start a second run.
                          self.load()->cancel();
                          runs.fetch_add(1);
                        });
  self.store(task.get());
  registered.count_down();
  platform::SetEvent(object.handle);
  // Also keeps the locals alive that the body captured by reference.
  ASSERT_TRUE(task->wait(no_timeout));
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(task->is_cancelled());
}

TEST(WaitObjectTask, UnregisterOfANeverRegisteredTaskIsTrueThenFalse) {
  auto task = std::make_shared<detail::task_with_wait_object_with_wait_result<void, void (*)(bool)>>(
      "never", nullptr, +[](bool) {}, nullptr);
  // A new task holds its own address as the registration. The first call takes that mark and
  // returns true without touching a handle; it leaves null, so the second returns false and
  // Register below does nothing.
  EXPECT_TRUE(task->Unregister());
  EXPECT_FALSE(task->Unregister());
  const event object;
  task->Register(object.handle, no_timeout);
  EXPECT_EQ(wait_object_probe::registration(*task), nullptr) << "unregistered for good";
}

TEST(WaitObjectTask, AHandleThatIsNotWaitableThrowsTheModulesError6) {
  const auto record = std::make_shared<seen>();
  try {
    make_recorded(record, reinterpret_cast<platform::HANDLE>(0x5A5A0), no_timeout);
    FAIL() << "no exception";
  } catch (const exceptions::error& e) {
    EXPECT_EQ(e.code(), 6);
    // The text names the module's function, not Register's own, so the error was thrown before
    // Register could check for a null handle. The task still holds the "not registered" mark, and
    // its destructor has no wait to remove.
    EXPECT_STREQ(e.what(), "qel::tasklib::detail::tasks_module_impl::register_wait_for_single_object");
  }
  EXPECT_EQ(record->runs.load(), 0);
}

TEST(WaitObjectTaskConcurrency, ACorruptedGuardIsReportedOnceAndTheUnregistrationGoesOn) {
  const diagnostic_recorder recorder;
  const event object;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto record = std::make_shared<seen>();
    const wait_task task = make_recorded(record, object.handle, no_timeout);
    const platform::HANDLE wait = wait_object_probe::registration(*task);
    wait_object_probe::corrupt_guard(*task);
    EXPECT_TRUE(task->Unregister());
    EXPECT_TRUE(wait_is_gone(wait));
  }
  // Two tasks are corrupted but one cause is recorded, since the flag belongs to the process and
  // not to the task. A test that corrupts a guard earlier in the same process would use up the
  // report.
  EXPECT_EQ(recorder.causes(), std::vector<std::string>{"register_wait_for_object_corrupted"});
}

TEST(ValidRegCallbackHandles, DoubleAddUnknownRemoveAndLeftoversAreReportedOnceEach) {
  const diagnostic_recorder recorder;
  const auto first = reinterpret_cast<platform::HANDLE>(0x1000);
  const auto second = reinterpret_cast<platform::HANDLE>(0x2000);
  {
    // A local set, not the singleton, so its report flags start clear and its destructor runs
    // inside the recorder's lifetime. The handles serve only as keys: three adds of `first` keep
    // one entry and report once, the first remove succeeds, the next two report once, and `second`
    // is left for the destructor.
    detail::ValidRegCallbackHandles handles;
    handles.add(first);
    handles.add(first);
    handles.add(first);
    EXPECT_TRUE(handles.remove(first));
    EXPECT_FALSE(handles.remove(first));
    EXPECT_FALSE(handles.remove(first));
    handles.add(second);
  }
  EXPECT_EQ(recorder.causes(), (std::vector<std::string>{"RegisterWaitForSingleObject handle is already used",
                                                         "Invalid RegisterWaitForSingleObject handle",
                                                         "A few RegisterWaitForSingleObject handles unregistered"}));
}

TEST(ValidRegCallbackHandlesConcurrency, AHandleLeftAtTeardownIsReported) {
  int status = -1;
  // Runs in a process of its own, because the singleton is destroyed only at teardown, too late
  // for a check made here.
  EXPECT_EQ(test::run_command(QEL_WAIT_HANDLES_PROBE, &status),
            "registered\n"
            "diagnostic: A few RegisterWaitForSingleObject handles unregistered\n");
  EXPECT_EQ(status, 0);
}

TEST(WaitObjectTaskConcurrency, DroppingTheLastReferenceTakesTheWaitAway) {
  const event object;
  const auto record = std::make_shared<seen>();
  wait_task task = make_recorded(record, object.handle, no_timeout);
  const platform::HANDLE wait = wait_object_probe::registration(*task);
  record->task.store(nullptr);
  // The pool's relay holds only a weak pointer, so this is the last reference and the destructor
  // unregisters the wait before the event is set.
  task.reset();
  platform::SetEvent(object.handle);
  EXPECT_TRUE(wait_is_gone(wait));
  EXPECT_EQ(record->runs.load(), 0);
}

// The last reference goes while the object is signalled: either the body ran or nothing did,
// and no callback reaches the freed task.
TEST(WaitObjectTaskConcurrency, DroppingTheLastReferenceWhileSignalledTouchesNothingFreed) {
  for (int round = 0; round < 1'000; ++round) {
    const event object;
    const auto record = std::make_shared<seen>();
    wait_task task = make_recorded(record, object.handle, no_timeout);
    record->task.store(nullptr);
    std::thread signaller([&] { platform::SetEvent(object.handle); });
    task.reset();
    signaller.join();
    // Only an upper bound holds: a callback that locked the task in time keeps it alive and may
    // still be running the body here, while one that came too late runs nothing.
    ASSERT_LE(record->runs.load(), 1);
  }
}

TEST(WaitObjectTaskConcurrency, SignalTimeOutAndCancelRacingRunEachBodyExactlyOnce) {
  for (int round = 0; round < 10'000; ++round) {
    const event object;
    const auto record = std::make_shared<seen>();
    // Even rounds use a time-out of 0, so the callback may win before the cancel starts; odd
    // rounds allow 1 ms, which leaves signal, time-out and cancel to compete.
    const wait_task task = make_recorded(record, object.handle, round % 2 == 0 ? 0 : 1'000);
    std::latch start(2);
    std::thread signaller([&] {
      start.arrive_and_wait();
      platform::SetEvent(object.handle);
    });
    start.arrive_and_wait();
    task->cancel();
    signaller.join();
    // A cancel that lost the registration can return while the pool thread is still in the body,
    // so the count is read only after the end.
    ASSERT_TRUE(task->wait(no_timeout));
    ASSERT_EQ(record->runs.load(), 1) << "round " << round;
  }
}

}  // namespace wait_object_task_test
}  // namespace qel::tasklib
