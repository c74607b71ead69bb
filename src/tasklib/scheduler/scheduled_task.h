// One-shot work after a delay: the callable becomes a task that the scheduler hands to the
// processor once the delay has passed on the unbiased clock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "root/modules.h"
#include "tasklib/scheduler/task_scheduler.h"
#include "tasklib/tasks/task.h"
#include "tasklib/tasks/task_container.h"
#include "tasklib/unbiased_clock.h"

namespace qel::tasklib {

// Makes the task (registered in the container, which may be empty) into `result` and schedules
// it. A delay of never keeps the entry until its task is cancelled or the scheduler shuts down.
// `flags` 0 lets a resume spread the run, any other value keeps its time.
template <typename F>
void make_scheduled_task(task<void>& result, const std::shared_ptr<task_container>& container,
                         const std::shared_ptr<task_scheduler_ifc>& scheduler, std::string name, F function,
                         const std::shared_ptr<task_processor_ifc>& processor, std::int64_t delay,
                         std::uint32_t flags) {
  auto object = detail::make_task_object<detail::task_with_proc<void, F>>(
      std::move(name), std::move(function), root::get_module_handle_from_address(nullptr));
  result = task<void>(object);
  object->set_task_container(low_level_container_of(container));
  const std::int64_t run_at = add_saturated(now_ticks(), microseconds_to_ticks(delay));
  const auto params =
      std::make_shared<basic_single_run_sch_params>(unbiased_clock::time_point(unbiased_clock::duration(run_at)));
  scheduler->ScheduleTask(object, processor, params, flags);
}

}  // namespace qel::tasklib
