#include "tasklib/processors/processor_worker.h"

#include <optional>
#include <thread>
#include <utility>

#include "mi/version_check.h"
#include "platform/processthreadsapi.h"
#include "root/systools.h"
#include "tasklib/tasks/run_description.h"
#include "tasklib/tasks/task.h"
#include "tasklib/testing/worker_end_hook.h"
#include "tasklib/unbiased_clock.h"

namespace qel::tasklib {
namespace {

thread_local task_processor::task_processor_thread* t_running_worker = nullptr;

#if QEL_TEST_HOOKS
using testing_step = testing::worker_end_step;
std::atomic<testing::worker_end_hook> g_end_hook{nullptr};
#else
enum class testing_step { before_drop, told };
#endif

void tell_end_step([[maybe_unused]] testing_step step) {
#if QEL_TEST_HOOKS
  if (const auto hook = g_end_hook.load()) hook(step);
#endif
}

// The priority a worker runs its tasks at. It is set before a task when the policy's differs
// from the one the worker set last, and after every task, unless it is the one set last and
// nobody (the body, a cancel through a handle) has set a priority since.
class kept_priority {
 public:
  explicit kept_priority(int current) : current_(current), changes_(platform::GetThreadPriorityChanges()) {}

  void before_task(int priority) {
    if (priority != current_) set(priority);
  }
  void after_task(int priority) {
    if (priority != current_ || platform::GetThreadPriorityChanges() != changes_) set(priority);
  }

 private:
  void set(int priority) {
    const platform::DWORD before = platform::GetThreadPriorityChanges();
    platform::SetThreadPriority(platform::GetCurrentThread(), priority);
    current_ = priority;
    changes_ = before + 1;  // as this set leaves it, when nobody else set one meanwhile
  }

  int current_;
  platform::DWORD changes_;
};

const task_processor_thread_policy_ifc& checked(const std::shared_ptr<task_processor_thread_policy_ifc>& policy) {
  mi::CheckInterfaceVersion(*policy);
  return *policy;
}

// Signals the task's ended state, or marks its end; a test hears of it at once.
void tell_end(ended_state_ifc* ended, basic_task::worker_end& end) {
  if (ended != nullptr)
    ended->signal();
  else if (end)
    end.mark_after_drop();
  tell_end_step(testing_step::told);
}

// Runs the task the worker took. One of the library's own kind runs on the worker's reference,
// lent to it: a reference of its own would take and drop the task's shared count once more. The
// worker has it back unless the task's end took it over.
void run_taken(std::shared_ptr<task_ifc>& task, basic_task* own) {
  if (own == nullptr) {
    task->run(false);
    return;
  }
  task_ifc* const view = task.get();
  std::shared_ptr<runnable> self(std::move(task), static_cast<runnable*>(own));
  const auto give_back = [&] {
    if (self) task = std::shared_ptr<task_ifc>(std::move(self), view);
  };
  try {
    own->run_lent(self, false);
  } catch (...) {
    give_back();
    throw;
  }
  give_back();
}

}  // namespace

task_processor::task_processor_thread::task_processor_thread(task_processor* processor,
                                                             std::shared_ptr<task_processor_thread_policy_ifc> policy,
                                                             std::string name)
    : thread(std::move(name)),
      processor_(processor),
      owner_(processor->weak_from_this()),
      policy_((checked(policy), std::move(policy))) {}

void task_processor::task_processor_thread::processor_ends_on_this_thread(const task_processor* processor) {
  if (t_running_worker != nullptr && t_running_worker->processor_ == processor)
    t_running_worker->processor_gone_ = true;
}

void task_processor::task_processor_thread::processor_ends() {
  if ((presence_.fetch_or(kGone, std::memory_order_acq_rel) & kInside) == 0) return;
  while ((presence_.load(std::memory_order_acquire) & kInside) != 0) std::this_thread::yield();
}

void task_processor::task_processor_thread::run_body() {
  own_handle_ = thread_handle();
  t_running_worker = this;
  detail::keep_run_descriptions();
  struct leaving {
    ~leaving() {
      t_running_worker = nullptr;
      detail::show_own_description(true);
    }
  } left;
  std::int64_t last = coarse_now_ticks();
  kept_priority priority(platform::GetThreadPriority(platform::GetCurrentThread()));
  // The end of a task reaches the processor with the next call for a task, with its name when
  // the processor has a performance logger to hand it to.
  bool finished = false;
  std::optional<std::string> finished_name;
  for (;;) {
    std::int64_t idle = 0;
    std::shared_ptr<task_ifc> task;
    basic_task* own = nullptr;
    if (processor_gone_) return;
    {
      const visit inside(*this);
      if (!inside.entered) return;
      // One look at the clock: the end of the task before, and the idle time.
      const std::int64_t now = coarse_now_ticks();
      if (std::exchange(finished, false)) {
        last = now;
        if (finished_name) processor_->TaskDone(this, *finished_name);  // a logger may drop the last reference
        finished_name.reset();
        if (processor_gone_) return;
        if (!is_cancelled()) reset_wake();
      }
      idle = last == never_ticks ? no_timeout : (now - last) / 10;
      task = processor_->GetNextTask(this, idle, now, own);  // a task it skips may drop the last reference
    }
    if (!task) {
      if (processor_gone_) return;
      detail::show_own_description();
      detail::pass_on_freed_task_blocks();
      const std::int64_t wait = policy_->idle_wait_timeout(idle);
      if (get_this_task_cancellation()->sleep(root::to_timeout_ms(wait))) return;
      continue;
    }
    priority.before_task(policy_->task_priority());
    try {
      // With a performance logger the worker keeps a reference of its own, for the name it hands on.
      run_taken(task, processor_->has_logger_.load() ? nullptr : own);
    } catch (...) {
      // The run failed outside its body (before_run) or the thread is unwound: the worker ends
      // with it, and the task's end is told before the worker leaves the thread registry.
      end_task(task);
      throw;
    }
    finished = true;
    if (processor_->has_logger_.load()) finished_name = task ? task->get_name() : std::string();
    priority.after_task(policy_->after_task_priority());
    end_task(task);
  }
}

// The ended state that GetNextTask handed over, or the task's memory kept for its end mark, stays
// with the worker until its next call; both are told only once the task is dropped.
void task_processor::task_processor_thread::end_task(std::shared_ptr<task_ifc>& task) {
  ended_state_ifc* const ended = current_task_end.get();
  basic_task::worker_end end = std::exchange(current_end, {});
  tell_end_step(testing_step::before_drop);
  task.reset();  // its memory goes back to the thread that made it
  tell_end(ended, end);
}

const wrappers::basic_shared_handle* task_processor::running_worker_handle() {
  return t_running_worker != nullptr ? &t_running_worker->own_handle() : nullptr;
}

void task_processor::task_processor_thread::on_after_body() {
  if (const std::shared_ptr<task_processor> owner = owner_.lock()) owner->WorkerEnded(this);
}

}  // namespace qel::tasklib

#if QEL_TEST_HOOKS
namespace qel::tasklib::testing {
void set_worker_end_hook(worker_end_hook hook) { g_end_hook.store(hook); }
}  // namespace qel::tasklib::testing
#endif
