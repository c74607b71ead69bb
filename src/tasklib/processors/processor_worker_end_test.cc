// How a worker of a task processor ends the tasks it runs: a task that nobody asks about gets no
// ended state; one that somebody asks about before, during or after the worker's end gets a state
// that knows the worker while it holds the task and is signalled only once the worker has dropped
// it. The worker's end steps are held at certain moments through the test hook.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/processthreadsapi.h"
#include "tasklib/processors/task_processor.h"
#include "tasklib/tasks/task.h"
#include "tasklib/testing/make_task.h"
#include "tasklib/testing/pool_support.h"
#include "tasklib/testing/worker_end_hook.h"
#include "tasklib/threads/thread.h"
#include "tasklib/threads/thread_policy.h"

namespace qel::tasklib {
namespace worker_end_test {

using testing::gate;
using testing::make_task;
using testing::worker_end_step;

constexpr std::int64_t kSecond = 1'000'000;

std::shared_ptr<task_processor> one_worker(const std::string& name) {
  return std::make_shared<constructible_task_processor>(std::make_shared<testing::quick_policy>(testing::numbers(1, 1)),
                                                        name);
}

std::shared_ptr<task_ifc> as_task(const std::shared_ptr<basic_task>& task) {
  return std::shared_ptr<task_ifc>(task, static_cast<task_ifc*>(task.get()));
}

platform::HANDLE handle_of(const wrappers::basic_shared_handle& holder) { return holder ? holder->get() : nullptr; }

// The OS handle of the library thread `id` while it is registered.
platform::HANDLE thread_handle_of(std::uint32_t id) {
  const std::shared_ptr<thread> found = thread::find(id);
  return found ? handle_of(found->thread_handle()) : nullptr;
}

// Holds one worker (the one whose id it is told) at the chosen steps of its next task's end until
// the test lets it go on. Installed for the life of the object; a worker let go may still be on
// its way out of the hook when the object goes, so the hook holds what it waits on.
class end_steps {
 public:
  explicit end_steps(std::vector<worker_end_step> held) : points_(std::make_shared<hold_points>(std::move(held))) {
    {
      std::lock_guard guard(current_lock_);
      current_ = points_;
    }
    testing::set_worker_end_hook(&hook);
  }
  ~end_steps() {
    testing::set_worker_end_hook(nullptr);
    {
      std::lock_guard guard(current_lock_);
      current_.reset();
    }
    release(worker_end_step::before_drop);
    release(worker_end_step::told);
  }
  end_steps(const end_steps&) = delete;
  end_steps& operator=(const end_steps&) = delete;

  // Called from the task's body: the worker that runs it is the one held.
  void watch_calling_thread() { points_->worker.store(platform::GetCurrentThreadId()); }
  bool reached(worker_end_step step) { return points_->at(step).reached.wait(); }
  void release(worker_end_step step) { points_->at(step).go_on.open(); }

 private:
  struct hold_point {
    gate reached, go_on;
  };
  struct hold_points {
    explicit hold_points(std::vector<worker_end_step> steps) : held(std::move(steps)) {}
    hold_point& at(worker_end_step step) { return step == worker_end_step::before_drop ? before_drop : told; }
    const std::vector<worker_end_step> held;
    std::atomic<std::uint32_t> worker{0};
    hold_point before_drop, told;
  };
  static void hook(worker_end_step step) {
    std::shared_ptr<hold_points> points;
    {
      std::lock_guard guard(current_lock_);
      points = current_;
    }
    if (!points || platform::GetCurrentThreadId() != points->worker.load()) return;
    bool held = false;
    for (const worker_end_step h : points->held) held = held || h == step;
    if (!held) return;
    points->at(step).reached.open();
    points->at(step).go_on.wait();
  }

