/*
 * Builds four task processors, a scheduler and a checker thread in one constructor, and takes them
 * down in the destructor. Callers reach the process-wide module through the free functions at the
 * end, which check interface versions before handing out a part. Once closed_ is set, the getters
 * throw instead of giving out a part that is being shut down. Waits on kernel objects take their
 * own path: the thread pool calls wait_callback, which passes the result to the callback object
 * and then signals the task's ended state.
 */
#include "tasklib/tasks_module.h"

#include <utility>

#include "lifetime/longevities.h"
#include "lifetime/singleton.h"
#include "log/log_client.h"
#include "mi/module_interface.h"
#include "mi/module_wrapper.h"
#include "mi/version_check.h"
#include "platform/winbase.h"
#include "root/exceptions.h"
#include "root/systools.h"
#include "tasklib/performance_logger.h"
#include "tasklib/processors/task_processor.h"
#include "tasklib/scheduler/task_scheduler.h"
#include "tasklib/task_checker.h"
#include "tasklib/tasks/ended_state.h"
#include "tasklib/threads/thread.h"
#include "tasklib/threads/thread_policy.h"
#include "tasklib/waits/wait_object_task.h"

namespace qel::tasklib {
namespace detail {
namespace {

// Runs on a callback thread of the thread pool: the task that ran there ends here.
void wait_callback(platform::PVOID context, platform::BOOLEAN timed_out) {
  if (context == nullptr) return;
  try {
    std::shared_ptr<task_ifc> task;
    // The cast is valid because register_wait_for_single_object passes its
    // wait_for_object_callback_ifc pointer unchanged as the context.
    static_cast<wait_for_object_callback_ifc*>(context)->on_wait_completed(timed_out != 0, task);
    if (!task) return;
    const std::shared_ptr<ended_state_ifc> ended = task->get_ended_state();
    // This thread gives up its reference to the task before signalling, so whoever wakes on the
    // ended state does not find the task still held here. The ended state has its own shared
    // pointer and outlives the reset.
    task.reset();
    if (ended) ended->signal();
  } catch (const std::exception& e) {
    log::LogException(QEL_LOG_SITE("tasks", "3B9F6E1D"), e);
  }
}

std::shared_ptr<task_processor> make_processor(std::shared_ptr<task_processor_thread_policy_ifc> policy,
                                               std::string name) {
  return std::make_shared<constructible_task_processor>(std::move(policy), std::move(name));
}

// Shuts one processor down and releases it.
void close_processor(std::shared_ptr<task_processor>& processor) {
  if (!processor) return;
  processor->Close();
  processor->CancelAll();
  // The wait has no time limit, so module destruction does not move on to the next processor
  // before this one's threads are done.
  processor->WaitForThreads(no_timeout);
  processor.reset();
}

// One flag per interface, since the module, processor and scheduler versions are checked
// separately; each is passed to the check that it lets run just once.
std::atomic<bool> g_module_checked{false};
std::atomic<bool> g_processor_checked{false};
std::atomic<bool> g_scheduler_checked{false};

}  // namespace

// Constant initialization makes the pointer readable before any dynamic initializer has run.
constinit std::atomic<const tasks_module_impl*> g_own_module{nullptr};

// The release store pairs with the acquire load in own_module_lives.
void note_own_module(const tasks_module_impl* module) { g_own_module.store(module, std::memory_order_release); }

std::shared_ptr<tasks_core_module> get_tasks_module() {
  using owner = mi::ModuleWrapper<tasks_module_impl, tasks_core_module, &mi::detail::GetModuleLifetimeObject,
                                  lifetime::longevity::tasks_module_owner>;
  return owner::Acquire();
}

tasks_module_impl::tasks_module_impl() {
  // The storage module is made first, so that it goes after this one.
  performance_logger_storage_accessor().GetInstance().lock();
  global_ = make_processor(std::make_shared<std_priority_thread_policy>(), "global_task_proc");
  low_priority_ = make_processor(std::make_shared<low_priority_thread_policy>(), "low_priority_task_proc");
  background_ = make_processor(std::make_shared<background_priority_thread_policy>(), "background_task_proc");
  managed_ = make_processor(std::make_shared<std_priority_thread_policy>(), "managed_task_proc");
  scheduler_ = create_task_scheduler();
  // Started last, because examine uses global_ and scheduler_ without testing them for null. The
  // lambdas hold a plain this, so the thread must end before the members go.
  checker_ = thread::create("task checker", [this] { run_task_checker([this] { examine(); }); });
}

tasks_module_impl::~tasks_module_impl() {
  const tasks_module_impl* self = this;
  // Clears the note only if it names this instance; destroying a second module leaves the note of
  // another one alone.
  g_own_module.compare_exchange_strong(self, nullptr);
  try {
    if (checker_) checker_->cancel_and_wait_exit();
    // Set before the scheduler shuts down, because cancelling its waiting tasks can run callbacks
    // that call the getters of this module.
    closed_.store(true);
    if (scheduler_) {
      scheduler_->Close();
      scheduler_->Shutdown();
      scheduler_.reset();
    }
    close_processor(global_);
    close_processor(low_priority_);
    close_processor(background_);
    close_processor(managed_);
  } catch (const std::exception& e) {
    // A destructor is noexcept, so an exception leaving it would end the process; it is logged
    // instead.
    log::LogException(QEL_LOG_SITE("tasks", "DA0937E3"), e);
  }
}

void tasks_module_impl::examine() {
  global_->CheckProcessorState();
  scheduler_->check_scheduler_state();
}

std::shared_ptr<ended_state_ifc> tasks_module_impl::create_ended_state() {
  return std::make_shared<task_ended_state>();
}

std::shared_ptr<task_processor_ifc> tasks_module_impl::open_processor(
    const std::shared_ptr<task_processor>& processor) const {
  // The flag is tested only at the call: a pointer given out earlier still keeps its processor
  // object alive after the module drops its own reference.
  if (closed_.load()) throw exceptions::error("Task module is already closed");
  return processor;
}

std::shared_ptr<task_processor_ifc> tasks_module_impl::global_task_processor() { return open_processor(global_); }

std::shared_ptr<task_processor_ifc> tasks_module_impl::low_priority_task_processor() {
  return open_processor(low_priority_);
}

std::shared_ptr<task_processor_ifc> tasks_module_impl::background_task_processor() {
  return open_processor(background_);
}

std::shared_ptr<task_processor_ifc> tasks_module_impl::managed_task_processor() { return open_processor(managed_); }

std::shared_ptr<task_processor_ifc> tasks_module_impl::create_task_processor(
    std::shared_ptr<task_processor_thread_policy_ifc> policy, std::string name) {
  // The module keeps no reference to this processor, so its destructor does not close it; that is
  // left to the caller.
  return make_processor(std::move(policy), std::move(name));
}

std::shared_ptr<task_scheduler_ifc> tasks_module_impl::scheduler() {
  if (closed_.load()) throw exceptions::error("Task module is already closed");
  return scheduler_;
}

std::shared_ptr<task_scheduler_ifc> tasks_module_impl::create_scheduler() { return create_task_scheduler(); }

platform::HANDLE tasks_module_impl::register_wait_for_single_object(platform::HANDLE object,
                                                                    wait_for_object_callback_ifc* callback,
                                                                    std::int64_t microseconds, platform::ULONG flags) {
  platform::HANDLE wait = nullptr;
  // The context is a raw pointer, so the callback object must stay alive until the wait is
  // unregistered.
  if (!platform::RegisterWaitForSingleObject(&wait, object, &wait_callback, callback, root::to_timeout_ms(microseconds),
                                             flags))
    exceptions::throw_last_error("qel::tasklib::detail::tasks_module_impl::register_wait_for_single_object");
  return wait;
}

}  // namespace detail

std::shared_ptr<tasks_core_module> get_tasks_core_module() {
  return mi::GetCheckedModule<tasks_module_accessor, exceptions::fatal>(detail::g_module_checked,
                                                                        detail::tasks_module_gone);
}

std::shared_ptr<task_processor_ifc> get_global_task_processor() {
  // Can throw fatal when the module is gone, or error when it is still there but closing.
  std::shared_ptr<task_processor_ifc> processor = get_tasks_core_module()->global_task_processor();
  mi::CheckInterfaceVersionOnce(*processor, detail::g_processor_checked);
  return processor;
}

std::shared_ptr<task_scheduler_ifc> get_task_scheduler() {
  std::shared_ptr<task_scheduler_ifc> scheduler = get_tasks_core_module()->scheduler();
  mi::CheckInterfaceVersionOnce(*scheduler, detail::g_scheduler_checked);
  return scheduler;
}

}  // namespace qel::tasklib
