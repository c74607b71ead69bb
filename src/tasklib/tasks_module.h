// The tasks module: the process-wide home of the library's shared machinery. It owns the four
// processors that the framework's modules run their work on, the scheduler, the factory of task
// ended states, the registration of kernel-object waits, and the "task checker" thread that looks
// every 180 s for a stalled global processor or a dead scheduler thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "mi/interfaces.h"
#include "mi/known_modules.h"
#include "platform/windef.h"

namespace qel::tasklib {

class ended_state_ifc;
class task_processor;
class task_processor_ifc;
class task_processor_thread_policy_ifc;
class task_scheduler;
class task_scheduler_ifc;
class thread;
class wait_for_object_callback_ifc;

class tasks_core_module : public ModuleInterfaceBase {
 public:
  virtual std::uint32_t InterfaceVersion(mi::interface_tag<tasks_core_module>) const { return 6; }
  // A new ended state, not signalled.
  virtual std::shared_ptr<ended_state_ifc> create_ended_state() = 0;
  // The four processors, the same one on every call; qel::exceptions::error "Task module is
  // already closed" once the module is closing.
  virtual std::shared_ptr<task_processor_ifc> global_task_processor() = 0;
  virtual std::shared_ptr<task_processor_ifc> low_priority_task_processor() = 0;
  virtual std::shared_ptr<task_processor_ifc> background_task_processor() = 0;
  virtual std::shared_ptr<task_processor_ifc> managed_task_processor() = 0;
  // A new processor; an empty name gives "task_processor".
  virtual std::shared_ptr<task_processor_ifc> create_task_processor(
      std::shared_ptr<task_processor_thread_policy_ifc> policy, std::string name) = 0;
  // The module's scheduler, which the task checker watches; refused like the processors.
  virtual std::shared_ptr<task_scheduler_ifc> scheduler() = 0;
  virtual std::shared_ptr<task_scheduler_ifc> create_scheduler() = 0;
  // Registers a wait for the object (time-out in microseconds) whose completion reaches the
  // callback object; the system wait handle, which the caller unregisters. Throws
  // qel::exceptions::error with the Windows error when the wait cannot be registered.
  virtual platform::HANDLE register_wait_for_single_object(platform::HANDLE object,
                                                           wait_for_object_callback_ifc* callback,
                                                           std::int64_t microseconds, platform::ULONG flags) = 0;
};

namespace detail {

class tasks_module_impl final : public mi::Module<tasks_core_module> {
 public:
  // Creates the processors and the scheduler and starts the checker.
  tasks_module_impl();
  // Ends the checker, then shuts the scheduler and the processors down.
  ~tasks_module_impl() override;
  tasks_module_impl(const tasks_module_impl&) = delete;
  tasks_module_impl& operator=(const tasks_module_impl&) = delete;

  std::shared_ptr<ended_state_ifc> create_ended_state() override;
  std::shared_ptr<task_processor_ifc> global_task_processor() override;
  std::shared_ptr<task_processor_ifc> low_priority_task_processor() override;
  std::shared_ptr<task_processor_ifc> background_task_processor() override;
  std::shared_ptr<task_processor_ifc> managed_task_processor() override;
  std::shared_ptr<task_processor_ifc> create_task_processor(std::shared_ptr<task_processor_thread_policy_ifc> policy,
                                                            std::string name) override;
  std::shared_ptr<task_scheduler_ifc> scheduler() override;
  std::shared_ptr<task_scheduler_ifc> create_scheduler() override;
  platform::HANDLE register_wait_for_single_object(platform::HANDLE object, wait_for_object_callback_ifc* callback,
                                                   std::int64_t microseconds, platform::ULONG flags) override;

 private:
  // The processor unless the module is closing.
  std::shared_ptr<task_processor_ifc> open_processor(const std::shared_ptr<task_processor>& processor) const;
  void examine();

  std::atomic<bool> closed_{false};
  std::shared_ptr<task_processor> global_;
  std::shared_ptr<task_processor> low_priority_;
  std::shared_ptr<task_processor> background_;
  std::shared_ptr<task_processor> managed_;
  std::shared_ptr<task_scheduler> scheduler_;
  std::shared_ptr<thread> checker_;
};

// What the getters answer (qel::exceptions::fatal) once the module is gone.
inline constexpr const char* tasks_module_gone = "Tasks module already destroyed";

// Whether the module that the accessor gave out is the library's own and lives: a new task then
// makes its own ended state without asking the accessor again (which costs more than the rest of
// making the task). The accessor's answer is noted by note_own_module; the module forgets it when
// its destruction begins.
extern constinit std::atomic<const tasks_module_impl*> g_own_module;
inline bool own_module_lives() { return g_own_module.load(std::memory_order_acquire) != nullptr; }
void note_own_module(const tasks_module_impl* module);

}  // namespace detail

// The tasks module through its accessor: qel::exceptions::fatal "Tasks module already destroyed"
// when it is gone, qel::WrongIfcVersion for another version (checked once per process).
std::shared_ptr<tasks_core_module> get_tasks_core_module();

// The module's "global_task_proc", its version checked once per process.
std::shared_ptr<task_processor_ifc> get_global_task_processor();

}  // namespace qel::tasklib
