// What an event channel needs of the tasks module: the global task processor, the scheduler for
// cumulative deliveries, and the clock and wait of a "synchronous" broadcast. The channel takes
// them through this interface so that tests give it their own processor and clocks.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "tasklib/processors/task_processor.h"
#include "tasklib/tasks/task.h"

namespace qel::event_routing::impl {

class task_services {
 public:
  virtual ~task_services() = default;
  // The tasks module's processor "global_task_proc".
  virtual std::shared_ptr<tasklib::task_processor_ifc> global_processor() = 0;
  // Submits the task to the processor once, at the unbiased-clock time `at_ticks` (100 ns;
  // tasklib::never_ticks never comes).
  virtual void schedule_single_run(const std::shared_ptr<tasklib::task_ifc>& task,
                                   const std::shared_ptr<tasklib::task_processor_ifc>& processor,
                                   std::int64_t at_ticks) = 0;
  // The deadline of a "synchronous" broadcast is kept on this clock.
  virtual std::chrono::steady_clock::time_point steady_now() { return std::chrono::steady_clock::now(); }
  // Whether the task ended within the time (microseconds).
  virtual bool wait_for(const std::shared_ptr<tasklib::task_ifc>& task, std::int64_t microseconds);
};

// The tasks module's global processor "global_task_proc" and its task scheduler.
std::shared_ptr<task_services> default_task_services();

}  // namespace qel::event_routing::impl
