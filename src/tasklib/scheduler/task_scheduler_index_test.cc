// The scheduler's index of one-shot entries by their moment: a pass finds the due ones through it
// and still fires every due entry in scheduling order, together with the entries it asks in every
// pass; none fires early, none is missed, and an entry that left is neither fired nor waited for.
// Each pass that a test looks at is held at its start while the injected clock moves, so that the
// whole pass sees the move and no pass sees part of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tasklib/scheduler/task_scheduler.h"
#include "tasklib/testing/make_task.h"
#include "tasklib/testing/quiet_processor.h"
#include "tasklib/testing/scheduler_probe.h"

namespace qel::tasklib {
namespace task_scheduler_index_test {

using testing::make_task;
using testing::pass_tracker;
using testing::scheduler_probe;

constexpr std::int64_t kStart = 1'000'000'000'000'000;  // ticks of the injected clock
// Moments are whole units of 100 s, so that a scheduler thread that sleeps until the next one
// runs no pass of its own while a test runs.
constexpr std::int64_t kUnit = 1'000'000'000;  // ticks
constexpr std::int64_t kUnitMicroseconds = kUnit / 10;

std::shared_ptr<basic_single_run_sch_params> at_unit(std::int64_t unit) {
  return std::make_shared<basic_single_run_sch_params>(
      unbiased_clock::time_point(unbiased_clock::duration(kStart + unit * kUnit)));
}

// One run at a moment, answered from the clock at each look: the same times as the single-run
// parameters, but of a kind the index does not know, so the pass asks it every time.
class moment_params final : public mi::Exportable<task_scheduling_params_base_ifc> {
 public:
  explicit moment_params(std::int64_t unit) : moment_(kStart + unit * kUnit) {}
  bool NeedsRecheck() override { return false; }
  void GetTimeToRun(std::int64_t& microseconds) override { microseconds = (moment_ - now_ticks()) / 10; }
  bool Advance(bool) override { return false; }
  bool WakeSchedulerAfterRun() override { return false; }

