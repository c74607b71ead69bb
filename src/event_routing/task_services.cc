/*
 * Connects event channels to the tasks module: one stateless object passes on its global processor
 * and submits single runs to its scheduler, and the default wait blocks on a task's ended state.
 */
#include "event_routing/task_services.h"

#include "root/exceptions.h"
#include "tasklib/scheduler/task_scheduler.h"
#include "tasklib/tasks_module.h"
#include "tasklib/unbiased_clock.h"

namespace qel::event_routing::impl {
namespace {

// The tasks module's global processor and scheduler.
class module_task_services final : public task_services {
 public:
  std::shared_ptr<tasklib::task_processor_ifc> global_processor() override {
    return tasklib::get_global_task_processor();
  }

  void schedule_single_run(const std::shared_ptr<tasklib::task_ifc>& task,
                           const std::shared_ptr<tasklib::task_processor_ifc>& processor,
                           std::int64_t at_ticks) override {
    // The scheduler call takes a basic_task, so any other implementation, or a null task, is
    // refused with an exception before anything is scheduled.
    auto scheduled = std::dynamic_pointer_cast<tasklib::basic_task>(task);
    if (!scheduled) throw exceptions::error("qel::event_routing: only a basic task can be scheduled.");
    // Ticks are 100 ns, so 10,000,000 of them make one second on this clock.
    const tasklib::unbiased_clock::time_point run_at{tasklib::unbiased_clock::duration(at_ticks)};
    // Flags 0: a resume may spread the delivery like any other single run.
    tasklib::get_task_scheduler()->ScheduleTask(std::move(scheduled), processor,
                                                std::make_shared<tasklib::basic_single_run_sch_params>(run_at), 0);
  }
};

}  // namespace

bool task_services::wait_for(const std::shared_ptr<tasklib::task_ifc>& task, std::int64_t microseconds) {
  return task->get_ended_state()->wait(microseconds);
}

std::shared_ptr<task_services> default_task_services() {
  // Created on first use, once even with concurrent callers, and shared by all of them.
  static const std::shared_ptr<task_services> services = std::make_shared<module_task_services>();
  return services;
}

}  // namespace qel::event_routing::impl
