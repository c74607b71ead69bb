// Task containers: an owner registers its tasks in one, and at shutdown cancels them all and
// waits until every one has run and signalled its end.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "mi/interfaces.h"
#include "root/critical_section.h"
#include "tasklib/tasks/ended_state.h"
#include "tasklib/tasks/task.h"

namespace qel::tasklib {

class task_container_low_level_ifc : public InterfaceBase {
 public:
  virtual std::uint32_t InterfaceVersion(mi::interface_tag<task_container_low_level_ifc>) const { return 2; }
  // In a closed container the task is cancelled at once (a basic task then runs on the caller).
  virtual void add(std::shared_ptr<task_ifc> task) = 0;
  // A task leaves after its run; its ended state stays pending until it reports ended.
  virtual void remove(std::shared_ptr<task_ifc> task) = 0;
  // Closes the container and cancels its tasks; only the first call does anything.
  virtual void cancel_all() = 0;
  // Waits (microseconds; no_timeout: no limit) until every task, except those running on the
  // calling thread, has run and every removed one has signalled its end. With report 1 a
  // time-out raises a diagnostic naming what is left.
  virtual bool wait_all(std::int64_t microseconds, std::uint32_t report) = 0;
};

class low_level_task_container final : public mi::Exportable<task_container_low_level_ifc> {
 public:
  explicit low_level_task_container(std::string name);

  void add(std::shared_ptr<task_ifc> task) override;
  void remove(std::shared_ptr<task_ifc> task) override;
  void cancel_all() override;
  bool wait_all(std::int64_t microseconds, std::uint32_t report) override;

 private:
  // The first task not running on the calling thread, or null.
  std::shared_ptr<task_ifc> first_not_running_here();
  void forget(const std::shared_ptr<task_ifc>& task);
  // Raises the time-out diagnostic; false when no task is left to name.
  bool report_timed_out_tasks();
  // Under the lock: the first position of the task in the vector, or its size.
  std::size_t position_of(const task_ifc* task) const;
  // Under the lock: the index entry of the task at `at` (end when missing), moved or dropped.
  std::unordered_multimap<const task_ifc*, std::size_t>::iterator index_entry(std::size_t at);
  void move_index(std::size_t at, std::size_t to);
  void erase_index(std::size_t at);

  const std::string name_;
  threading::critical_section lock_;  // guards the fields below
  bool closed_ = false;
  std::vector<std::shared_ptr<task_ifc>> tasks_;
  // Where each task sits in tasks_, so that a task removing itself is found without a search:
  // cancelling a container of n tasks removes them one by one.
  std::unordered_multimap<const task_ifc*, std::size_t> index_;
  std::vector<std::shared_ptr<ended_state_ifc>> pending_;
};

class task_container_ifc : public InterfaceBase {
 public:
  virtual std::uint32_t InterfaceVersion(mi::interface_tag<task_container_ifc>) const { return 2; }
  virtual std::shared_ptr<task_container_low_level_ifc> get_low_level_container() = 0;
};

// Owns a low-level container of the same name; its destruction cancels the tasks and waits for
// them without limit.
class task_container final : public mi::Exportable<task_container_ifc> {
 public:
  task_container();
  explicit task_container(std::string name);
  task_container(const task_container&) = delete;
  task_container& operator=(const task_container&) = delete;
  ~task_container() override;

  std::shared_ptr<task_container_low_level_ifc> get_low_level_container() override { return container_; }

  // cancel_all, then wait_all (microseconds, no report); the latter's answer.
  static bool cancel_and_wait(const std::shared_ptr<task_container>& container, std::int64_t microseconds);

 private:
  std::shared_ptr<low_level_task_container> container_;
};

namespace task_container_impl {
// The module-wide container "module_task_container" (a lifetime singleton, longevity 200999):
// made on first use together with an at-exit action (longevity 301001) that cancels its tasks
// and waits for them, before any singleton of lower longevity goes.
struct module_task_container_object_traits {
  static std::shared_ptr<task_container>* create();
  static void destroy(std::shared_ptr<task_container>* container) noexcept;
};
}  // namespace task_container_impl

std::shared_ptr<task_container> get_module_task_container();

}  // namespace qel::tasklib
