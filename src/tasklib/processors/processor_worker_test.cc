// What a worker keeps between its tasks: the description it shows, the priority it runs at, and
// no sample of its thread's times for runs that nobody measures.
#include "tasklib/processors/processor_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "log/testing/log_capture.h"
#include "platform/heapapi.h"
#include "platform/processthreadsapi.h"
#include "platform/synchapi.h"
#include "root/modules.h"
#include "tasklib/tasks/task.h"
#include "tasklib/testing/pool_support.h"
#include "tasklib/testing/run_samples.h"

namespace qel::tasklib {
namespace processor_worker_test {

using testing::gate;
using testing::make_task;

constexpr std::int64_t kSecond = 1'000'000;

// One worker, kept, that sleeps without time limit when idle and tells each time it asks how
// long to sleep: by then it shows its own description again.
class idle_telling_policy final : public detail::thread_policy_base {
 public:
  idle_telling_policy() : thread_policy_base(testing::numbers(1, 1)) {}
  ~idle_telling_policy() override { platform::CloseHandle(idle_); }
  std::int64_t idle_wait_timeout(std::int64_t) override {
    platform::SetEvent(idle_);
    return no_timeout;
  }
  // Forgets the idle times so far; then waits for the next one.
  void arm() { platform::ResetEvent(idle_); }
  bool wait_idle() const { return platform::WaitForSingleObject(idle_, 30'000) == platform::WAIT_OBJECT_0; }

 private:
  platform::HANDLE idle_ = platform::CreateEventW(nullptr, platform::TRUE, platform::FALSE, nullptr);
};

struct pool {
  explicit pool(const std::string& name) : processor(std::make_shared<constructible_task_processor>(policy, name)) {}
  ~pool() {
    processor->CancelAll();
    processor->WaitForThreads(no_timeout);
  }
  template <typename F>
  std::shared_ptr<basic_task> submit(const std::string& name, F body) {
    auto made = make_task<void>(name, std::move(body));
    processor->Submit(std::shared_ptr<task_ifc>(made, static_cast<task_ifc*>(made.get())), false);
    return made;
  }
  // A first task that holds the worker until `go` opens, so that the tasks submitted meanwhile run
  // one after the other; the worker's handle, taken while it holds the task.
  template <typename F>
  wrappers::basic_shared_handle hold(const std::string& name, F body) {
    first = submit(name, [this, body] {
      started.open();
      go.wait();
      body();
    });
    EXPECT_TRUE(started.wait());
    return first->get_ended_state()->get_thread_handle();
  }
  const std::shared_ptr<idle_telling_policy> policy = std::make_shared<idle_telling_policy>();
  const std::shared_ptr<task_processor> processor;
  std::shared_ptr<basic_task> first;
  gate started, go;
};

std::wstring description_of(platform::HANDLE thread) {
  platform::LPWSTR text = nullptr;
  std::wstring copy;
  if (platform::GetThreadDescription(thread, &text) == platform::S_OK && text != nullptr) copy = text;
  platform::LocalFree(text);
  return copy;
}

// What a task sees of its thread.
struct seen {
  std::wstring description;
  platform::DWORD descriptions = 0;  // the layer's count of descriptions set
  int priority = 0;
  platform::DWORD priorities = 0;
};

seen look() {
  return {description_of(platform::GetCurrentThread()), platform::GetThreadDescriptionChanges(),
          platform::GetThreadPriority(platform::GetCurrentThread()), platform::GetThreadPriorityChanges()};
}

TEST(ProcessorWorkerConcurrency, TasksOfOneNameKeepTheDescriptionAndAnIdleWorkerShowsItsOwn) {
  pool p("qel-described");
  seen first, second, third, other;
  const auto worker = p.hold("same", [&] { first = look(); });
  p.submit("same", [&] { second = look(); });
  const auto last = p.submit("same", [&] { third = look(); });
  p.go.open();
  ASSERT_TRUE(last->wait(30 * kSecond));
  EXPECT_EQ(first.description, L"qel-described - same");
  EXPECT_EQ(second.description, L"qel-described - same");
  EXPECT_EQ(third.description, L"qel-described - same");
  EXPECT_EQ(second.descriptions, first.descriptions) << "not set again for a task of the same name";
  EXPECT_EQ(third.descriptions, first.descriptions);
  ASSERT_TRUE(p.policy->wait_idle());
  EXPECT_EQ(description_of(worker->get()), L"qel-described") << "its own while it is idle";
  ASSERT_TRUE(p.submit("other", [&] { other = look(); })->wait(30 * kSecond));
  EXPECT_EQ(other.description, L"qel-described - other");
}

TEST(ProcessorWorkerConcurrency, ADescriptionTheBodySetsIsUndoneAfterTheTask) {
  pool p("qel-described");
  seen after;
  const auto worker =
      p.hold("same", [] { platform::SetThreadDescription(platform::GetCurrentThread(), L"set by the body"); });
  const auto next = p.submit("same", [&] { after = look(); });
  p.policy->arm();
  p.go.open();
  ASSERT_TRUE(next->wait(30 * kSecond));
  EXPECT_EQ(after.description, L"qel-described - same");
  ASSERT_TRUE(p.policy->wait_idle());
  EXPECT_EQ(description_of(worker->get()), L"qel-described");
}

TEST(ProcessorWorkerConcurrency, ADescriptionGivenThroughTheHandleIsTheWorkersOwnFromThenOn) {
  pool p("qel-described");
  const auto worker = p.hold("same", [] {});
  p.policy->arm();
  p.go.open();
  ASSERT_TRUE(p.first->wait(30 * kSecond));
  ASSERT_TRUE(p.policy->wait_idle());
  ASSERT_EQ(platform::SetThreadDescription(worker->get(), L"given"), platform::S_OK);
  seen next;
  p.policy->arm();
  ASSERT_TRUE(p.submit("same", [&] { next = look(); })->wait(30 * kSecond));
  EXPECT_EQ(next.description, L"given - same") << "a run begins with the description the thread has";
  ASSERT_TRUE(p.policy->wait_idle());
  EXPECT_EQ(description_of(worker->get()), L"given");
}

// The standard numbers: tasks run at normal priority, and normal is set after each.
TEST(ProcessorWorkerConcurrency, ThePriorityIsSetAgainOnlyWhenSomeoneChangedIt) {
  pool p("qel-prioritised");
  seen first, second, after_change;
  p.hold("plain", [&] { first = look(); });
  p.submit("plain", [&] { second = look(); });
  p.submit("lowering",
           [] { platform::SetThreadPriority(platform::GetCurrentThread(), platform::THREAD_PRIORITY_BELOW_NORMAL); });
  const auto last = p.submit("plain", [&] { after_change = look(); });
  p.go.open();
  ASSERT_TRUE(last->wait(30 * kSecond));
  EXPECT_EQ(first.priority, platform::THREAD_PRIORITY_NORMAL);
  EXPECT_EQ(second.priorities, first.priorities) << "no priority set between two tasks";
  EXPECT_EQ(after_change.priority, platform::THREAD_PRIORITY_NORMAL) << "set back after the task that lowered it";
}

// The worker's sleeper is woken for a cancelled task while its body sleeps or waits, not before.
TEST(ProcessorWorkerConcurrency, CancellingATaskEndsItsCancellableSleepAndWaitAtOnce) {
  pool p("qel-sleeping");
  for (const bool waits : {false, true}) {
    SCOPED_TRACE(waits ? "wait_for_handles" : "CancellableSleep");
    gate asleep;
    const gate never;
    bool cancelled = false;
    const auto sleeper = p.submit("sleeping", [&] {
      asleep.open();
      try {
        if (waits) {
          const platform::HANDLE handle = never.handle();
          wait_for_handles(no_timeout, {&handle, 1});
        } else {
          CancellableSleep(no_timeout);
        }
      } catch (const canceled_exception&) {
        cancelled = true;
        throw;
      }
    });
    ASSERT_TRUE(asleep.wait());
    sleeper->cancel();
    ASSERT_TRUE(sleeper->wait(30 * kSecond)) << "the sleep ended";
    EXPECT_TRUE(cancelled);
  }
}

void burn_cpu(std::chrono::milliseconds spell) {
  const auto until = std::chrono::steady_clock::now() + spell;
  while (std::chrono::steady_clock::now() < until) {
  }
}

TEST(ProcessorWorkerConcurrency, OnlyMeasuredRunsSampleTheThreadsTimes) {
  pool p("qel-measured");
  const std::uint64_t before = testing::run_samples_taken();
  p.hold("plain", [] {});
  const auto plain = p.submit("plain", [] { burn_cpu(std::chrono::milliseconds(20)); });
  p.go.open();
  ASSERT_TRUE(plain->wait(30 * kSecond));
  EXPECT_EQ(testing::run_samples_taken(), before) << "no system call for a run nobody measures";
  const run_statistics counted = plain->get_timing();
  EXPECT_EQ(counted.run_count, 1u);
  EXPECT_EQ(counted.wall_time, 0);
  EXPECT_EQ(counted.kernel_time + counted.user_time, 0u);

  auto measured = make_task<void>("measured", [] { burn_cpu(std::chrono::milliseconds(20)); });
  measured->measure_run_times(true);
  p.processor->Submit(std::shared_ptr<task_ifc>(measured, static_cast<task_ifc*>(measured.get())), false);
  ASSERT_TRUE(measured->wait(30 * kSecond));
  EXPECT_EQ(testing::run_samples_taken(), before + 2) << "one sample at each end of the body";
  const run_statistics timed = measured->get_timing();
  EXPECT_EQ(timed.run_count, 1u);
  EXPECT_GE(timed.wall_time, 20'000'000) << "nanoseconds of the steady clock";
  EXPECT_GT(timed.kernel_time + timed.user_time, 0u);
}

// A worker runs the library's own tasks through a run of their own (on the worker's reference):
// that run names an unnamed task as any run does, before its body and the report of its failure.
TEST(ProcessorWorkerConcurrency, AnUnnamedTaskThatAWorkerRunsIsNamedAndReportedByItsCleanedTypeName) {
  pool p("qel-unnamed");
  log::test::log_capture capture;
  const auto made = p.submit("", [] { throw std::runtime_error("nameless"); });
  ASSERT_TRUE(made->wait(30 * kSecond));
  const std::string name = made->get_name();
  EXPECT_EQ(name.rfind("qel.tasklib.detail.task_with_proc<void, ", 0), 0u) << name;
  EXPECT_TRUE(capture.contains("info", "task " + name + ": failed.")) << name;
}

// A task whose end takes its run's reference over. A worker lends its own reference to the run,
// so it has none left to drop then: the end is told all the same, and the task lives on with the
// one who took it.
class taking_task final : public detail::task_with_value<void> {
 public:
  taking_task() : task_with_value<void>("taking", root::get_module_handle_from_address(nullptr)) {}
  std::shared_ptr<runnable> taken;  // written by the run's end, read once the end is told

 protected:
  void run_body() override { mark_value_stored(); }
  void after_run(std::shared_ptr<runnable>& self) override {
    basic_task::after_run(self);
    taken = std::move(self);
  }
};

TEST(ProcessorWorkerConcurrency, ATaskWhoseEndTakesItsRunsReferenceIsEndedAndLivesOnWithTheTaker) {
  pool p("qel-taken");
  auto made = detail::make_task_object<taking_task>();
  p.processor->Submit(std::shared_ptr<task_ifc>(made, static_cast<task_ifc*>(made.get())), false);
  ASSERT_TRUE(made->wait(30 * kSecond));
  EXPECT_EQ(made->taken.get(), static_cast<runnable*>(made.get()));
  EXPECT_EQ(made.use_count(), 2) << "the test's and the taker's: the worker keeps none";
  const auto next = p.submit("next", [] {});
  EXPECT_TRUE(next->wait(30 * kSecond)) << "the worker goes on";
  const std::weak_ptr<taking_task> watch = made;
  made->taken.reset();
  made.reset();
  EXPECT_TRUE(watch.expired());
}

}  // namespace processor_worker_test
}  // namespace qel::tasklib
