// Event channels. An event is a one-way notification broadcast by path to every matching
// handler. Each registration has a synchronous part, run in the broadcaster's thread, and an
// asynchronous part, run later as a task: on the registrant's serial queue (one at a time, in
// broadcast order) or directly on the global task processor. A channel also merges cumulative
// events into one late delivery, keeps per-channel statistics for the log and tells monitors.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "event_routing/monitor/monitor_handlers.h"
#include "event_routing/routing_map.h"
#include "event_routing/routing_parameters.h"
#include "event_routing/task_services.h"
#include "mi/interfaces.h"
#include "mi/known_modules.h"
#include "root/critical_section.h"
#include "root/recursive_shared_mutex.h"
#include "serialization/data.h"
#include "tasklib/cancellation/keep_registered.h"
#include "tasklib/processors/task_queue.h"
#include "tasklib/tasks/task_container.h"

namespace qel::event_routing {

// Returns false to suppress the asynchronous part for this broadcast.
using event_sync_handler = std::function<bool(const std::string& paths, const serialization::const_holder_ptr& data,
                                              const routing_parameters& parameters)>;
using event_async_handler = std::function<void(const std::string& paths, const serialization::const_holder_ptr& data,
                                               const routing_parameters& parameters)>;
using event_monitor = EventMonitorHandlers::function_type;
// (path pattern, description) pairs.
using handler_listing = std::vector<std::pair<std::string, std::string>>;

class IEventRouting : public InterfaceBase {
 public:
  virtual std::uint32_t GetInterfaceVersion() const { return 15; }
  // A serial queue: a registrant passing it gets its asynchronous parts in broadcast order.
  virtual std::shared_ptr<tasklib::task_queue_ifc> CreateTaskQueue() = 0;
  // `path`: one path or several separated by ';'. The cookie is accepted and ignored.
  virtual void BroadcastEvent(const std::string& path, const serialization::const_holder_ptr& data,
                              const routing_parameters& parameters,
                              const std::shared_ptr<tasklib::keep_registered>& cookie) = 0;
  // Merges the calls for one path (compared as a whole) made within `delay` microseconds
  // (tasklib::no_timeout: never delivered) into one later broadcast of the last call's data.
  virtual void BroadcastCumulativeEvent(std::int64_t delay, const std::string& path,
                                        const serialization::const_holder_ptr& data,
                                        const routing_parameters& parameters,
                                        const std::shared_ptr<tasklib::keep_registered>& cookie) = 0;
  // The registration lasts while the cookie lives; the queue and either part may be empty.
  virtual std::shared_ptr<tasklib::keep_registered> RegisterEventHandler(
      const std::shared_ptr<tasklib::task_queue_ifc>& task_queue, const std::string& path,
      const event_sync_handler& sync_handler, const event_async_handler& async_handler,
      const std::string& description) = 0;
  virtual handler_listing EnumerateHandlers() = 0;
  virtual std::shared_ptr<tasklib::keep_registered> RegisterMonitorHandler(const event_monitor& monitor) = 0;
  // Cancels every task the channel started itself and waits for them without limit.
  virtual bool Close() = 0;
};

}  // namespace qel::event_routing

// Its identity for the getters is declared in mi/known_modules.h.

namespace qel::event_routing::impl {

class EventRouting : public mi::Exportable<IEventRouting> {};

struct EventRoutingNodeFunction {
  event_sync_handler sync_handler;
  event_async_handler async_handler;
};

struct EventRoutingNodeAdditionalData {
  std::shared_ptr<tasklib::task_queue_ifc> task_queue;
  std::string description;
};

using EventRoutingNode = RoutingMapNode<EventRoutingNodeFunction, EventRoutingNodeAdditionalData>;

// One handler of a broadcast's delivery plan.
struct MultiPathHandlerInfo {
  std::string paths;  // the broadcast paths that matched, joined with ';' in broadcast order
  EventRoutingNode::weak_function_container_item handler;
  std::int32_t level = 0;
};

class EventRoutingImpl final : public EventRouting, public std::enable_shared_from_this<EventRoutingImpl> {
 public:
  struct cumulative_event_data {
    serialization::const_holder_ptr data;
    routing_parameters parameters;
    std::uint64_t count = 0;
  };
  struct statistics_data_t {
    std::int64_t begin = 0;  // unbiased-clock ticks
    std::int64_t end = 0;    // begin + one hour
    std::map<std::string, std::uint64_t> path_counts;
    std::uint64_t event_count = 0;
  };

