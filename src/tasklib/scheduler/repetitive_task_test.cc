/*
 * Drives a scheduler through repeating and single-run series on an injected clock and checks when
 * each fires, how it ends and what it reports. Moving the clock lets the scheduler thread's next
 * pass find an entry due and hand a repetition to the recording processor, which holds it until a
 * thread calls run_next. The outcome comes back through the shared status, the caller's task and
 * its run count. Order matters: a repetition not yet run when the next due time comes makes that
 * time be skipped.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/processthreadsapi.h"
#include "tasklib/cancellation/cancellation.h"
#include "tasklib/cancellation/this_task.h"
#include "tasklib/scheduler/task_scheduler.h"
#include "tasklib/testing/make_task.h"
#include "tasklib/testing/recording_processor.h"
#include "tasklib/testing/scheduler_probe.h"
#include "tasklib/threads/thread.h"

namespace qel::tasklib {
namespace repetitive_task_test {

using testing::make_task;
using testing::pass_tracker;
using testing::recording_processor;
using testing::scheduler_probe;

constexpr std::int64_t kStart = 2'000'000'000'000'000;  // ticks of the injected clock
// A tick is 100 ns, so ten ticks make a microsecond.
constexpr std::int64_t kSecondTicks = 10'000'000;

// Runs a function each time; counts the runs.
class work final : public repetitive_task_work {
 public:
  explicit work(std::function<bool(int)> run) : run_(std::move(run)) {}
  // The count goes up before the call, so the first run gets 1 and a run that throws is counted
  // too. Returning false ends the series.
  bool Run() override { return run_(++runs); }
  std::atomic<int> runs{0};

 private:
  std::function<bool(int)> run_;
};

// A run every second from `first` on, for ever; records each Advance.
class every_second final : public mi::Exportable<task_scheduling_params_base_ifc> {
 public:
  explicit every_second(std::int64_t first) : next_(first) {}
  bool NeedsRecheck() override { return false; }
  void GetTimeToRun(std::int64_t& microseconds) override {
    std::lock_guard guard(lock_);
    // With the clock at kStart and the first run a second later this gives 10'000'000 / 10 =
    // 1'000'000. Once the clock reaches next_ the result is 0 or less, which a pass takes as due.
    microseconds = (next_ - now_ticks()) / 10;
  }
  bool Advance(bool fired) override {
    std::lock_guard guard(lock_);
    advances_.push_back(fired);
    // Moves on whether or not the run was fired, so a skipped time does not come up again in the
    // next pass.
    next_ += kSecondTicks;
    return true;
  }
  bool WakeSchedulerAfterRun() override { return false; }
  std::vector<bool> advances() {
    // The copy is made under the lock because the scheduler thread appends in Advance while the
    // test thread reads.
    std::lock_guard guard(lock_);
    return advances_;
  }

 private:
  std::mutex lock_;
  std::int64_t next_;
  std::vector<bool> advances_;
};

// The caller's side of one series on a scheduler driven by the injected clock.
struct series {
  series()
      : scheduler(detail::create_task_scheduler()),
        processor(std::make_shared<recording_processor>()),
        status(std::make_shared<repetitive_task_status>()),
        caller(make_task<void>("series", [this] { caller_thread.store(platform::GetCurrentThreadId()); })) {}
  // Runs before the members are destroyed: it cancels the entries still held and waits for the
  // scheduler thread to exit, so that thread cannot use the clock after it is gone.
  ~series() { scheduler->Shutdown(); }

  void schedule(std::shared_ptr<repetitive_task_work> w, std::shared_ptr<task_scheduling_params_base_ifc> params) {
    scheduler->ScheduleRepetitiveTask(caller, status, std::move(w), processor, std::move(params), 1);
  }
  // Moves the clock to the second and waits for a pass that saw it.
  void pass_at(std::int64_t second) {
    // The second counts from kStart, not from the previous call.
    clock.set(kStart + second * kSecondTicks);
    // A failed ASSERT leaves only this function; the calling test goes on.
    ASSERT_GE(passes.next_pass(*scheduler), 0);
  }
  std::size_t entries() { return scheduler_probe(*scheduler).entries(); }
  std::size_t queued() { return processor->queued(); }
  // The failure left in the status, rethrown.
  void rethrow_failure() {
    const auto failure = status->failure.lock();
    // With no failure stored this marks the test as failed and returns without throwing.
    ASSERT_TRUE(failure);
    std::rethrow_exception(*failure);
  }

  // Members are built in this order: the clock is in place before the scheduler exists and
  // outlives it, and the pass tracker needs a finished scheduler.
  testing::scoped_unbiased_clock clock{kStart};
  std::shared_ptr<task_scheduler> scheduler;
  pass_tracker passes{*scheduler};
  std::shared_ptr<recording_processor> processor;
  std::shared_ptr<repetitive_task_status> status;
  // Stays 0 until the caller's task has run.
  std::atomic<platform::DWORD> caller_thread{0};
  std::shared_ptr<basic_task> caller;
};

bool holds_canceled(series& s) {
  try {
    s.rethrow_failure();
  } catch (const canceled_exception&) {
    return true;
  } catch (...) {
  }
  return false;
}

TEST(RepetitiveTaskConcurrency, ADueTimeDuringARunningRepetitionIsSkippedAndAdvanceDecides) {
  series s;
  const auto w = std::make_shared<work>([](int) { return true; });
  const auto params = std::make_shared<every_second>(kStart + kSecondTicks);
  s.schedule(w, params);
  s.pass_at(1);
  EXPECT_EQ(s.queued(), 1u);
  // The first repetition is still queued, not even started, and that already counts as running:
  // the pass calls Advance(false) and the next due time becomes second 3.
  s.pass_at(2);
  EXPECT_EQ(s.queued(), 1u) << "the due time is skipped, not queued";
  EXPECT_TRUE(s.processor->run_next());
  s.pass_at(3);
  EXPECT_EQ(s.queued(), 1u);
  EXPECT_TRUE(s.processor->run_next());
  EXPECT_EQ(w->runs.load(), 2);
  EXPECT_EQ(params->advances(), (std::vector<bool>{true, false, true}));
  EXPECT_EQ(s.entries(), 1u);
  EXPECT_FALSE(s.caller->is_ended());
}

// A caller's task that has ended (without a cancel) stands for a series that is over: its due
// times are not fired, and the parameters still decide whether the entry stays.
TEST(RepetitiveTaskConcurrency, AnEntryWhoseTaskHasEndedIsNotFired) {
  series s;
  const auto w = std::make_shared<work>([](int) { return true; });
  const auto params = std::make_shared<every_second>(kStart + kSecondTicks);
  s.schedule(w, params);
  // Signals the end directly. A cancel would take the entry out of the scheduler and leave the
  // passes nothing to look at.
  s.caller->get_ended_state()->signal();
  ASSERT_FALSE(s.caller->is_cancelled());
  s.pass_at(1);
  EXPECT_EQ(s.queued(), 0u) << "not fired";
  s.pass_at(2);
  EXPECT_EQ(s.queued(), 0u);
  EXPECT_EQ(w->runs.load(), 0);
  EXPECT_EQ(params->advances(), (std::vector<bool>{false, false}));
  EXPECT_EQ(s.entries(), 1u) << "every_second goes on for ever";
}

TEST(RepetitiveTaskConcurrency, ASingleRunFiresOnceAndEndsTheSeries) {
  series s;
  const auto w = std::make_shared<work>([](int) { return true; });
  s.schedule(w, std::make_shared<basic_single_run_sch_params>(
                    unbiased_clock::time_point(unbiased_clock::duration(kStart + kSecondTicks))));
  s.pass_at(1);
  // The parameters allow no further run, so the entry goes at once, while its repetition still
  // waits in the processor and must run to the end.
  EXPECT_EQ(s.entries(), 0u) << "removed in the pass that fires it";
  EXPECT_TRUE(s.processor->run_next());
  EXPECT_FALSE(s.processor->run_next());
  s.pass_at(2);
  EXPECT_EQ(s.queued(), 0u);
  EXPECT_EQ(w->runs.load(), 1);
  EXPECT_TRUE(s.caller->is_ended());
  EXPECT_EQ(s.caller->get_timing().run_count, 1u);
  // Only the work returning false clears this flag; here the parameters ended the series.
  EXPECT_TRUE(s.status->active.load());
}

TEST(RepetitiveTaskConcurrency, CancelBeforeTheFirstRunRunsTheCallersTaskWithZeroStatistics) {
  series s;
  const auto w = std::make_shared<work>([](int) { return true; });
  s.schedule(w, std::make_shared<every_second>(kStart + kSecondTicks));
  s.pass_at(1);
  // The cancel must find a repetition already handed over, so that running it later meets an entry
  // that is gone.
  ASSERT_EQ(s.queued(), 1u);
  s.caller->cancel();
  EXPECT_TRUE(s.caller->is_ended());
  EXPECT_EQ(s.caller->get_timing().run_count, 0u);
  EXPECT_TRUE(holds_canceled(s));
  EXPECT_EQ(s.entries(), 0u);
  EXPECT_TRUE(s.processor->run_next());
  EXPECT_EQ(w->runs.load(), 0) << "the queued repetition finds no entry";
}

TEST(RepetitiveTaskConcurrency, CancelDuringARunEndsTheWorksCancellableSleep) {
  series s;
  std::latch in_run(1);
  const auto w = std::make_shared<work>([&](int) {
    in_run.count_down();
    // Without a timeout only the cancel can end this sleep, even if it arrives just before the
    // sleep starts.
    CancellableSleep(no_timeout);
    return true;
  });
  s.schedule(w, std::make_shared<every_second>(kStart + kSecondTicks));
  s.pass_at(1);
  // A library thread, as a worker is: its sleeps can be woken.
  const auto worker = thread::create("repetition worker", [&] { s.processor->run_next(); });
  // Cancelling before the run has begun would give a run count of 0 instead of 1.
  in_run.wait();
  s.caller->cancel();
  ASSERT_TRUE(worker->wait(no_timeout));
  EXPECT_TRUE(holds_canceled(s));
  EXPECT_TRUE(s.caller->is_ended());
  EXPECT_EQ(s.caller->get_timing().run_count, 1u);
  EXPECT_EQ(s.entries(), 0u);
}

TEST(RepetitiveTaskConcurrency, WorkFalseOnTheThirdRunStopsAfterThreeCountedRuns) {
  series s;
  // Runs 1 and 2 return true, run 3 returns false.
  const auto w = std::make_shared<work>([](int run) { return run < 3; });
  s.schedule(w, std::make_shared<every_second>(kStart + kSecondTicks));
  for (int second = 1; second <= 3; ++second) {
    SCOPED_TRACE(second);
    s.pass_at(second);
    EXPECT_TRUE(s.processor->run_next());
  }
  EXPECT_EQ(w->runs.load(), 3);
  EXPECT_FALSE(s.status->active.load());
  EXPECT_EQ(s.entries(), 0u);
  EXPECT_TRUE(s.caller->is_ended());
  EXPECT_EQ(s.caller->get_timing().run_count, 3u);
  // Stopping by returning false is a normal end and leaves no failure.
  EXPECT_FALSE(s.status->failure.lock());
  s.pass_at(4);
  EXPECT_EQ(s.queued(), 0u);
}

TEST(RepetitiveTaskConcurrency, AThrowingWorkIsTheFailureAndItsRunIsCounted) {
  series s;
  const auto w = std::make_shared<work>([](int) -> bool { throw std::runtime_error("work failed"); });
  s.schedule(w, std::make_shared<every_second>(kStart + kSecondTicks));
  s.pass_at(1);
  // The exception does not leave run_next; it is kept in the status.
  EXPECT_TRUE(s.processor->run_next());
  try {
    s.rethrow_failure();
    // Reached only when rethrow_failure returned normally.
    FAIL() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "work failed");
  }
  EXPECT_EQ(s.entries(), 0u);
  EXPECT_TRUE(s.caller->is_ended());
  EXPECT_EQ(s.caller->get_timing().run_count, 1u);
}

TEST(RepetitiveTaskConcurrency, TheLastReleaseAfterShutdownRunsTheCallersTaskOnTheReleasingThread) {
  series s;
  std::latch in_run(1);
  std::latch go_on(1);
  const auto w = std::make_shared<work>([&](int) {
    in_run.count_down();
    go_on.wait();
    return true;
  });
  s.schedule(w, std::make_shared<every_second>(kStart + kSecondTicks));
  s.pass_at(1);
  std::atomic<platform::DWORD> worker_id{0};
  std::thread worker([&] {
    worker_id.store(platform::GetCurrentThreadId());
    s.processor->run_next();
  });
  in_run.wait();
  // Shutdown waits for the scheduler thread but not for the repetition, which is still blocked on
  // go_on; waiting for it here would deadlock.
  s.scheduler->Shutdown();
  EXPECT_EQ(s.caller_thread.load(), 0u) << "the running repetition holds the entry";
  go_on.count_down();
  // The caller's task runs inside the worker's run_next, so the checks below need the worker to
  // have finished.
  worker.join();
  EXPECT_TRUE(s.caller->is_ended());
  EXPECT_EQ(s.caller_thread.load(), worker_id.load());
  EXPECT_TRUE(holds_canceled(s));
}

}  // namespace repetitive_task_test
}  // namespace qel::tasklib
