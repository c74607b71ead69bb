// Callers that start the scheduler thread at the same moment: one thread is installed and only it
// runs passes, so every due entry fires once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tasklib/scheduler/task_scheduler.h"
#include "tasklib/testing/make_task.h"
#include "tasklib/testing/quiet_processor.h"
#include "tasklib/testing/scheduler_probe.h"

namespace qel::tasklib {
namespace task_scheduler_start_test {

using testing::make_task;
using testing::pass_tracker;
using testing::scheduler_probe;

constexpr std::int64_t kStart = 3'000'000'000'000'000;  // ticks of the injected clock

std::shared_ptr<task_scheduling_params_base_ifc> due() {
  return std::make_shared<basic_single_run_sch_params>(unbiased_clock::time_point(unbiased_clock::duration(kStart)));
}

// Keeps every task submitted to it, in order, and lets a test wait for a number of them.
class collecting_processor final : public testing::quiet_processor {
 public:
  void Submit(std::shared_ptr<task_ifc> task, bool) override {
    std::lock_guard guard(lock_);
    submitted_.push_back(task.get());
    changed_.notify_all();
  }
  // Waits (at most 30 s) until `count` tasks arrived.
  void wait_for(std::size_t count) {
    std::unique_lock guard(lock_);
    changed_.wait_for(guard, std::chrono::seconds(30), [&] { return submitted_.size() >= count; });
  }
  // What was submitted, in address order.
  std::vector<const task_ifc*> submitted() {
    std::lock_guard guard(lock_);
    std::vector<const task_ifc*> sorted = submitted_;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<const task_ifc*> submitted_;
};

// Holds every caller that made a thread for the scheduler until `callers` have made one and each
// of those threads has begun its body: the callers then race to install their threads, and a
// thread that loses has begun, so it would run a pass if it were let.
class start_race {
 public:
  start_race(const task_scheduler& scheduler, int callers) {
    std::lock_guard guard(state().lock);
    state().target = &scheduler;
    state().callers = callers;
    state().created = state().began = 0;
    testing::set_scheduler_thread_hook(&hook);
  }
  ~start_race() { testing::set_scheduler_thread_hook(nullptr); }
  start_race(const start_race&) = delete;
  start_race& operator=(const start_race&) = delete;

  int created() {
    std::lock_guard guard(state().lock);
    return state().created;
  }

 private:
  struct shared {
    std::mutex lock;
    std::condition_variable changed;
    const task_scheduler* target = nullptr;
    int callers = 0;
    int created = 0;
    int began = 0;
  };
  static shared& state() {
    static shared instance;
    return instance;
  }
  static void hook(const task_scheduler* scheduler, testing::scheduler_thread_step step) {
    std::unique_lock guard(state().lock);
    if (scheduler != state().target) return;
    if (step == testing::scheduler_thread_step::began) {
      ++state().began;
      state().changed.notify_all();
      return;
    }
    ++state().created;
    state().changed.notify_all();
    state().changed.wait_for(guard, std::chrono::seconds(30),
                             [] { return state().created >= state().callers && state().began >= state().callers; });
  }
};

// The tasks as the processor sees them, in address order.
std::vector<const task_ifc*> ifcs_of(const std::vector<std::shared_ptr<basic_task>>& tasks) {
  std::vector<const task_ifc*> ifcs;
  for (const auto& task : tasks) ifcs.push_back(static_cast<const task_ifc*>(task.get()));
  std::sort(ifcs.begin(), ifcs.end());
  return ifcs;
}

// What became of one due task from each of several threads, all let go at once on a fresh
// scheduler.
struct round_result {
  std::vector<const task_ifc*> submitted;  // in address order, after the shutdown
  std::vector<const task_ifc*> expected;
  std::vector<std::uint32_t> pass_threads;
  std::uint32_t installed = 0;
  int threads_made = 0;  // by the callers that raced, with a start_race
};

round_result schedule_from_threads(int callers, int racing) {
  const auto scheduler = detail::create_task_scheduler();
  pass_tracker passes(*scheduler);
  std::optional<start_race> race;
  if (racing > 0) race.emplace(*scheduler, racing);
  const auto processor = std::make_shared<collecting_processor>();
  std::vector<std::shared_ptr<basic_task>> tasks;
  for (int i = 0; i < callers; ++i) tasks.push_back(make_task<void>("due", [] {}));
  std::latch go(callers);
  std::vector<std::thread> threads;
  for (int i = 0; i < callers; ++i)
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      scheduler->ScheduleTask(tasks[static_cast<std::size_t>(i)], processor, due(), 1);
    });
  for (auto& t : threads) t.join();
  processor->wait_for(tasks.size());
  round_result result;
  const auto installed = scheduler_probe(*scheduler).scheduler_thread();
  result.installed = installed ? installed->thread_id() : 0;
  scheduler->Shutdown();  // no pass runs any more
  result.submitted = processor->submitted();
  result.expected = ifcs_of(tasks);
  result.pass_threads = passes.threads();
  if (race) result.threads_made = race->created();
  return result;
}

// Both callers find no thread and make one; the thread that is not installed runs no pass.
TEST(TaskSchedulerStartConcurrency, TwoCallersStartingTheThreadAtOnceLeaveOnlyTheInstalledOneRunningPasses) {
  testing::scoped_unbiased_clock clock(kStart);
  const round_result result = schedule_from_threads(2, 2);
  EXPECT_EQ(result.threads_made, 2) << "both callers made a thread";
  EXPECT_NE(result.installed, 0u);
  EXPECT_EQ(result.pass_threads, std::vector<std::uint32_t>{result.installed}) << "passes ran on one thread";
  EXPECT_EQ(result.submitted, result.expected) << "each task submitted once";
}

TEST(TaskSchedulerStartConcurrency, ManyCallersStartingAFreshSchedulerFireEachDueEntryOnce) {
  testing::scoped_unbiased_clock clock(kStart);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    const round_result result = schedule_from_threads(8, 0);
    ASSERT_EQ(result.submitted, result.expected) << "each task submitted once";
    ASSERT_EQ(result.pass_threads, std::vector<std::uint32_t>{result.installed}) << "passes ran on one thread";
  }
}

}  // namespace task_scheduler_start_test
}  // namespace qel::tasklib
