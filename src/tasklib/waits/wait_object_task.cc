#include "tasklib/waits/wait_object_task.h"

#include <mutex>

#include "lifetime/longevities.h"
#include "lifetime/singleton.h"
#include "log/log_client.h"
#include "platform/processthreadsapi.h"
#include "platform/winbase.h"
#include "root/exceptions.h"
#include "tasklib/tasks_module.h"

namespace qel::tasklib {
namespace detail {
namespace {

using valid_handles_singleton =
    lifetime::basic_singleton<ValidRegCallbackHandles,
                              lifetime::const_longevity_traits<lifetime::longevity::low_level>>;

std::atomic<bool> g_guard_reported{false};

template <typename T>
const char* register_text();
template <>
const char* register_text<void>() {
  return "qel::tasklib::detail::task_with_wait_object_base<void>::Register";
}
template <>
const char* register_text<platform::DWORD>() {
  return "qel::tasklib::detail::task_with_wait_object_base<unsigned long>::Register";
}

}  // namespace

// The thread pool holds only this: a weak way back to the task, so that a wait that completes
// while its task is being destroyed finds nothing (the task's destructor waits for it).
class wait_relay final : public mi::Exportable<wait_for_object_callback_ifc> {
 public:
  explicit wait_relay(std::weak_ptr<wait_for_object_callback_ifc> target) : target_(std::move(target)) {}
  void on_wait_completed(bool timed_out, std::shared_ptr<task_ifc>& out) override {
    if (const auto target = target_.lock()) target->on_wait_completed(timed_out, out);
  }

 private:
  const std::weak_ptr<wait_for_object_callback_ifc> target_;
};

ValidRegCallbackHandles::~ValidRegCallbackHandles() {
  if (!handles_.empty()) exceptions::raise_diagnostic("A few RegisterWaitForSingleObject handles unregistered");
}

ValidRegCallbackHandles& ValidRegCallbackHandles::instance() { return valid_handles_singleton::instance(); }

void ValidRegCallbackHandles::add(platform::HANDLE handle) {
  std::lock_guard guard(lock_);
  if (handles_.insert(handle).second) return;
  if (!double_add_reported_.exchange(true))
    exceptions::raise_diagnostic("RegisterWaitForSingleObject handle is already used");
}

bool ValidRegCallbackHandles::remove(platform::HANDLE handle) {
  std::lock_guard guard(lock_);
  if (handles_.erase(handle) != 0) return true;
  if (!unknown_remove_reported_.exchange(true))
    exceptions::raise_diagnostic("Invalid RegisterWaitForSingleObject handle");
  return false;
}

template <typename T>
task_with_wait_object_base<T>::task_with_wait_object_base(std::string name,
                                                          std::shared_ptr<task_processor_ifc> processor,
                                                          platform::HMODULE module)
    : task_with_value<T>(std::move(name), module), registration_(this), processor_(std::move(processor)) {
  // Their callers read how long they ran (the RPC bridge's call completions, for the event
  // monitors' processor time): a sample at each end of a completion, which is rare beside a wait.
  this->measure_run_times(true);
  hw_breakpoints::watch(&guard_);
}

template <typename T>
task_with_wait_object_base<T>::~task_with_wait_object_base() {
  try {
    Unregister();
  } catch (const std::exception& e) {
    log::LogException(QEL_LOG_SITE("tasks", "7E21C0A4"), e);
  }
  hw_breakpoints::unwatch(&guard_);
}

template <typename T>
void task_with_wait_object_base<T>::Register(platform::HANDLE object, std::int64_t microseconds) {
  std::shared_ptr<runnable> self = this->shared_from_this();
  const std::shared_ptr<wait_for_object_callback_ifc> target(std::move(self),
                                                             static_cast<wait_for_object_callback_ifc*>(this));
  std::lock_guard guard(lock_);
  if (registration_ != this) return;
  relay_ = std::make_shared<wait_relay>(target);
  // Under the lock: a callback that comes at once waits here until the handle is recorded.
  const platform::HANDLE wait = get_tasks_core_module()->register_wait_for_single_object(
      object, relay_.get(), microseconds, platform::WT_EXECUTEONLYONCE);
  if (wait == nullptr) exceptions::throw_last_error(register_text<T>());
  ValidRegCallbackHandles::instance().add(wait);
  registration_ = wait;
}

template <typename T>
bool task_with_wait_object_base<T>::Unregister() {
  void* taken = nullptr;
  {
    std::lock_guard guard(lock_);
    if (guard_ != kGuard && !g_guard_reported.exchange(true))
      exceptions::raise_diagnostic("register_wait_for_object_corrupted");
    taken = registration_;
    registration_ = nullptr;
  }
  if (taken == nullptr) return false;
  if (taken == this) return true;
  if (ValidRegCallbackHandles::instance().remove(taken)) {
    const bool on_callback = platform::GetCurrentThreadId() == callback_thread_id_.load();
    platform::UnregisterWaitEx(taken, on_callback ? nullptr : platform::INVALID_HANDLE_VALUE);
  }
  return true;
}

// Only the winner of the registration runs the task; the loser hands nothing back, so the
// module's callback does not signal the end of a task that the cancel runs.
template <typename T>
void task_with_wait_object_base<T>::on_wait_completed(bool timed_out, std::shared_ptr<task_ifc>& out) {
  callback_thread_id_.store(platform::GetCurrentThreadId());
  std::shared_ptr<runnable> self = this->shared_from_this();
  if (!Unregister()) return;
  timed_out_ = timed_out;
  out = std::shared_ptr<task_ifc>(std::move(self), static_cast<task_ifc*>(this));
  if (processor_) {
    processor_->Execute(out, false);
  } else {
    out->run(false);
  }
}

template <typename T>
void task_with_wait_object_base<T>::execute() {
  if (Unregister()) basic_task::execute();
}

template class task_with_wait_object_base<void>;
template class task_with_wait_object_base<platform::DWORD>;

}  // namespace detail
}  // namespace qel::tasklib