 private:
  const std::int64_t moment_;
};

// Records each submitted task's name with the pass that submitted it and the clock then; a
// hook may run at each submission.
class pass_recording_processor final : public testing::quiet_processor {
 public:
  struct submission {
    std::string name;
    std::uint64_t pass;
    std::int64_t clock;
  };
  explicit pass_recording_processor(pass_tracker& passes) : passes_(passes) {}
  void Submit(std::shared_ptr<task_ifc> task, bool) override {
    const std::string name = task->get_name();
    std::lock_guard guard(lock_);
    submitted_.push_back({name, passes_.started(), now_ticks()});
    if (on_submit) on_submit(name);
  }
  std::vector<submission> submitted() {
    std::lock_guard guard(lock_);
    return submitted_;
  }
  bool wait_count(std::size_t count) {
    for (int i = 0; i < 3000; ++i) {
      if (submitted().size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::function<void(const std::string&)> on_submit;  // set before the first submission

 private:
  pass_tracker& passes_;
  std::mutex lock_;
  std::vector<submission> submitted_;
};

// The scheduler of a test, its passes and its processor.
struct tracked_scheduler {
  explicit tracked_scheduler(testing::scoped_unbiased_clock& clock)
      : clock(clock),
        scheduler(detail::create_task_scheduler()),
        passes(*scheduler),
        processor(std::make_shared<pass_recording_processor>(passes)) {}
  ~tracked_scheduler() { scheduler->Shutdown(); }
  // Moves the clock to `unit` while the next pass waits at its start, then lets it run; the
  // sleep it chose.
  std::int64_t move_clock_between_passes(std::int64_t unit) {
    passes.hold_next_pass();
    scheduler->WakeUp();
    EXPECT_TRUE(passes.wait_held());
    const std::uint64_t held = passes.started();
    clock.set(kStart + unit * kUnit);
    passes.release_pass();
    EXPECT_TRUE(passes.wait_finished(held));
    return passes.last_sleep();
  }
  void schedule(const std::string& name, std::shared_ptr<task_scheduling_params_base_ifc> params) {
    const auto task = make_task<void>(name, [] {});
    tasks.push_back(task);
    scheduler->ScheduleTask(task, processor, std::move(params), 1);
  }

  testing::scoped_unbiased_clock& clock;
  std::shared_ptr<task_scheduler> scheduler;
  pass_tracker passes;
  std::shared_ptr<pass_recording_processor> processor;
  std::vector<std::shared_ptr<basic_task>> tasks;
};

std::vector<std::string> names_of(const std::vector<pass_recording_processor::submission>& submitted) {
  std::vector<std::string> names;
  for (const auto& s : submitted) names.push_back(s.name);
  return names;
}

TEST(TaskSchedulerIndexConcurrency, IndexedAndOtherEntriesDueInOnePassFireInSchedulingOrder) {
  testing::scoped_unbiased_clock clock(kStart);
  tracked_scheduler g(clock);
  g.schedule("a: indexed, due third", at_unit(5));
  g.schedule("b: asked every pass, due second", std::make_shared<moment_params>(2));
  g.schedule("c: indexed, due first", at_unit(1));
  g.schedule("d: indexed, not due", at_unit(20));
  g.schedule("e: indexed, due second too", at_unit(2));
  EXPECT_EQ(scheduler_probe(*g.scheduler).indexed(), 4u) << "only the single runs at a moment are indexed";
  EXPECT_EQ(scheduler_probe(*g.scheduler).entries(), 5u);
  EXPECT_EQ(g.move_clock_between_passes(6), 14 * kUnitMicroseconds) << "the first indexed entry not due";
  const auto submitted = g.processor->submitted();
  EXPECT_EQ(names_of(submitted), (std::vector<std::string>{"a: indexed, due third", "b: asked every pass, due second",
                                                           "c: indexed, due first", "e: indexed, due second too"}));
  for (const auto& s : submitted) EXPECT_EQ(s.pass, submitted.front().pass) << s.name << " fired in another pass";
  EXPECT_EQ(scheduler_probe(*g.scheduler).indexed(), 1u) << "fired entries leave the index";
}

// Random moments with repeats, some of them in entries the index does not hold, and the clock
// moved in random steps: each step fires exactly the entries due by then that had not fired, all
// in one pass and in scheduling order, and the pass sleeps until the next one is due.
TEST(TaskSchedulerIndexConcurrency, EveryEntryFiresInThePassThatFindsItDueAndNoEarlier) {
  testing::scoped_unbiased_clock clock(kStart);
  tracked_scheduler g(clock);
  std::mt19937 random(72);
  constexpr int kEntries = 240;
  std::vector<std::int64_t> due(kEntries);
  for (int i = 0; i < kEntries; ++i) {
    due[i] = std::uniform_int_distribution<std::int64_t>(1, 120)(random);
    const bool asked_every_pass = i % 5 == 3;
    g.schedule(std::to_string(i), asked_every_pass ? std::shared_ptr<task_scheduling_params_base_ifc>(
                                                         std::make_shared<moment_params>(due[i]))
                                                   : at_unit(due[i]));
  }
  std::vector<bool> fired(kEntries, false);
  std::size_t seen = 0;
  for (std::int64_t now = 0; seen < kEntries;) {
    now += std::uniform_int_distribution<std::int64_t>(0, 9)(random);
    SCOPED_TRACE(now);
    const std::int64_t sleep = g.move_clock_between_passes(now);
    const auto submitted = g.processor->submitted();
    std::vector<int> expected;
    std::int64_t next = never_ticks;
    for (int i = 0; i < kEntries; ++i) {
      if (fired[i]) continue;
      if (due[i] <= now) {
        expected.push_back(i);
        fired[i] = true;
      } else {
        next = std::min(next, due[i]);
      }
    }
    std::vector<int> got;
    for (std::size_t k = seen; k < submitted.size(); ++k) {
      got.push_back(std::stoi(submitted[k].name));
      EXPECT_EQ(submitted[k].pass, submitted[seen].pass) << "one pass fires every entry due at once";
    }
    EXPECT_EQ(got, expected);
    seen = submitted.size();
    EXPECT_EQ(sleep, next == never_ticks ? never_ticks : (next - now) * kUnitMicroseconds);
  }
  EXPECT_EQ(scheduler_probe(*g.scheduler).entries(), 0u);
}

TEST(TaskSchedulerIndexConcurrency, IndexedEntriesThatLeftNeitherFireNorSetTheWait) {
  testing::scoped_unbiased_clock clock(kStart);
  tracked_scheduler g(clock);
  g.schedule("cancelled", at_unit(2));
  g.schedule("removed", at_unit(5));
  g.schedule("kept", at_unit(9));
  g.tasks[0]->cancel();
  g.scheduler->RemoveTask(g.tasks[1]);
  EXPECT_EQ(scheduler_probe(*g.scheduler).indexed(), 1u);
  EXPECT_EQ(g.move_clock_between_passes(0), 9 * kUnitMicroseconds) << "the sleep is the kept entry's";
  EXPECT_EQ(g.move_clock_between_passes(10), never_ticks);
  EXPECT_EQ(names_of(g.processor->submitted()), std::vector<std::string>{"kept"});
  EXPECT_EQ(scheduler_probe(*g.scheduler).indexed(), 0u);
}

// The first entry's submission moves the clock past the second's moment: the pass that fired the
// first does not wait for the second, nor sleep the shortest sleep of an entry due in it; the
// next pass fires the second at once.
TEST(TaskSchedulerIndexConcurrency, EntryThatFallsDueDuringAPassIsLookedAtByTheNextOneAtOnce) {
  testing::scoped_unbiased_clock clock(kStart);
  tracked_scheduler g(clock);
  g.processor->on_submit = [&clock](const std::string& name) {
    if (name == "first") clock.set(kStart + 3 * kUnit);
  };
  g.schedule("first", at_unit(1));
  g.schedule("second", at_unit(2));
  const std::uint64_t before = g.passes.finished();
  g.move_clock_between_passes(1);
  ASSERT_TRUE(g.processor->wait_count(2)) << "the second entry was not looked at again by itself";
  EXPECT_EQ(names_of(g.processor->submitted()), (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(g.passes.wait_sleep(before, 1)) << "a pass that left a due entry sleeps 1 µs";
}

// While a resume window is open, an indexed entry due before its end is looked at before its own
// moment: the pass sleeps until its spread point, not until the moment.
TEST(TaskSchedulerIndexConcurrency, EntriesInAnOpenResumeWindowAreLookedAtBeforeTheirMoment) {
  testing::scoped_unbiased_clock clock(kStart);
  const auto scheduler = detail::create_task_scheduler();
  scheduler_probe(*scheduler).seed(72);
  pass_tracker passes(*scheduler);
  const auto processor = std::make_shared<pass_recording_processor>(passes);
  scheduler->NotifyResume();  // window from +60 s to +120 s
  scheduler->ScheduleTask(make_task<void>("spread", [] {}), processor,
                          std::make_shared<basic_single_run_sch_params>(
                              unbiased_clock::time_point(unbiased_clock::duration(kStart + 100'000'000))),
                          0);
  const std::int64_t sleep = passes.next_pass(*scheduler);
  EXPECT_GE(sleep, 60'000'000);
  EXPECT_LT(sleep, 120'000'000);
  scheduler->Shutdown();
}

}  // namespace task_scheduler_index_test
}  // namespace qel::tasklib
