/*
 * Drives a task scheduler against an injected clock and checks which entries a pass fires, in what
 * order, and how long the scheduler thread then sleeps. A typical test sets the clock, creates the
 * scheduler, attaches a pass_tracker, schedules tasks onto a recording processor, moves the clock
 * and asks for a pass; next_pass() returns the sleep that the pass chose. The recording processor
 * only queues a due task, and drain() or run_next() runs it when the test wants it. Clock values
 * are ticks, while waits, delays and settings are microseconds.
 */
#include "tasklib/scheduler/task_scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tasklib/scheduler/scheduled_task.h"
#include "tasklib/testing/diagnostic_recorder.h"
#include "tasklib/testing/make_task.h"
#include "tasklib/testing/recording_processor.h"
#include "tasklib/testing/scheduler_probe.h"

namespace qel::tasklib {
namespace task_scheduler_test {

using testing::make_task;
using testing::pass_tracker;
using testing::recording_processor;
using testing::scheduler_probe;

constexpr std::int64_t kSecond = 1'000'000;
constexpr std::int64_t kStart = 1'000'000'000'000'000;  // ticks of the injected clock
constexpr std::int64_t kNever = never_ticks;

// A tick is 100 ns, hence the factor 10 over the microseconds of kSecond: seconds(2) is 20,000,000
// ticks, the same span as a delay of 2 * kSecond.
std::int64_t seconds(std::int64_t count) { return count * kSecond * 10; }  // as ticks

std::shared_ptr<basic_single_run_sch_params> at(std::int64_t ticks) {
  return std::make_shared<basic_single_run_sch_params>(unbiased_clock::time_point(unbiased_clock::duration(ticks)));
}

std::shared_ptr<task_scheduler> make_scheduler() { return detail::create_task_scheduler(); }

// Runs what the recording processor holds, oldest first.
void drain(recording_processor& processor) {
  while (processor.run_next()) {
  }
}

// A task that appends its name to `ran` when it runs.
std::shared_ptr<basic_task> named(const std::string& name, std::shared_ptr<std::vector<std::string>> ran) {
  return make_task<void>(name, [ran, name] { ran->push_back(name); });
}

TEST(BasicSingleRunSchParams, TimeToRunIsTheRestInMicrosecondsOrNever) {
  testing::scoped_unbiased_clock clock(kStart);
  struct case_t {
    const char* name;
    std::int64_t run_at;
    std::int64_t expected;
  };
  // The rest is the tick difference divided by 10 and cut toward zero: 25 ticks give 2 and -15
  // give -1. In the last row -kNever minus kStart would fall below the 64-bit range, so the
  // expected value is the lowest 64-bit number divided by 10.
  const case_t cases[] = {
      {"never", kNever, kNever},
      {"25 ticks ahead", kStart + 25, 2},
      {"10 s ahead", kStart + seconds(10), 10 * kSecond},
      {"due now", kStart, 0},
      {"15 ticks past", kStart - 15, -1},
      {"beyond the range below", -kNever, (-kNever - 1) / 10},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    const auto params = at(c.run_at);
    std::int64_t left = 12345;
    params->GetTimeToRun(left);
    EXPECT_EQ(left, c.expected);
    EXPECT_FALSE(params->Advance(true));
    EXPECT_FALSE(params->NeedsRecheck());
    EXPECT_FALSE(params->WakeSchedulerAfterRun());
  }
}

TEST(TaskScheduler, SleepAfterAPassIsAtLeastOneMillisecond) {
  struct case_t {
    std::int64_t wait;
    std::int64_t sleep;
  };
  // A wait of zero or less becomes 1,000 microseconds, so an overdue entry cannot make the loop
  // spin; a positive wait is kept, even 1, and kNever passes through.
  const case_t cases[] = {{kNever, kNever}, {0, 1'000}, {-5, 1'000}, {-kNever - 1, 1'000}, {1, 1}, {5'000, 5'000}};
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.wait);
    EXPECT_EQ(detail::scheduler_sleep_time(c.wait), c.sleep);
  }
}

TEST(TaskScheduler, SpreadOffsetTruncatesAndKeepsNever) {
  // The offset is the fraction times the spread, cut to a whole number: 0.9999999 * 3 = 2.9999997
  // gives 2. kNever is kept even for a fraction of 0, which would otherwise give 0.
  EXPECT_EQ(detail::spread_offset(0.5, 60 * kSecond), 30 * kSecond);
  EXPECT_EQ(detail::spread_offset(0.9999999, 3), 2);
  EXPECT_EQ(detail::spread_offset(0.0, kNever), kNever);
  // kNever - 1 has no exact double and rounds to 2^63, so the result is 0.75 * 2^63, 2 more than
  // the exact product cut to a whole number.
  EXPECT_EQ(detail::spread_offset(0.75, kNever - 1), 6'917'529'027'641'081'856) << "the spread as a double";
  EXPECT_EQ(detail::spread_offset(0.5, -kNever - 1), -kNever / 2 - 1);
}

TEST(TaskScheduler, SettingsAreKept) {
  const auto scheduler = make_scheduler();
  // Defaults in microseconds; the resume and recheck tests below count on them without setting
  // them first.
  EXPECT_EQ(scheduler->GetResumeDelay(), 60 * kSecond);
  EXPECT_EQ(scheduler->GetResumeSpread(), 60 * kSecond);
  EXPECT_EQ(scheduler->GetRecheckInterval(), 300 * kSecond);
  scheduler->SetResumeDelay(1);
  scheduler->SetResumeSpread(2);
  scheduler->SetRecheckInterval(3);
  EXPECT_EQ(scheduler->GetResumeDelay(), 1);
  EXPECT_EQ(scheduler->GetResumeSpread(), 2);
  EXPECT_EQ(scheduler->GetRecheckInterval(), 3);
  EXPECT_FALSE(scheduler->IsClosed());
  scheduler->Close();
  EXPECT_TRUE(scheduler->IsClosed());
}

TEST(TaskSchedulerConcurrency, IdleLoopSleepsUntilWokenAndANewEntryWakesIt) {
  testing::scoped_unbiased_clock clock(kStart);
  const auto scheduler = make_scheduler();
  pass_tracker passes(*scheduler);
  EXPECT_EQ(passes.next_pass(*scheduler), kNever) << "no entries: sleep until woken";
  const auto processor = std::make_shared<recording_processor>();
  // Read before scheduling, so that the pass set off by the new entry counts as a later one even
  // if it ends before wait_sleep() is called.
  const std::uint64_t idle_passes = passes.finished();
  scheduler->ScheduleTask(make_task<void>("later", [] {}), processor, at(kStart + seconds(5)), 0);
  EXPECT_TRUE(passes.wait_sleep(idle_passes, 5 * kSecond)) << "scheduling woke the thread";
  EXPECT_EQ(processor->queued(), 0u);
  scheduler->Shutdown();
}

TEST(TaskSchedulerConcurrency, PastEntryFiresInTheNextPass) {
  testing::scoped_unbiased_clock clock(kStart);
  const auto scheduler = make_scheduler();
  pass_tracker passes(*scheduler);
  const auto processor = std::make_shared<recording_processor>();
  const auto ran = std::make_shared<std::vector<std::string>>();
  // A pass already under way may have gone past the entries, so the wait is for the one after the
  // last started, numbered before the entry goes in.
  const std::uint64_t next = passes.started() + 1;
  scheduler->ScheduleTask(named("past", ran), processor, at(kStart - seconds(1)), 0);
  ASSERT_TRUE(passes.wait_finished(next));
  EXPECT_EQ(passes.last_sleep(), kNever);
  EXPECT_EQ(scheduler_probe(*scheduler).entries(), 0u);
  drain(*processor);
  EXPECT_EQ(*ran, std::vector<std::string>{"past"});
}

TEST(TaskSchedulerConcurrency, EntriesDueInOnePassFireInSchedulingOrder) {
  testing::scoped_unbiased_clock clock(kStart);
  const auto scheduler = make_scheduler();
  pass_tracker passes(*scheduler);
  const auto processor = std::make_shared<recording_processor>();
  const auto ran = std::make_shared<std::vector<std::string>>();
  scheduler->ScheduleTask(named("second due, first scheduled", ran), processor, at(kStart + seconds(2)), 0);
  scheduler->ScheduleTask(named("first due", ran), processor, at(kStart + seconds(1)), 0);
  scheduler->ScheduleTask(named("not due", ran), processor, at(kStart + seconds(9)), 0);
  // Nothing is due at kStart; the jump to 3 s makes the entries for 2 s and 1 s due together, and
  // the one for 9 s leaves a sleep of 9 - 3 = 6 s.
  clock.set(kStart + seconds(3));
  EXPECT_EQ(passes.next_pass(*scheduler), 6 * kSecond);
  drain(*processor);
  EXPECT_EQ(*ran, (std::vector<std::string>{"second due, first scheduled", "first due"}));
  scheduler->Shutdown();
}

// Records, when a task is submitted, how many entries its scheduler still holds.
class entry_counting_processor final : public testing::quiet_processor {
 public:
  explicit entry_counting_processor(task_scheduler& scheduler) : scheduler_(scheduler) {}
  void Submit(std::shared_ptr<task_ifc> task, bool) override {
    entries_at_submit.store(static_cast<int>(scheduler_probe(scheduler_).entries()));
    scheduler_.RemoveTask(task);
    entries_after_remove.store(static_cast<int>(scheduler_probe(scheduler_).entries()));
  }
  // Atomic because the scheduler thread writes and the test thread reads; -1 tells a Submit() that
  // did not run from a count of 0.
  std::atomic<int> entries_at_submit{-1};
  std::atomic<int> entries_after_remove{-1};