  static inline std::mutex current_lock_;
  static inline std::shared_ptr<hold_points> current_;  // guarded by current_lock_
  const std::shared_ptr<hold_points> points_;
};

// A task whose function holds `token`: the token goes when the task goes.
struct tracked {
  std::shared_ptr<basic_task> task;
  std::weak_ptr<int> token;
};
template <typename F>
tracked submit_tracked(task_processor& processor, const std::string& name, F body) {
  auto token = std::make_shared<int>(0);
  tracked made;
  made.token = token;
  made.task = make_task<void>(name, [body = std::move(body), token = std::move(token)]() mutable { body(); });
  processor.Submit(as_task(made.task), false);
  return made;
}

TEST(WorkerEndConcurrency, ATaskNobodyAskedAboutHasNoEndedStateAndOneAskedAfterTheEndAnswersEndedAtOnce) {
  const auto processor = one_worker("qel-end-after");
  end_steps steps({worker_end_step::told});
  tracked ran = submit_tracked(*processor, "unasked", [&steps] { steps.watch_calling_thread(); });
  ASSERT_TRUE(steps.reached(worker_end_step::told));
  EXPECT_FALSE(ran.task->has_ended_state()) << "nobody asked: no state was made, none handed over";
  const std::shared_ptr<ended_state_ifc> ended = ran.task->get_ended_state();
  EXPECT_TRUE(ended->wait(0)) << "the worker has marked the end";
  EXPECT_TRUE(ended->is_ended());
  EXPECT_EQ(handle_of(ended->get_thread_handle()), nullptr) << "no thread holds an ended task";
  EXPECT_EQ(ran.task->get_ended_state(), ended) << "made once";
  steps.release(worker_end_step::told);
  processor->CancelAll();
}

// Asked while the body runs: the state knows the worker and is signalled after the worker has
// dropped the task, whose last reference it held (the worker is held once it has told the end,
// so that a state signalled before the drop would show the task still there).
TEST(WorkerEndConcurrency, AStateAskedWhileTheBodyRunsKnowsTheWorkerAndIsSignalledAfterTheDrop) {
  const auto processor = one_worker("qel-end-during");
  end_steps steps({worker_end_step::told});
  gate running, finish;
  std::atomic<std::uint32_t> worker_id{0};
  tracked ran = submit_tracked(*processor, "asked while running", [&] {
    worker_id.store(platform::GetCurrentThreadId());
    steps.watch_calling_thread();
    running.open();
    finish.wait();
  });
  ASSERT_TRUE(running.wait());
  const std::shared_ptr<ended_state_ifc> ended = ran.task->get_ended_state();
  EXPECT_FALSE(ended->is_ended());
  EXPECT_EQ(handle_of(ended->get_thread_handle()), thread_handle_of(worker_id.load()))
      << "the state made while a worker holds the task follows that worker";
  EXPECT_FALSE(ended->wait(0));
  ran.task.reset();
  finish.open();
  ASSERT_TRUE(ended->wait(30 * kSecond));
  EXPECT_TRUE(ran.token.expired()) << "the waiter wakes after the worker dropped the task";
  steps.release(worker_end_step::told);
  processor->CancelAll();
}

// Asked when the run is over but the worker still holds the task: not ended yet, and signalled
// once the worker has dropped it.
TEST(WorkerEndConcurrency, AStateAskedJustBeforeTheWorkersEndIsSignalledAfterTheDrop) {
  const auto processor = one_worker("qel-end-before");
  end_steps steps({worker_end_step::before_drop, worker_end_step::told});
  std::atomic<std::uint32_t> worker_id{0};
  tracked ran = submit_tracked(*processor, "asked before the drop", [&] {
    worker_id.store(platform::GetCurrentThreadId());
    steps.watch_calling_thread();
  });
  ASSERT_TRUE(steps.reached(worker_end_step::before_drop));
  const std::shared_ptr<ended_state_ifc> ended = ran.task->get_ended_state();
  EXPECT_FALSE(ended->is_ended()) << "the worker still holds the task";
  EXPECT_EQ(handle_of(ended->get_thread_handle()), thread_handle_of(worker_id.load()));
  ran.task.reset();
  EXPECT_FALSE(ran.token.expired()) << "the worker's reference is the last";
  steps.release(worker_end_step::before_drop);
  ASSERT_TRUE(ended->wait(30 * kSecond));
  EXPECT_TRUE(ran.token.expired()) << "the waiter wakes after the worker dropped the task";
  steps.release(worker_end_step::told);
  processor->CancelAll();
}

// Cancelling a task that a worker of the low-priority processor runs (below normal) lifts the
// worker to normal: the state made by the cancel knows the worker.
TEST(WorkerEndConcurrency, CancellingARunningTaskLiftsItsLoweredWorkerToNormal) {
  const auto processor = std::make_shared<constructible_task_processor>(
      std::make_shared<detail::low_priority_thread_policy>(), "qel-lift");
  gate running, cancelled;
  int before = -99, after = -99;
  const auto task = make_task<void>("lowered", [&] {
    before = platform::GetThreadPriority(platform::GetCurrentThread());
    running.open();
    cancelled.wait();
    after = platform::GetThreadPriority(platform::GetCurrentThread());
  });
  processor->Submit(as_task(task), false);
  ASSERT_TRUE(running.wait());
  EXPECT_FALSE(task->cancel());
  cancelled.open();
  ASSERT_TRUE(task->wait(30 * kSecond));
  EXPECT_EQ(before, platform::THREAD_PRIORITY_BELOW_NORMAL);
  EXPECT_EQ(after, platform::THREAD_PRIORITY_NORMAL);
  processor->CancelAll();
}

// A task whose run fails before its body (the exception leaves run and ends the worker's thread):
// its end is still told, to a state made while the worker held it and to one asked for after the
// worker's thread is gone.
class failing_start final : public detail::task_with_value<void> {
 public:
  failing_start(gate& started, gate& fail)
      : task_with_value<void>("failing start", root::get_module_handle_from_address(nullptr)),
        started_(started),
        fail_(fail) {}
  std::atomic<std::uint32_t> worker{0};

