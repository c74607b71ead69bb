/*
 * Tasks wait in a deque and leave it from the front, on whichever thread has registered itself as
 * a runner. A push stores the task and tells its caller whether another runner may start; the
 * caller starts one by submitting a runner task, whose body drains the queue. The deque and the
 * runner list share one lock, while an event holds pushers back when the deque grows past its
 * limit.
 */
#include "tasklib/processors/task_queue.h"

#include <algorithm>
#include <mutex>

#include "log/log_client.h"
#include "platform/handleapi.h"
#include "platform/processthreadsapi.h"
#include "platform/synchapi.h"
#include "tasklib/cancellation/this_task.h"
#include "tasklib/tasks/task_container.h"

namespace qel::tasklib {
namespace {

#define QEL_SITE QEL_LOG_SITE("tasks", "F5A4DAD6")

constexpr std::size_t kRoomLimit = 1024;
constexpr std::int64_t kQueueRoomWait = 5'000'000;

}  // namespace

task_queue::task_queue(std::uint64_t max_runners) : max_runners_(max_runners) {
  // Manual-reset and initially set: while there is room the event stays signalled, however many
  // pushers wait on it.
  room_event_ = platform::CreateEventW(nullptr, platform::TRUE, platform::TRUE, nullptr);
  if (room_event_ == nullptr) exceptions::throw_last_error("CreateEvent failed");
}

task_queue::~task_queue() { platform::CloseHandle(room_event_); }

bool task_queue::push(std::shared_ptr<task_ifc> task) {
  std::size_t length = 0;
  {
    std::lock_guard guard(lock_);
    length = tasks_.size();
  }
  // A time-out does not stop the push; a cancellation of the pusher does.
  if (length > kRoomLimit) wait_for_handles(kQueueRoomWait, {&room_event_, 1});
  std::lock_guard guard(lock_);
  task->set_task_queue(this);
  tasks_.push_back(std::move(task));
  if (tasks_.size() > kRoomLimit) platform::ResetEvent(room_event_);
  // Counts only runners that have already registered, so several pushes may answer true before the
  // first one starts; surplus runners return at once from run_all_stored_tasks.
  return runners_.size() < max_runners_;
}

void task_queue::run_all_stored_tasks(std::shared_ptr<task_processor_ifc> processor) {
  {
    std::lock_guard guard(lock_);
    if (runners_.size() >= max_runners_ || tasks_.empty()) return;
    runners_.push_back(platform::GetCurrentThreadId());
  }
  // No lock is held while a task executes, so a task may itself push to this queue.
  while (std::shared_ptr<task_ifc> task = pop_next()) {
    try {
      processor->Execute(std::move(task), true);
    } catch (const std::exception& e) {
      log::LogException(log::level::warning, QEL_SITE, e,
                        "qel::tasklib::task_queue::run_all_stored_tasks - unexpected exception.");
    }
  }
}

std::shared_ptr<task_ifc> task_queue::pop_next() {
  std::shared_ptr<task_ifc> task;
  std::size_t before = 0;
  {
    std::lock_guard guard(lock_);
    before = tasks_.size();
    if (before == 0) {
      // Deregistering under the same lock that found the queue empty closes a gap: a concurrent
      // push is either seen by this runner or sees it gone and answers true.
      std::erase(runners_, platform::GetCurrentThreadId());
      return nullptr;
    }
    task = std::move(tasks_.front());
    tasks_.pop_front();
  }
  // Only the pop that crosses the limit signals: 1025 to 1024 does, 1026 to 1025 does not.
  if (before > kRoomLimit && before - 1 <= kRoomLimit) platform::SetEvent(room_event_);
  return task;
}

task<void> submit_run_queue_tasks(const std::shared_ptr<task_container>& container,
                                  const std::shared_ptr<task_processor_ifc>& processor,
                                  const std::shared_ptr<task_queue_ifc>& queue, bool urgent) {
  // A waiting runner does not keep the processor alive; if it is gone, the body leaves the queue
  // untouched.
  std::weak_ptr<task_processor_ifc> weak_processor = processor;
  auto body = [queue, weak_processor] {
    if (const auto runner_processor = weak_processor.lock()) queue->run_all_stored_tasks(runner_processor);
  };
  auto runner =
      detail::make_task_object<detail::task_with_proc<void, decltype(body)>>(task_queue_runner_name, std::move(body));
  runner->set_task_container(low_level_container_of(container));
  processor->Submit(std::shared_ptr<task_ifc>(runner, static_cast<task_ifc*>(runner.get())), urgent);
  return task<void>(runner);
}

}  // namespace qel::tasklib
