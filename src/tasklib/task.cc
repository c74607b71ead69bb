/*
 * Does a task's bookkeeping around its body: which processor holds it, how it is cancelled, how
 * the thread is named meanwhile and what happens to its continuations. before_run() and
 * after_run() form a pair, the second undoing the first, handing the continuations on and leaving
 * the container. cancel() takes another path and, through execute(), ends a task that has not run
 * yet on the calling thread. Container, processor and continuations have a lock each.
 */
#include "tasklib/task.h"

#include <cxxabi.h>

#include "platform/heapapi.h"
#include "platform/processthreadsapi.h"
#include "platform/winternl.h"
#include "root/text.h"
#include "tasklib/task_container.h"
#include "tasklib/tasks_module.h"
#include "tasklib/thread_description.h"

namespace qel::tasklib {
namespace {

constexpr platform::ULONG kNormalPagePriority = 5;
constexpr platform::ULONG kNormalIoPriority = 2;

std::shared_ptr<ended_state_ifc> create_ended_state() { return get_tasks_core_module()->create_ended_state(); }

// Read straight into the task's own text, without a temporary copy.
void read_current_thread_description(std::wstring& description) {
  // Cleared first, so a missing function or a failed call leaves an empty text, which before_run()
  // takes as an unnamed thread. The text handed out by the system is the caller's to free with
  // LocalFree.
  description.clear();
  const auto get = detail::get_thread_description();
  if (get == nullptr) return;
  platform::LPWSTR text = nullptr;
  if (get(platform::GetCurrentThread(), &text) >= 0 && text != nullptr) description.assign(text);
  if (text != nullptr) platform::LocalFree(text);
}

void set_current_thread_description(const std::wstring& description) {
  if (const auto set = detail::set_thread_description()) set(platform::GetCurrentThread(), description.c_str());
}

// A thread that holds a cancelled task at a lowered priority is set back to normal, so that the
// task ends soon.
void lift_to_normal(platform::HANDLE thread) {
  const int priority = platform::GetThreadPriority(thread);
  if (priority >= 0) return;  // also THREAD_PRIORITY_ERROR_RETURN
  platform::SetThreadPriority(thread, platform::THREAD_PRIORITY_NORMAL);
  platform::ULONG page = kNormalPagePriority;
  platform::NtSetInformationThread(thread, platform::ThreadPagePriority, &page, sizeof page);
  platform::ULONG io = kNormalIoPriority;
  platform::NtSetInformationThread(thread, platform::ThreadIoPriority, &io, sizeof io);
}

}  // namespace

task_is_already_submitted::task_is_already_submitted() : exceptions::error("The task was already submitted.") {}
task_is_already_submitted::~task_is_already_submitted() = default;

return_value_not_stored_yet::return_value_not_stored_yet()
    : exceptions::error("Return value of task has not been stored yet.") {}
return_value_not_stored_yet::~return_value_not_stored_yet() = default;

basic_task::basic_task(std::string name, platform::HMODULE module)
    : runnable(runnable_kind::task, create_ended_state(), std::move(name)), module_(module) {}

std::shared_ptr<task_container_low_level_ifc> basic_task::get_task_container() {
  std::lock_guard guard(container_lock_);
  return container_.lock();
}

void basic_task::set_task_container(const std::shared_ptr<task_container_low_level_ifc>& container) {
  {
    std::lock_guard guard(container_lock_);
    container_ = container;
  }
  if (container) container->add(self_as_task());
}

// The processor is held weakly: attaching the same one again is accepted, another one throws while
// the first is alive, and one that has died counts as none.
void basic_task::attach_processor(std::shared_ptr<task_processor_ifc> processor) {
  std::lock_guard guard(processor_lock_);
  const std::shared_ptr<task_processor_ifc> current = processor_.lock();
  if (current == processor) return;
  if (current) throw task_is_already_submitted();
  processor_ = processor;
}

std::shared_ptr<task_processor_ifc> basic_task::get_processor() {
  std::lock_guard guard(processor_lock_);
  return processor_.lock();
}

std::shared_ptr<task_processor_ifc> basic_task::detach_processor() {
  std::lock_guard guard(processor_lock_);
  std::shared_ptr<task_processor_ifc> current = processor_.lock();
  processor_.reset();
  return current;
}

bool basic_task::cancel() {
  // When the base call returns true the rest is skipped, so a repeated cancel does not lift the
  // thread or call execute() again.
  if (cancellation_base::cancel()) return true;
  if (const std::shared_ptr<ended_state_ifc> ended = get_ended_state()) {
    const wrappers::basic_shared_handle thread = ended->get_thread_handle();
    if (thread && *thread) lift_to_normal(thread->get());
  }
  execute();
  return false;
}

void basic_task::execute() {
  // Lets one caller through: a task marked as executed before is left to whoever marked it.
  // Removal from the processor comes before the run, so the processor no longer holds a task that
  // is ending.
  if (!try_mark_executed()) return;
  if (const std::shared_ptr<task_processor_ifc> processor = get_processor()) processor->Remove(self_as_task());
  run(true);
}

void basic_task::before_run() {
  read_current_thread_description(saved_description_);
  const std::wstring own = root::to_wide(name());
  std::wstring description;
  // On a thread named "worker" a task "load" gives "worker - load", the 3 being the length of the
  // separator; on an unnamed thread it gives just "load".
  if (!saved_description_.empty()) {
    description.reserve(saved_description_.size() + 3 + own.size());
    description.append(saved_description_).append(L" - ").append(own);
  }
  set_current_thread_description(saved_description_.empty() ? own : description);
  get_this_task_cancellation()->push(this);
  runnable::before_run();
}

void basic_task::after_run(std::shared_ptr<runnable>& self) {
  if (is_prepared()) get_this_task_cancellation()->pop(this);
  std::vector<std::shared_ptr<basic_task>> continuations;
  {
    // Setting completed_ and taking the list under one lock means a continuation is either in the
    // list taken here or handed on by add_continuation() itself, not lost or submitted twice.
    // Handing on waits until the lock is free, since it calls into other code.
    std::lock_guard guard(continuation_lock_);
    completed_ = true;
    continuations.swap(continuations_);
  }
  // The processor is read only for continuations: its count is shared by every worker.
  if (!continuations.empty()) {
    const std::shared_ptr<task_processor_ifc> processor = get_processor();
    for (const auto& continuation : continuations) hand_on(continuation, processor);
  }
  if (const auto container = get_task_container())
    container->remove(std::shared_ptr<task_ifc>(self, static_cast<task_ifc*>(this)));
  try {
    set_current_thread_description(saved_description_);
  } catch (const std::exception&) {
  }
}

std::shared_ptr<keep_registered> basic_task::register_cancellation_callback() {
  auto* registry = query<this_task_cancellation_ifc_2>(get_this_task_cancellation());
  if (registry == nullptr) return {};
  sleep_ifc* sleeper = registry->get_sleeper();
  if (sleeper == nullptr) return {};
  auto cookie = this_task::register_cancellation_callback_without_cancelation_check([sleeper] { sleeper->wake(); });
  // The registration does not check for an earlier cancel, so this looks again; a cancel just
  // before it would otherwise leave the sleeper asleep.
  if (is_cancelled()) sleeper->wake();
  return cookie;
}

void basic_task::add_continuation(const std::shared_ptr<basic_task>& continuation) {
  {
    std::lock_guard guard(continuation_lock_);
    if (!completed_) {
      continuations_.push_back(continuation);
      return;
    }
  }
  hand_on(continuation, get_processor());
}

void basic_task::hand_on(const std::shared_ptr<basic_task>& continuation,
                         const std::shared_ptr<task_processor_ifc>& processor) {
  // Without a processor nobody could run the continuation, so it is cancelled rather than left
  // waiting.
  if (!processor) {
    continuation->cancel();
    return;
  }
  continuation->prepare_continuation();
  processor->Submit(continuation->self_as_task(), false);
}

void basic_task::end_as_completed() {
  {
    std::lock_guard guard(continuation_lock_);
    completed_ = true;
  }
  end_without_run();
}

namespace detail {

void throw_if_cancelled() {
  if (get_this_task_cancellation()->is_cancelled()) throw canceled_exception();
}

void revert_after_body(const std::string& name) noexcept {
  try {
    runnable::revert_leftover_impersonation(name);
  } catch (...) {
    // Nothing may leave a noexcept function, or the program would terminate, so the exception is
    // reported instead.
    exceptions::raise_exception_dump(nullptr);
  }
}

}  // namespace detail

// Null stays null, and set_task_container() then stores it without calling add().
std::shared_ptr<task_container_low_level_ifc> low_level_container_of(const std::shared_ptr<task_container>& container) {
  return container ? container->get_low_level_container() : nullptr;
}

}  // namespace qel::tasklib
