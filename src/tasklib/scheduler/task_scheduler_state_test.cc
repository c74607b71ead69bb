// The task checker's look at a scheduler: quiet while there is nothing to say, and a missing or
// dead scheduler thread reported and replaced.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "tasklib/scheduler/task_scheduler.h"
#include "tasklib/testing/diagnostic_recorder.h"
#include "tasklib/testing/make_task.h"
#include "tasklib/testing/recording_processor.h"
#include "tasklib/testing/scheduler_probe.h"

namespace qel::tasklib {
namespace task_scheduler_state_test {

using testing::diagnostic_recorder;
using testing::make_task;
using testing::recording_processor;
using testing::scheduler_probe;

constexpr std::int64_t kStart = 2'000'000'000'000'000;  // ticks of the injected clock
// One tick is 100 ns, so 61 * kSecondTicks is 610,000,000 ticks, or 61 s.
constexpr std::int64_t kSecondTicks = 10'000'000;
constexpr const char* kEnded = "task_scheduler: scheduler thread is ended.";
constexpr const char* kMissing = "task_scheduler: no scheduler thread is created.";

std::shared_ptr<task_scheduling_params_base_ifc> never() {
  return std::make_shared<basic_single_run_sch_params>(
      unbiased_clock::time_point(unbiased_clock::duration(never_ticks)));
}

// An entry that is never due, put in without scheduling.
class held_entry final : public task_scheduler::TaskParams {
 public:
  held_entry() : TaskParams(0, {}, std::make_shared<recording_processor>()) {}
  std::shared_ptr<basic_task> GetTask() override { return task_; }
  void Fire(bool) override {}
  void Cancel() override {}
  bool CanFire() override { return false; }
  bool Advance(bool) override { return true; }
  bool NeedsRecheck() override { return false; }
  void GetTimeToRun(std::int64_t& microseconds) override { microseconds = never_ticks; }

