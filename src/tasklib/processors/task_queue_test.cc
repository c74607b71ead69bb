/*
 * These tests check push order, the room event, the answer of push and the survival of a failing
 * task. Most of them drain the queue on the test's own thread, which makes the runner's
 * registration and departure predictable. The last one submits a runner task to a real processor
 * and waits for it to end.
 */
#include "tasklib/processors/task_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/testing/log_capture.h"
#include "platform/synchapi.h"
#include "tasklib/processors/task_processor.h"
#include "tasklib/tasks/task_container.h"
#include "tasklib/testing/pool_support.h"
#include "tasklib/testing/recording_processor.h"

namespace qel::tasklib {
namespace task_queue_test {

using testing::make_task;

// Shares ownership with the given task but points at its task_ifc base, the type the queue stores.
std::shared_ptr<task_ifc> queued_task(const std::shared_ptr<basic_task>& task) {
  return std::shared_ptr<task_ifc>(task, static_cast<task_ifc*>(task.get()));
}

TEST(TaskQueue, RunsTasksStrictlyInPushOrder) {
  const auto queue = std::make_shared<task_queue>(1);
  const auto processor = std::make_shared<testing::recording_processor>();
  testing::order_recorder order;
  std::vector<std::string> expected;
  for (int i = 0; i < 20; ++i) {
    expected.push_back(std::to_string(i));
    EXPECT_TRUE(
        queue->push(queued_task(make_task<void>(expected.back(), [&order, i] { order.add(std::to_string(i)); }))))
        << "no runner drains the queue yet";
  }
  queue->run_all_stored_tasks(processor);
  EXPECT_EQ(order.names(), expected);
  EXPECT_EQ(queue->pop_next(), nullptr);
}

TEST(TaskQueue, RoomEventResetAbove1024AndSetAgainAt1024) {
  const auto queue = std::make_shared<task_queue>(1);
  // The last of these pushes leaves exactly 1024 tasks, which is not above the limit, so the event
  // keeps its initial set state.
  for (int i = 0; i < 1024; ++i) queue->push(queued_task(make_task<void>("filler", [] {})));
  // A zero time-out reads the state without blocking, and a wait does not clear a manual-reset
  // event, so the check can be repeated.
  EXPECT_EQ(platform::WaitForSingleObject(queue->room_event(), 0), platform::WAIT_OBJECT_0);
  // This push finds 1024 tasks and so does not wait; it leaves 1025 and resets the event.
  queue->push(queued_task(make_task<void>("1025th", [] {})));
  EXPECT_EQ(platform::WaitForSingleObject(queue->room_event(), 0), platform::WAIT_TIMEOUT);
  EXPECT_NE(queue->pop_next(), nullptr);
  EXPECT_EQ(platform::WaitForSingleObject(queue->room_event(), 0), platform::WAIT_OBJECT_0);
}

TEST(TaskQueue, RunnerThatFindsTheQueueEmptyLeavesAndTheNextPushAnswersTrue) {
  const auto queue = std::make_shared<task_queue>(1);
  const auto processor = std::make_shared<testing::recording_processor>();
  std::vector<bool> answers;
  EXPECT_TRUE(queue->push(queued_task(make_task<void>("first", [&] {
    // Runs inside the drain, when the one allowed runner is registered: 1 < 1 is false. The same
    // drain then picks up the new task, so no second runner is needed.
    answers.push_back(queue->push(queued_task(make_task<void>("pushed while draining", [] {}))));
  }))));
  queue->run_all_stored_tasks(processor);
  EXPECT_EQ(answers, std::vector<bool>{false}) << "the runner was draining";
  // The drain ended with a pop that found nothing and removed this thread from the runners, so 0 <
  // 1 holds again.
  EXPECT_TRUE(queue->push(queued_task(make_task<void>("after", [] {}))));
  // A runner that finds no task does not register.
  const auto empty = std::make_shared<task_queue>(1);
  empty->run_all_stored_tasks(processor);
  // Had the empty run registered its thread, no pop would have removed it and this push would
  // answer false.
  EXPECT_TRUE(empty->push(queued_task(make_task<void>("later", [] {}))));
}

TEST(TaskQueue, ExceptionOfOneTaskIsLoggedAndTheNextRuns) {
  log::test::log_capture capture;
  const auto queue = std::make_shared<task_queue>(1);
  const auto processor = std::make_shared<testing::recording_processor>();
  const auto other = std::make_shared<testing::recording_processor>();
  const auto foreign = make_task<void>("foreign", [] {});
  foreign->attach_processor(other);  // Execute on the queue's processor throws
  bool next_ran = false;
  // The failing task goes first, so that the second one runs only if the drain continues after the
  // exception.
  queue->push(queued_task(foreign));
  queue->push(queued_task(make_task<void>("next", [&] { next_ran = true; })));
  queue->run_all_stored_tasks(processor);
  EXPECT_TRUE(next_ran);
  bool logged = false;
  // Level, module and text must all match in one record, so unrelated captured records cannot
  // satisfy the check.
  for (const auto& record : capture.records())
    if (record.level == "warning" && record.module == "tasks" &&
        record.message.find("qel::tasklib::task_queue::run_all_stored_tasks - unexpected exception.") !=
            std::string::npos)
      logged = true;
  EXPECT_TRUE(logged);
}

TEST(TaskQueueConcurrency, RunnerTaskDrainsTheQueueOnAProcessor) {
  const auto processor = std::make_shared<constructible_task_processor>(
      std::make_shared<detail::std_priority_thread_policy>(), "qel-queue");
  const auto container = std::make_shared<task_container>();
  const auto queue = std::make_shared<task_queue>(1);
  testing::order_recorder order;
  std::vector<std::string> expected;
  for (int i = 0; i < 10; ++i) {
    expected.push_back(std::to_string(i));
    queue->push(queued_task(make_task<void>(expected.back(), [&order, i] { order.add(std::to_string(i)); })));
  }
  // All ten tasks are queued before the single runner is submitted, so one drain has to run them
  // all in order.
  const task<void> runner = submit_run_queue_tasks(container, processor, queue, false);
  EXPECT_EQ(runner->get_name(), "@task queue");
  EXPECT_EQ(runner->get_task_container(), container->get_low_level_container());
  // The recorded names are filled on the processor's side, so they are compared only after the
  // runner has ended.
  ASSERT_TRUE(runner.wait(30'000'000));
  EXPECT_EQ(order.names(), expected);
}

}  // namespace task_queue_test
}  // namespace qel::tasklib