 private:
  task_scheduler& scheduler_;
};

// With the entry still held at submit time the first count would be 2. The entry that is never due
// keeps the expected count at 1, apart from both 0 and the initial -1.
TEST(TaskSchedulerConcurrency, OneShotEntryLeavesTheEntriesBeforeItsTaskIsSubmitted) {
  testing::scoped_unbiased_clock clock(kStart);
  const auto scheduler = make_scheduler();
  pass_tracker passes(*scheduler);
  const auto processor = std::make_shared<entry_counting_processor>(*scheduler);
  const auto task = make_task<void>("once", [] {});
  scheduler->ScheduleTask(make_task<void>("stays", [] {}), processor, at(kNever), 0);
  scheduler->ScheduleTask(task, processor, at(kStart), 0);
  clock.set(kStart + 1);
  passes.next_pass(*scheduler);
  EXPECT_EQ(processor->entries_at_submit.load(), 1) << "only the entry that is not due is left";
  EXPECT_EQ(processor->entries_after_remove.load(), 1) << "a later RemoveTask finds nothing";
  scheduler->Shutdown();
}

// An entry whose task is gone.
class dead_entry final : public task_scheduler::TaskParams {
 public:
  explicit dead_entry(std::shared_ptr<task_processor_ifc> processor) : TaskParams(0, {}, std::move(processor)) {}
  std::shared_ptr<basic_task> GetTask() override { return nullptr; }
  void Fire(bool) override { ++fired; }
  void Cancel() override {}
  // Overdue by 1 microsecond and willing to fire, so the null task is the only thing that can keep
  // Fire() from being called.
  bool CanFire() override { return true; }
  bool Advance(bool) override { return false; }
  bool NeedsRecheck() override { return false; }
  void GetTimeToRun(std::int64_t& microseconds) override { microseconds = -1; }
  std::atomic<int> fired{0};
};

TEST(TaskSchedulerConcurrency, EntryWhoseTaskDiedIsDroppedWithoutFiring) {
  testing::scoped_unbiased_clock clock(kStart);
  const auto scheduler = make_scheduler();
  pass_tracker passes(*scheduler);
  const auto entry = std::make_shared<dead_entry>(std::make_shared<recording_processor>());
  scheduler_probe(*scheduler).add_entry(entry);
  // A sleep of kNever shows that the wait of -1 was left out as well; counted, it would have given
  // the minimum of 1,000 microseconds.
  EXPECT_EQ(passes.next_pass(*scheduler), kNever);
  EXPECT_EQ(scheduler_probe(*scheduler).entries(), 0u);
  EXPECT_EQ(entry->fired.load(), 0);
  scheduler->Shutdown();
}

// The resume at kStart opens a window with the default delay of 60 s and spread of 60 s. The
// flags-0 entry due at 10 s moves to somewhere from 60 s up to 120 s, the one due at 200 s lies
// beyond the window and keeps its time, and flags 1 exempts an entry from the shift.
TEST(TaskSchedulerConcurrency, ResumeSpreadsEntriesWithFlagsZeroOverTheWindow) {
  testing::scoped_unbiased_clock clock(kStart);
  const auto scheduler = make_scheduler();
  scheduler_probe(*scheduler).seed(20261218);
  pass_tracker passes(*scheduler);
  const auto processor = std::make_shared<recording_processor>();
  const auto ran = std::make_shared<std::vector<std::string>>();
  scheduler->NotifyResume();
  scheduler->ScheduleTask(named("spread", ran), processor, at(kStart + seconds(10)), 0);
  scheduler->ScheduleTask(named("late", ran), processor, at(kStart + seconds(200)), 0);
  scheduler->ScheduleTask(named("exempt", ran), processor, at(kStart + seconds(10)), 1);
  std::vector<std::pair<std::string, std::int64_t>> fired;  // name, second after the resume
  // One pass a second, so a task is recorded under the first whole second at which it was found
  // due; the loop stops early once three have run.
  for (std::int64_t second = 0; second <= 201 && fired.size() < 3; ++second) {
    clock.set(kStart + seconds(second));
    ASSERT_GE(passes.next_pass(*scheduler), 0);
    const std::size_t before = ran->size();
    drain(*processor);
    for (std::size_t i = before; i < ran->size(); ++i) fired.emplace_back((*ran)[i], second);
  }
  ASSERT_EQ(fired.size(), 3u);
  const auto when = [&](const std::string& name) {
    for (const auto& [n, s] : fired)
      if (n == name) return s;
    return std::int64_t{-1};
  };
  EXPECT_EQ(when("exempt"), 10);
  EXPECT_GE(when("spread"), 60);
  EXPECT_LT(when("spread"), 120);
  EXPECT_EQ(when("late"), 200);
  scheduler->Shutdown();
}

// Parameters that always ask for a recheck and fall due in 1,000 s.
class rechecked_params final : public mi::Exportable<task_scheduling_params_base_ifc> {
 public:
  bool NeedsRecheck() override { return true; }
  // A fixed rest that ignores the clock, so successive passes see the same 1,000 s.
  void GetTimeToRun(std::int64_t& microseconds) override { microseconds = 1'000 * kSecond; }
  bool Advance(bool) override { return false; }
  bool WakeSchedulerAfterRun() override { return false; }
};

TEST(TaskSchedulerConcurrency, RecheckCapsTheSleepUnlessItsIntervalIsNever) {
  testing::scoped_unbiased_clock clock(kStart);
  const auto scheduler = make_scheduler();
  pass_tracker passes(*scheduler);
  scheduler->ScheduleTask(make_task<void>("rechecked", [] {}), std::make_shared<recording_processor>(),
                          std::make_shared<rechecked_params>(), 1);
  // The sleep is the smaller of the entry's rest and the recheck interval: min(1,000 s, 300 s) =
  // 300 s. With the interval at kNever there is no cap and the entry's own 1,000 s remains.
  EXPECT_EQ(passes.next_pass(*scheduler), 300 * kSecond);
  scheduler->SetRecheckInterval(kNever);
  EXPECT_EQ(passes.next_pass(*scheduler), 1'000 * kSecond);
  scheduler->Shutdown();
}

// Three ways to be refused, each on a scheduler of its own but with one processor, so the final
// count of 0 covers them together. They differ in how far the call gets.
TEST(TaskSchedulerConcurrency, ScheduleTaskWithEmptyCancelledOrClosed) {
  testing::scoped_unbiased_clock clock(kStart);
  const auto processor = std::make_shared<recording_processor>();
  {
    SCOPED_TRACE("empty task: nothing happens");
    const auto scheduler = make_scheduler();
    scheduler->ScheduleTask(nullptr, processor, at(kStart), 0);
    EXPECT_EQ(scheduler_probe(*scheduler).entries(), 0u);
    // Time 0 and no thread: the call returns before it records anything.
    EXPECT_EQ(scheduler_probe(*scheduler).first_schedule_time(), 0);
    EXPECT_EQ(scheduler_probe(*scheduler).scheduler_thread(), nullptr);
  }
  {
    SCOPED_TRACE("cancelled task: dropped");
    const auto scheduler = make_scheduler();
    const auto task = make_task<void>("cancelled", [] {});
    task->cancel();
    scheduler->ScheduleTask(task, processor, at(kStart), 0);
    EXPECT_EQ(scheduler_probe(*scheduler).entries(), 0u);
    // The cancelled task still counts as a first scheduling, although no entry is kept and no
    // thread started.
    EXPECT_EQ(scheduler_probe(*scheduler).first_schedule_time(), kStart);
    EXPECT_EQ(scheduler_probe(*scheduler).scheduler_thread(), nullptr);
  }
  {
    SCOPED_TRACE("closed scheduler: the task is cancelled");
    const auto scheduler = make_scheduler();
    scheduler->Close();
    const auto task = make_task<void>("refused", [] {});
    scheduler->ScheduleTask(task, processor, at(kNever), 0);
    EXPECT_TRUE(task->is_cancelled());
    // basic_task::cancel() goes through execute() on the calling thread, so the task has ended
    // when ScheduleTask() returns and a wait of 0 is enough.
    EXPECT_TRUE(task->wait(0)) << "a cancelled task that never ran ends on the cancelling thread";
    EXPECT_EQ(scheduler_probe(*scheduler).entries(), 0u);
  }
  EXPECT_EQ(processor->queued(), 0u);
}

TEST(TaskSchedulerConcurrency, CancelledTaskLeavesTheEntries) {
  testing::scoped_unbiased_clock clock(kStart);
  const auto scheduler = make_scheduler();
  const auto task = make_task<void>("cancelled later", [] {});
  const auto other = make_task<void>("kept", [] {});
  const auto processor = std::make_shared<recording_processor>();
  scheduler->ScheduleTask(task, processor, at(kNever), 0);
  scheduler->ScheduleTask(other, processor, at(kNever), 0);
  EXPECT_EQ(scheduler_probe(*scheduler).entries(), 2u);
  // Both entries are never due, so no pass can take them out: the count falls because cancelling
  // itself removes the entry.
  task->cancel();
  EXPECT_EQ(scheduler_probe(*scheduler).entries(), 1u);
  scheduler->RemoveTask(other);
  EXPECT_EQ(scheduler_probe(*scheduler).entries(), 0u);
  scheduler->Shutdown();
}

// Params whose first look-up cancels their own task: the entry leaves the scheduler while the
// pass is still looking at it.
class cancelling_params final : public mi::Exportable<task_scheduling_params_base_ifc> {
 public:
  std::weak_ptr<basic_task> victim;
  std::atomic<int> asked{0};

  bool NeedsRecheck() override { return false; }
  void GetTimeToRun(std::int64_t& microseconds) override {
    microseconds = 5 * kSecond;
    // Only the first look-up cancels; the counter lets later ones pass. The cancel runs on the
    // scheduler thread, inside the pass that asked.
    if (asked.fetch_add(1) == 0)
      if (const auto task = victim.lock()) task->cancel();
  }
  bool Advance(bool) override { return false; }
  bool WakeSchedulerAfterRun() override { return false; }
};

TEST(TaskSchedulerConcurrency, EntryCancelledDuringAPassStaysValidUntilThePassEnds) {
  testing::scoped_unbiased_clock clock(kStart);
  const auto scheduler = make_scheduler();
  pass_tracker passes(*scheduler);
  const auto processor = std::make_shared<recording_processor>();
  const auto task = make_task<void>("cancelled in the pass", [] {});
  const auto params = std::make_shared<cancelling_params>();
  params->victim = task;
  scheduler->ScheduleTask(task, processor, params, 0);
  ASSERT_TRUE(passes.wait_finished(1));
  EXPECT_GE(params->asked.load(), 1);
  EXPECT_EQ(scheduler_probe(*scheduler).entries(), 0u);
  EXPECT_TRUE(task->is_cancelled());
  EXPECT_EQ(processor->queued(), 0u);
  scheduler->Shutdown();
}

TEST(TaskSchedulerConcurrency, HoldingThreadOfAScheduledTaskIsTheSchedulerThread) {
  testing::scoped_unbiased_clock clock(kStart);
  const auto scheduler = make_scheduler();
  const auto task = make_task<void>("held", [] {});
  scheduler->ScheduleTask(task, std::make_shared<recording_processor>(), at(kNever), 0);
  const auto worker = scheduler_probe(*scheduler).scheduler_thread();
  ASSERT_NE(worker, nullptr);
  // basic_task::cancel() reads this handle to lift a lowered priority, so for a waiting task it is
  // the scheduler thread that is lifted.
  EXPECT_EQ(task->get_ended_state()->get_thread_handle(), worker->thread_handle());
  scheduler->Shutdown();
}

TEST(TaskSchedulerConcurrency, ShutdownCancelsEveryEntryAndEndsTheThread) {
  testing::scoped_unbiased_clock clock(kStart);
  const auto scheduler = make_scheduler();
  const auto task = make_task<void>("pending", [] {});
  scheduler->ScheduleTask(task, std::make_shared<recording_processor>(), at(kNever), 0);
  const auto worker = scheduler_probe(*scheduler).scheduler_thread();
  scheduler->Shutdown();
  EXPECT_TRUE(task->is_cancelled());
  EXPECT_TRUE(worker->is_ended());
  EXPECT_EQ(scheduler_probe(*scheduler).entries(), 0u);
  EXPECT_TRUE(scheduler->IsClosed());
}

TEST(TaskSchedulerConcurrency, MakeScheduledTaskWithANeverDelayWaitsForShutdown) {
  testing::scoped_unbiased_clock clock(kStart);
  const auto scheduler = make_scheduler();
  pass_tracker passes(*scheduler);
  const auto processor = std::make_shared<recording_processor>();
  const auto container = std::make_shared<task_container>();
  std::atomic<bool> ran{false};
  task<void> handle;
  make_scheduled_task(
      handle, container, scheduler, "never", [&ran] { ran.store(true); }, processor, kNever, 0);
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->get_name(), "never");
  // The latest time short of kNever: had the delay been added to the clock as a plain number, the
  // entry would be due by now or have overflowed.
  clock.set(kNever - 1);
  EXPECT_EQ(passes.next_pass(*scheduler), kNever) << "never due, however late it gets";
  EXPECT_EQ(processor->queued(), 0u);
  scheduler->Shutdown();
  EXPECT_TRUE(handle.wait(0));
  EXPECT_THROW(handle.get(), canceled_exception);
  EXPECT_FALSE(ran.load());
}

TEST(TaskSchedulerConcurrency, MakeScheduledTaskRunsAfterItsDelay) {
  testing::scoped_unbiased_clock clock(kStart);
  const auto scheduler = make_scheduler();
  pass_tracker passes(*scheduler);
  const auto processor = std::make_shared<recording_processor>();
  std::atomic<bool> ran{false};
  task<void> handle;
  // The delay is in microseconds, unlike the ticks of at(): 2 * kSecond falls due at kStart +
  // 20,000,000 ticks. No container is needed here; null is accepted.
  make_scheduled_task(
      handle, nullptr, scheduler, "soon", [&ran] { ran.store(true); }, processor, 2 * kSecond, 1);
  EXPECT_EQ(passes.next_pass(*scheduler), 2 * kSecond);
  clock.set(kStart + seconds(2));
  passes.next_pass(*scheduler);
  ASSERT_TRUE(processor->run_next());
  EXPECT_TRUE(ran.load());
  EXPECT_NO_THROW(handle.get());
  scheduler->Shutdown();
}

}  // namespace task_scheduler_test
}  // namespace qel::tasklib