 protected:
  void before_run() override {
    worker.store(platform::GetCurrentThreadId());
    started_.open();
    fail_.wait();
    throw std::runtime_error("the run fails before its body");
  }
  void run_body() override {}

 private:
  gate& started_;
  gate& fail_;
};

TEST(WorkerEndConcurrency, ATaskWhoseRunEndsItsWorkerEndsForItsWaiters) {
  const auto processor = one_worker("qel-end-dies");
  for (const bool asked_before : {true, false}) {
    SCOPED_TRACE(asked_before ? "asked while the worker holds it" : "asked after the worker ended");
    gate started, fail;
    const auto task = detail::make_task_object<failing_start>(started, fail);
    processor->Submit(as_task(task), false);
    ASSERT_TRUE(started.wait());
    const std::shared_ptr<thread> worker = thread::find(task->worker.load());
    ASSERT_TRUE(worker);
    std::shared_ptr<ended_state_ifc> ended;
    if (asked_before) {
      ended = task->get_ended_state();
      EXPECT_EQ(handle_of(ended->get_thread_handle()), handle_of(worker->thread_handle()));
    }
    fail.open();
    ASSERT_TRUE(worker->ended_state()->wait(30 * kSecond)) << "the worker's thread ends";
    if (!asked_before) ended = task->get_ended_state();
    EXPECT_TRUE(ended->wait(asked_before ? 30 * kSecond : 0));
    EXPECT_TRUE(task->is_ended());
  }
  processor->CancelAll();
}

// Tasks asked about at whatever moment of their end the asking thread meets: each ends.
TEST(WorkerEndConcurrency, TasksAskedAboutAtAnyMomentOfTheirEndAllEnd) {
  const auto processor = one_worker("qel-end-any");
  constexpr int kTasks = 2000;
  std::vector<std::shared_ptr<basic_task>> tasks;
  tasks.reserve(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    tasks.push_back(make_task<void>("any", [] {}));
    processor->Submit(as_task(tasks.back()), false);
    if (i % 2 == 1) tasks[i - 1]->get_ended_state();  // queued, running or ended by now
  }
  for (const auto& task : tasks) ASSERT_TRUE(task->wait(30 * kSecond));
  processor->CancelAll();
}

}  // namespace worker_end_test
}  // namespace qel::tasklib