 private:
  std::shared_ptr<basic_task> task_ = make_task<void>("held", [] {});
};

// A scheduler with one entry that never falls due, scheduled at kStart, whose thread has ended.
std::shared_ptr<task_scheduler> scheduler_with_dead_thread() {
  auto scheduler = detail::create_task_scheduler();
  // Scheduling is what starts the thread and records the time of the first scheduling, from which
  // the 60 s of the check are counted; the clock must therefore stand at kStart before this helper
  // is called.
  scheduler->ScheduleTask(make_task<void>("waiting", [] {}), std::make_shared<recording_processor>(), never(), 0);
  // Ends the thread but leaves its object in the scheduler, so scheduler_thread() still returns it
  // and the check finds an ended thread rather than none.
  scheduler_probe(*scheduler).end_thread();
  return scheduler;
}

// Each row leaves one reason for silence and rules out the others: the closed, resuming and
// unscheduled rows use kStart + 61 s, past the 60 s limit, and the last one uses 59 s, just inside
// it.
TEST(TaskSchedulerStateConcurrency, QuietWhenClosedResumingUnscheduledOrEarly) {
  struct case_t {
    const char* name;
    std::int64_t now;
    bool close;
    bool resume;
    bool schedule;
  };
  const case_t cases[] = {
      {"closed", kStart + 61 * kSecondTicks, true, false, true},
      {"inside the resume window", kStart + 61 * kSecondTicks, false, true, true},
      {"entries but no scheduling ever", kStart + 61 * kSecondTicks, false, false, false},
      {"within 60 s of the first scheduling", kStart + 59 * kSecondTicks, false, false, true},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    testing::scoped_unbiased_clock clock(kStart);
    const auto scheduler = c.schedule ? scheduler_with_dead_thread() : detail::create_task_scheduler();
    // Without an entry the check would be quiet for lack of work, and the row would prove nothing
    // about missing scheduling. This scheduler has no thread at all, so before is null here.
    if (!c.schedule) scheduler_probe(*scheduler).add_entry(std::make_shared<held_entry>());
    const auto before = scheduler_probe(*scheduler).scheduler_thread();
    if (c.close) scheduler->Close();
    clock.set(c.now);
    // Called after the clock has moved, so the resume counts from c.now and the check runs at the
    // very start of the window.
    if (c.resume) scheduler->NotifyResume();
    diagnostic_recorder recorder;
    scheduler_probe(*scheduler).check_scheduler_state();
    EXPECT_TRUE(recorder.causes().empty());
    EXPECT_EQ(scheduler_probe(*scheduler).scheduler_thread(), before) << "no thread started";
  }
}

// Scheduling and then cancelling leaves a scheduler that was scheduled at kStart, has an ended
// thread and is past 60 s, so the empty entry list is the only reason left for silence.
TEST(TaskSchedulerStateConcurrency, QuietWithoutEntriesOnAnOpenScheduler) {
  testing::scoped_unbiased_clock clock(kStart);
  const auto scheduler = detail::create_task_scheduler();
  const auto task = make_task<void>("leaves", [] {});
  scheduler->ScheduleTask(task, std::make_shared<recording_processor>(), never(), 0);
  task->cancel();
  ASSERT_EQ(scheduler_probe(*scheduler).entries(), 0u);
  scheduler_probe(*scheduler).end_thread();
  const auto before = scheduler_probe(*scheduler).scheduler_thread();
  clock.set(kStart + 61 * kSecondTicks);
  diagnostic_recorder recorder;
  scheduler_probe(*scheduler).check_scheduler_state();
  EXPECT_TRUE(recorder.causes().empty());
  EXPECT_EQ(scheduler_probe(*scheduler).scheduler_thread(), before);
}

TEST(TaskSchedulerStateConcurrency, EndedThreadIsReportedAndReplaced) {
  testing::scoped_unbiased_clock clock(kStart);
  const auto scheduler = scheduler_with_dead_thread();
  const auto dead = scheduler_probe(*scheduler).scheduler_thread();
  // Exactly 60 s is already late enough, while the 59 s row above is quiet: the limit itself
  // counts as passed.
  clock.set(kStart + 60 * kSecondTicks);
  diagnostic_recorder recorder;
  scheduler_probe(*scheduler).check_scheduler_state();
  EXPECT_EQ(recorder.causes(), std::vector<std::string>{kEnded});
  const auto replaced = scheduler_probe(*scheduler).scheduler_thread();
  ASSERT_NE(replaced, nullptr);
  EXPECT_NE(replaced, dead);
  EXPECT_FALSE(replaced->is_ended());
  scheduler_probe(*scheduler).check_scheduler_state();
  EXPECT_EQ(recorder.causes().size(), 1u) << "a running thread is not reported";
  // The replacement thread is running and has to be ended here; the quiet tests need no such call,
  // as their thread is ended or was not started.
  scheduler->Shutdown();
}

TEST(TaskSchedulerStateConcurrency, MissingThreadIsReportedAndStarted) {
  testing::scoped_unbiased_clock clock(kStart);
  const auto scheduler = scheduler_with_dead_thread();
  // Takes the ended thread object out as well, leaving the entry and the first scheduling time, so
  // the check reports kMissing instead of kEnded.
  scheduler_probe(*scheduler).drop_thread();
  clock.set(kStart + 61 * kSecondTicks);
  diagnostic_recorder recorder;
  scheduler_probe(*scheduler).check_scheduler_state();
  EXPECT_EQ(recorder.causes(), std::vector<std::string>{kMissing});
  const auto started = scheduler_probe(*scheduler).scheduler_thread();
  ASSERT_NE(started, nullptr);
  EXPECT_FALSE(started->is_ended());
  scheduler->Shutdown();
}

TEST(TaskSchedulerStateConcurrency, ClosedSchedulerKeepsItsEndedThread) {
  testing::scoped_unbiased_clock clock(kStart);
  const auto scheduler = scheduler_with_dead_thread();
  const auto dead = scheduler_probe(*scheduler).scheduler_thread();
  scheduler->Close();
  // get_scheduler_thread() is asked first and scheduler_thread() after it, to show that the first
  // call installed no new thread on a closed scheduler.
  EXPECT_EQ(scheduler_probe(*scheduler).get_scheduler_thread(), dead);
  EXPECT_EQ(scheduler_probe(*scheduler).scheduler_thread(), dead);
  scheduler->Shutdown();
}

// The check decides under the scheduler's lock but replaces the thread outside it: a check that
// loses the race to install a thread waits for its own new thread, whose first pass needs the lock.
TEST(TaskSchedulerStateConcurrency, CheckRacingWakeUpAndThreadDeathsAlwaysReturns) {
  testing::scoped_unbiased_clock clock(kStart);
  const auto scheduler = scheduler_with_dead_thread();
  clock.set(kStart + 61 * kSecondTicks);
  diagnostic_recorder recorder;
  for (int round = 0; round < 1'000; ++round) {
    // Gives each round an ended thread to replace; in the first round the thread has ended already
    // and the call has to bear that.
    scheduler_probe(*scheduler).end_thread();
    auto check = std::async(std::launch::async, [&] { scheduler_probe(*scheduler).check_scheduler_state(); });
    auto wake = std::async(std::launch::async, [&] { scheduler->WakeUp(); });
    // The destructor of a future from std::async blocks until its function returns, so a failed
    // ASSERT would hang here; std::_Exit leaves without running destructors.
    if (check.wait_for(std::chrono::seconds(30)) != std::future_status::ready ||
        wake.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      std::fprintf(stderr, "round %d: check_scheduler_state or WakeUp did not return\n", round);
      std::_Exit(1);  // the blocked threads cannot be joined
    }
    const auto current = scheduler_probe(*scheduler).scheduler_thread();
    ASSERT_NE(current, nullptr);
    ASSERT_FALSE(current->is_ended()) << "round " << round;
  }
  scheduler->Shutdown();
}

}  // namespace task_scheduler_state_test
}  // namespace qel::tasklib
