// Wait-object tasks: tasks that run once a kernel object is signalled or a time-out passes,
// through a one-shot thread-pool wait registered by the tasks module; and the process-wide set
// of valid wait handles through which every registration and unregistration is checked.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "mi/interfaces.h"
#include "platform/windef.h"
#include "root/critical_section.h"
#include "root/modules.h"
#include "tasklib/tasks/task.h"
#include "tasklib/tasks/task_container.h"

namespace qel::tasklib {

namespace testing {
class wait_object_probe;
}

// What the tasks module's wait callback reaches.
class wait_for_object_callback_ifc : public InterfaceBase {
 public:
  virtual std::uint32_t InterfaceVersion(mi::interface_tag<wait_for_object_callback_ifc>) const { return 1; }
  // The wait completed (`timed_out`: the time-out passed). `out` receives the task whose end the
  // caller signals, or stays empty when nothing ran here.
  virtual void on_wait_completed(bool timed_out, std::shared_ptr<task_ifc>& out) = 0;
};

namespace detail {

// Every thread-pool wait handle of the process between its registration and unregistration.
class ValidRegCallbackHandles {
 public:
  ValidRegCallbackHandles() = default;
  // Reports "A few RegisterWaitForSingleObject handles unregistered" when handles are left.
  ~ValidRegCallbackHandles();
  ValidRegCallbackHandles(const ValidRegCallbackHandles&) = delete;
  ValidRegCallbackHandles& operator=(const ValidRegCallbackHandles&) = delete;

  // The lifetime singleton (longevity 10).
  static ValidRegCallbackHandles& instance();

  // A handle already present is reported once and kept once.
  void add(platform::HANDLE handle);
  // False, reported once, for a handle that is not present.
  bool remove(platform::HANDLE handle);

 private:
  threading::critical_section lock_;
  std::set<platform::HANDLE> handles_;  // under lock_
  std::atomic<bool> double_add_reported_{false};
  std::atomic<bool> unknown_remove_reported_{false};
};

class wait_relay;

// T is void or DWORD (the "unsigned long" instance).
template <typename T>
class task_with_wait_object_base : public task_with_value<T>, public mi::Exportable<wait_for_object_callback_ifc> {
 public:
  task_with_wait_object_base(std::string name, std::shared_ptr<task_processor_ifc> processor, platform::HMODULE module);
  // A registration still held is taken away, so that no wait outlives its task.
  ~task_with_wait_object_base() override;

  // Registers a one-shot wait for the object (time-out in microseconds, never for none) unless
  // registered before. The task must be owned by a shared pointer. Throws qel::exceptions::error.
  void Register(platform::HANDLE object, std::int64_t microseconds);
  // True when this call took the registration away, or the task was never registered.
  bool Unregister();

  void on_wait_completed(bool timed_out, std::shared_ptr<task_ifc>& out) override;
  // A cancel runs the task here only when it takes the registration from the callback.
  void execute() override;

 protected:
  bool wait_timed_out() const { return timed_out_; }

 private:
  friend class testing::wait_object_probe;
  static constexpr std::uint64_t kGuard = 123456789;

  threading::critical_section lock_;
  std::uint64_t guard_ = kGuard;  // under lock_
  // The wait handle; this object's address: not registered yet; null: unregistered for good.
  void* registration_;  // under lock_
  // Written by the thread that runs the task, before it runs it.
  bool timed_out_ = false;
  std::atomic<platform::DWORD> callback_thread_id_{0};
  const std::shared_ptr<task_processor_ifc> processor_;
  // What the thread pool holds: a weak way back to this task.
  std::shared_ptr<wait_relay> relay_;  // under lock_
};

extern template class task_with_wait_object_base<void>;
extern template class task_with_wait_object_base<platform::DWORD>;

// A wait-object task whose body is F (timed_out) returning T.
template <typename T, typename F>
class task_with_wait_object_with_wait_result final : public task_with_wait_object_base<T> {
 public:
  task_with_wait_object_with_wait_result(std::string name, std::shared_ptr<task_processor_ifc> processor, F function,
                                         platform::HMODULE module)
      : task_with_wait_object_base<T>(std::move(name), std::move(processor), module), function_(std::move(function)) {}

 protected:
  void run_body() override {
    auto call = [this] { return function_(this->wait_timed_out()); };
    this->store_result(call);
    this->mark_value_stored();
  }

 private:
  F function_;
};

}  // namespace detail

// Makes the task into `result`: registered in the container (may be empty), waiting for the
// object until the time-out (microseconds, never for none), then running F (timed_out) on the
// processor's behalf on the pool thread. A cancel ends the wait and runs F on the cancelling
// thread, where it sees the cancellation.
template <typename F>
void make_wait_object_task(std::shared_ptr<detail::task_with_wait_object_base<void>>& result,
                           const std::shared_ptr<task_container>& container,
                           const std::shared_ptr<task_processor_ifc>& processor, platform::HANDLE object,
                           std::int64_t microseconds, std::string name, F function) {
  auto made = std::make_shared<detail::task_with_wait_object_with_wait_result<void, F>>(
      std::move(name), processor, std::move(function), root::get_module_handle_from_address(nullptr));
  made->set_task_container(low_level_container_of(container));
  made->Register(object, microseconds);
  result = std::move(made);
}

}  // namespace qel::tasklib
