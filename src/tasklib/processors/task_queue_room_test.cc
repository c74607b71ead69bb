// A queue holding more than 1024 tasks makes a pusher wait for room; a cancellation of the
// pushing thread's work ends that wait, and the task is not queued.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "tasklib/processors/task_queue.h"
#include "tasklib/testing/pool_support.h"
#include "tasklib/threads/thread.h"

namespace qel::tasklib {
namespace task_queue_room_test {

using testing::gate;
using testing::make_task;

std::shared_ptr<task_ifc> queued_task(const std::shared_ptr<basic_task>& task) {
  return std::shared_ptr<task_ifc>(task, static_cast<task_ifc*>(task.get()));
}

// The names of the queued tasks, oldest first; the queue is left empty.
std::vector<std::string> drain(task_queue& queue) {
  std::vector<std::string> names;
  while (const std::shared_ptr<task_ifc> task = queue.pop_next()) names.push_back(task->get_name());
  return names;
}

constexpr const char* kPushed = "pushed";
constexpr const char* kCancelled = "cancelled";

// A thread whose work is cancelled pushes one task: with 1024 queued the push does not wait
// and goes through; with 1025 it waits for room, which the cancellation cuts short. The cancel
// comes once the thread runs, before or during the push: either way it ends the wait.
TEST(TaskQueueRoomConcurrency, APusherWaitsForRoomAboveTheLimitAndItsCancellationEndsTheWait) {
  const struct {
    std::size_t queued;
    const char* outcome;
  } rows[] = {
      {1024, kPushed},
      {1025, kCancelled},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.queued);
    task_queue queue(1);
    for (std::size_t i = 0; i < row.queued; ++i) queue.push(queued_task(make_task<void>("filler", [] {})));
    gate began, cancelled;
    std::atomic<const char*> outcome{"none"};
    const auto pusher = thread::create("qel-queue-pusher", [&] {
      began.open();
      cancelled.wait();
      try {
        queue.push(queued_task(make_task<void>("late", [] {})));
        outcome = kPushed;
      } catch (const canceled_exception&) {
        outcome = kCancelled;
      }
    });
    ASSERT_TRUE(began.wait());
    pusher->cancel();
    cancelled.open();
    ASSERT_TRUE(pusher->ended_state()->wait(30'000'000));
    EXPECT_STREQ(outcome.load(), row.outcome);
    const std::vector<std::string> names = drain(queue);
    const bool late_queued = !names.empty() && names.back() == "late";
    EXPECT_EQ(late_queued, row.outcome == kPushed);
    EXPECT_EQ(names.size(), row.queued + (late_queued ? 1 : 0));
  }
}

}  // namespace task_queue_room_test
}  // namespace qel::tasklib
