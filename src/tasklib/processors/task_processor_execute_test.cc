// A queued task that was executed elsewhere while no worker was free, one of the library's own
// (a canceller executes it on its own thread) or of another kind: the worker that later takes it
// out of the queue leaves it alone.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "platform/processthreadsapi.h"
#include "tasklib/processors/task_processor.h"
#include "tasklib/tasks/task.h"
#include "tasklib/testing/pool_support.h"

namespace qel::tasklib {
namespace task_processor_execute_test {

using testing::gate;
using testing::make_task;

constexpr std::int64_t kLongWait = 30'000'000;

std::shared_ptr<task_ifc> as_task(const std::shared_ptr<basic_task>& task) {
  return std::shared_ptr<task_ifc>(task, static_cast<task_ifc*>(task.get()));
}

// A task whose execute can be held between marking the task executed and taking it out of its
// processor's queue (execute asks for the processor in between): the worker then finds it in
// the queue, executed already.
class held_in_execute final : public detail::task_with_value<void> {
 public:
  explicit held_in_execute(std::string name)
      : task_with_value<void>(std::move(name), root::get_module_handle_from_address(nullptr)) {}

  // The next look-up of the processor opens `marked` and waits until `go_on` is opened.
  void hold_next_lookup() { hold_.store(true); }
  std::shared_ptr<task_processor_ifc> get_processor() override {
    if (hold_.exchange(false)) {
      marked.open();
      go_on.wait();
    }
    return basic_task::get_processor();
  }

  gate marked, go_on;
  std::atomic<int> runs{0};
  std::atomic<platform::DWORD> ran_on{0};

 protected:
  void run_body() override {
    runs.fetch_add(1);
    ran_on.store(platform::GetCurrentThreadId());
    mark_value_stored();
  }

 private:
  std::atomic<bool> hold_{false};
};

// A processor of one worker, busy with a blocker until `hold` is opened; "after", submitted
// behind the task under test, tells when the worker has gone past that task.
struct busy_processor {
  explicit busy_processor(const char* name)
      : processor(std::make_shared<constructible_task_processor>(
            std::make_shared<testing::quick_policy>(testing::numbers(1, 1)), name)) {
    processor->Submit(as_task(blocker), false);
  }
  ~busy_processor() { hold.open(); }
  void submit_after() { processor->Submit(as_task(after), false); }

  gate held, hold, after_ran;
  const std::shared_ptr<basic_task> blocker = make_task<void>("blocker", [this] {
    held.open();
    hold.wait();
  });
  const std::shared_ptr<basic_task> after = make_task<void>("after", [this] { after_ran.open(); });
  const std::shared_ptr<constructible_task_processor> processor;
};

TEST(TaskProcessorExecuteConcurrency, ATaskExecutedElsewhereIsNotRunByTheWorkerThatTakesItOut) {
  busy_processor busy("qel-executed-elsewhere");
  ASSERT_TRUE(busy.held.wait()) << "the one worker is busy";
  const auto executed = std::make_shared<held_in_execute>("executed elsewhere");
  busy.processor->Submit(as_task(executed), false);
  busy.submit_after();

  executed->hold_next_lookup();
  std::atomic<platform::DWORD> canceller_id{0};
  std::thread canceller([&] {
    canceller_id = platform::GetCurrentThreadId();
    executed->cancel();  // cancel and run: execute marks it, then (held) takes it out and runs it
  });
  ASSERT_TRUE(executed->marked.wait());
  busy.hold.open();  // the worker takes the marked task out of the queue, then "after"
  ASSERT_TRUE(busy.after_ran.wait());
  ASSERT_TRUE(busy.after->get_ended_state()->wait(kLongWait));
  EXPECT_EQ(executed->runs.load(), 0) << "the worker left it alone";
  const wrappers::basic_shared_handle holder = executed->get_ended_state()->get_thread_handle();
  EXPECT_FALSE(holder && *holder) << "no worker holds it: its ended state still names no thread";
  EXPECT_FALSE(executed->get_ended_state()->is_ended());

  executed->go_on.open();
  canceller.join();
  EXPECT_EQ(executed->runs.load(), 1);
  EXPECT_EQ(executed->ran_on.load(), canceller_id.load()) << "run by the canceller that executed it";
  EXPECT_TRUE(executed->get_ended_state()->is_ended());
}

// A task of another kind than the library's own: every call goes to a task of the library that
// it wraps, but the processor sees no basic_task and asks it through the interface alone. Its
// runs are counted here.
class foreign_task final : public mi::Exportable<task_ifc> {
 public:
  explicit foreign_task(std::shared_ptr<basic_task> inner) : inner_(std::move(inner)) {}

  std::string get_name() override { return inner_->get_name(); }
  void set_name(std::string name) override { inner_->set_name(std::move(name)); }
  platform::HMODULE get_module() override { return inner_->get_module(); }
  std::shared_ptr<task_container_low_level_ifc> get_task_container() override { return inner_->get_task_container(); }
  void run(bool signal_end) override {
    runs.fetch_add(1);
    inner_->run(signal_end);
  }
  void attach_processor(std::shared_ptr<task_processor_ifc> processor) override {
    inner_->attach_processor(std::move(processor));
  }
  std::shared_ptr<task_processor_ifc> get_processor() override { return inner_->get_processor(); }
  std::shared_ptr<task_processor_ifc> detach_processor() override { return inner_->detach_processor(); }
  std::shared_ptr<ended_state_ifc> get_ended_state() override { return inner_->get_ended_state(); }
  bool try_mark_executed() override { return inner_->try_mark_executed(); }
  void set_task_queue(task_queue_ifc* queue) override { inner_->set_task_queue(queue); }
  void add_timing(const run_sample& start, const run_sample& end) override { inner_->add_timing(start, end); }
  void set_timing(const run_statistics& statistics) override { inner_->set_timing(statistics); }
  run_statistics get_timing() override { return inner_->get_timing(); }

  std::atomic<int> runs{0};

 private:
  std::shared_ptr<basic_task> inner_;
};

TEST(TaskProcessorExecuteConcurrency, ATaskOfAnotherKindRunElsewhereIsNotRunByTheWorkerThatTakesItOut) {
  busy_processor busy("qel-foreign-elsewhere");
  ASSERT_TRUE(busy.held.wait()) << "the one worker is busy";
  std::atomic<int> body_runs{0};
  const auto foreign = std::make_shared<foreign_task>(make_task<void>("foreign", [&] { body_runs.fetch_add(1); }));
  busy.processor->Submit(foreign, false);
  busy.submit_after();

  ASSERT_TRUE(foreign->try_mark_executed()) << "run elsewhere: the first to mark it";
  busy.hold.open();  // the worker takes the marked task out of the queue, then "after"
  ASSERT_TRUE(busy.after_ran.wait());
  ASSERT_TRUE(busy.after->get_ended_state()->wait(kLongWait));
  EXPECT_EQ(foreign->runs.load(), 0) << "the worker handed it out again";
  EXPECT_EQ(body_runs.load(), 0);
  const wrappers::basic_shared_handle holder = foreign->get_ended_state()->get_thread_handle();
  EXPECT_FALSE(holder && *holder) << "no worker holds it: its ended state still names no thread";
}

}  // namespace task_processor_execute_test
}  // namespace qel::tasklib
