/*
 * A pool worker's loop: it takes tasks from its processor, runs each at the policy's priority,
 * signals its end, and sleeps for as long as the policy says when there is none. The processor is
 * held only by a weak reference, locked for each round of calls, so a sleeping or running worker
 * does not keep it alive.
 */
#include "tasklib/processor_worker.h"

#include <optional>

#include "mi/version_check.h"
#include "platform/processthreadsapi.h"
#include "root/systools.h"
#include "tasklib/task.h"
#include "tasklib/unbiased_clock.h"

namespace qel::tasklib {
namespace {

// Returns a reference only so that the constructor can check the policy in a comma expression
// before moving it; the policy must not be null.
const task_processor_thread_policy_ifc& checked(const std::shared_ptr<task_processor_thread_policy_ifc>& policy) {
  mi::CheckInterfaceVersion(*policy);
  return *policy;
}

}  // namespace

task_processor::task_processor_thread::task_processor_thread(task_processor* processor,
                                                             std::shared_ptr<task_processor_thread_policy_ifc> policy,
                                                             std::string name)
    : thread(std::move(name)),
      processor_(processor),
      owner_(processor->weak_from_this()),
      policy_((checked(policy), std::move(policy))) {}

void task_processor::task_processor_thread::run_body() {
  own_handle_ = thread_handle();
  std::int64_t last = now_ticks();
  int current = platform::GetThreadPriority(platform::GetCurrentThread());
  // The end of a task reaches the processor with the next call for a task, under the same
  // reference: the processor's shared count is touched by every worker and producer.
  std::optional<std::string> finished;
  for (;;) {
    std::int64_t idle = 0;
    std::shared_ptr<task_ifc> task;
    {
      const std::shared_ptr<task_processor> owner = owner_.lock();
      if (!owner) return;
      if (finished) {
        owner->TaskDone(this, *finished);
        finished.reset();
        if (!is_cancelled()) reset_wake();
      }
      // Ten ticks make a microsecond: 600'000 ticks since the last task give an idle time of
      // 60'000.
      idle = last == never_ticks ? no_timeout : (now_ticks() - last) / 10;
      task = owner->GetNextTask(this, idle);
    }
    if (!task) {
      const std::int64_t wait = policy_->idle_wait_timeout(idle);
      // A true result ends the worker; otherwise it asks again, with a longer idle time because
      // last has not moved.
      if (get_this_task_cancellation()->sleep(root::to_timeout_ms(wait))) return;
      continue;
    }
    const int priority = policy_->task_priority();
    if (priority != current) platform::SetThreadPriority(platform::GetCurrentThread(), priority);
    task->run(false);
    finished = task->get_name();
    current = policy_->after_task_priority();
    platform::SetThreadPriority(platform::GetCurrentThread(), current);
    // Fetched while the task is still held, because the signal comes after this reference is
    // dropped.
    const std::shared_ptr<ended_state_ifc> ended = task->get_ended_state();
    spent_task = task;  // the task ends here; its block is freed where the next one is made
    task.reset();
    ended->signal();
    last = now_ticks();
  }
}

void task_processor::task_processor_thread::on_after_body() {
  if (const std::shared_ptr<task_processor> owner = owner_.lock()) owner->WorkerEnded(this);
}

}  // namespace qel::tasklib
