// A serial (or bounded-parallel) queue of tasks: its owner pushes tasks, and runners on a
// processor's threads drain it one task after another, in push order.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "mi/interfaces.h"
#include "platform/windef.h"
#include "root/critical_section.h"
#include "tasklib/tasks/task.h"

namespace qel::tasklib {

class task_container;

class task_queue_ifc : public InterfaceBase {
 public:
  virtual std::uint32_t InterfaceVersion(mi::interface_tag<task_queue_ifc>) const { return 2; }
  // Appends the task (waiting up to 5 s for room while more than 1024 wait); true when the
  // queue may take one more runner, which the caller then starts (submit_run_queue_tasks).
  virtual bool push(std::shared_ptr<task_ifc> task) = 0;
  // Runs the queued tasks on the calling thread through the processor, until none is left.
  virtual void run_all_stored_tasks(std::shared_ptr<task_processor_ifc> processor) = 0;
};

class task_queue final : public mi::Exportable<task_queue_ifc> {
 public:
  // The largest number of threads draining the queue at once (1: a serial queue).
  explicit task_queue(std::uint64_t max_runners);
  task_queue(const task_queue&) = delete;
  task_queue& operator=(const task_queue&) = delete;
  ~task_queue() override;

  bool push(std::shared_ptr<task_ifc> task) override;
  void run_all_stored_tasks(std::shared_ptr<task_processor_ifc> processor) override;

  // The oldest task; none when the queue is empty, and then the calling thread is no runner.
  std::shared_ptr<task_ifc> pop_next();
  platform::HANDLE room_event() const { return room_event_; }

 private:
  const std::string name_;
  platform::HANDLE room_event_ = nullptr;
  threading::critical_section lock_;  // guards the fields below
  std::deque<std::shared_ptr<task_ifc>> tasks_;
  std::vector<std::uint32_t> runners_;
  const std::uint64_t max_runners_;
};

// A runner task "@task queue" registered in the container (may be empty) whose body drains the
// queue with the processor; submitted to the processor (urgent as given) and returned.
task<void> submit_run_queue_tasks(const std::shared_ptr<task_container>& container,
                                  const std::shared_ptr<task_processor_ifc>& processor,
                                  const std::shared_ptr<task_queue_ifc>& queue, bool urgent);

}  // namespace qel::tasklib
