#include "event_routing/task_services.h"

#include "root/exceptions.h"
#include "tasklib/runnable.h"

namespace qel::event_routing::impl {
namespace {

// PROVISIONAL: to be answered by the tasks module's global processor and scheduler.
class unavailable_task_services final : public task_services {
 public:
  std::shared_ptr<tasklib::task_processor_ifc> global_processor() override {
    throw exceptions::error("qel::event_routing: the global task processor is not available.");
  }
  void schedule_single_run(const std::shared_ptr<tasklib::task_ifc>&,
                           const std::shared_ptr<tasklib::task_processor_ifc>&, std::int64_t) override {
    throw exceptions::error("qel::event_routing: the task scheduler is not available.");
  }
};

}  // namespace

bool task_services::wait_for(const std::shared_ptr<tasklib::task_ifc>& task, std::int64_t microseconds) {
  return task->get_ended_state()->wait(microseconds);
}

std::shared_ptr<task_services> default_task_services() {
  static const std::shared_ptr<task_services> services = std::make_shared<unavailable_task_services>();
  return services;
}

}  // namespace qel::event_routing::impl