  static std::shared_ptr<EventRoutingImpl> Create(std::shared_ptr<task_services> services = default_task_services());
  // Use Create: the channel is always owned by shared pointers.
  explicit EventRoutingImpl(std::shared_ptr<task_services> services);
  EventRoutingImpl(const EventRoutingImpl&) = delete;
  EventRoutingImpl& operator=(const EventRoutingImpl&) = delete;
  // Reports the statistics of the current period once more.
  ~EventRoutingImpl() override;

  std::shared_ptr<tasklib::task_queue_ifc> CreateTaskQueue() override;
  void BroadcastEvent(const std::string& path, const serialization::const_holder_ptr& data,
                      const routing_parameters& parameters,
                      const std::shared_ptr<tasklib::keep_registered>& cookie) override;
  void BroadcastCumulativeEvent(std::int64_t delay, const std::string& path,
                                const serialization::const_holder_ptr& data, const routing_parameters& parameters,
                                const std::shared_ptr<tasklib::keep_registered>& cookie) override;
  std::shared_ptr<tasklib::keep_registered> RegisterEventHandler(
      const std::shared_ptr<tasklib::task_queue_ifc>& task_queue, const std::string& path,
      const event_sync_handler& sync_handler, const event_async_handler& async_handler,
      const std::string& description) override;
  handler_listing EnumerateHandlers() override;
  std::shared_ptr<tasklib::keep_registered> RegisterMonitorHandler(const event_monitor& monitor) override;
  bool Close() override;

  // Called by the registration cookie only.
  void Unregister(const EventRoutingNode::Registration& registration);

 private:
  using plan_type = std::vector<MultiPathHandlerInfo>;
  using task_list = std::vector<std::shared_ptr<tasklib::task_ifc>>;

  plan_type MakePlan(const std::vector<std::string>& paths, monitor::event_handling_info_2* record);
  task_list RouteEvent(const plan_type& plan, const routing_parameters& parameters,
                       const serialization::const_holder_ptr& data, const EventMonitorHandlers::snapshot& monitors,
                       bool synchronous);
  // The entry's synchronous part, when it has one; whether its asynchronous part is to be run.
  bool RunSyncPartAndWantsAsync(const MultiPathHandlerInfo& entry, const routing_parameters& parameters,
                                const serialization::const_holder_ptr& data,
                                const EventMonitorHandlers::snapshot& monitors);
  bool RunSyncPart(const MultiPathHandlerInfo& entry, const EventRoutingNodeFunction& function,
                   const routing_parameters& parameters, const serialization::const_holder_ptr& data,
                   const EventMonitorHandlers::snapshot& monitors);
  std::shared_ptr<tasklib::task_ifc> MakeAsyncTask(const MultiPathHandlerInfo& entry,
                                                   const routing_parameters& parameters,
                                                   const serialization::const_holder_ptr& data,
                                                   const EventMonitorHandlers::snapshot& monitors);
  void WaitForTasks(const task_list& tasks, std::int64_t number);
  void DeliverCumulative(const std::string& path);
  // Counting never fails a broadcast.
  void Count(const std::string& path) noexcept;
  static void Report(const statistics_data_t& statistics) noexcept;

  const std::shared_ptr<task_services> services_;
  std::shared_ptr<statistics_data_t> statistics;
  threading::critical_section statistics_lock;
  threading::recursive_shared_mutex routing_lock;
  std::shared_ptr<EventRoutingNode> root;
  std::shared_ptr<tasklib::task_container> task_container;
  std::mutex cumulative_lock;
  std::map<std::string, std::shared_ptr<cumulative_event_data>> cumulative_events;
  std::shared_ptr<EventMonitorHandlers> monitors;
};

namespace detail {
// A new statistics period starting at `now_ticks` and lasting one hour.
std::shared_ptr<EventRoutingImpl::statistics_data_t> new_statistics_period(std::int64_t now_ticks);
// The report's text, without the log statement around it.
std::string statistics_report_text(const EventRoutingImpl::statistics_data_t& statistics, std::int64_t now_ticks);
}  // namespace detail

}  // namespace qel::event_routing::impl
