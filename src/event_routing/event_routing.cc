/*
 * Broadcasts events by path to registered handlers. A broadcast first builds a plan of the
 * matching handlers, then walks it: the synchronous part runs in the caller's thread and decides
 * whether the asynchronous part is handed over as a task, through the registrant's queue or
 * straight to the processor. Monitors hear of the parts and of the whole broadcast, and the path
 * is counted at the end. A cumulative event waits in a map slot for a scheduled task, which sends
 * it through the same broadcast. These tasks hold no strong reference to the channel; Close
 * cancels and awaits them through one shared container.
 */
#include "event_routing/event_routing.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <shared_mutex>

#include "event_routing/monitor/dispatch_support.h"
#include "event_routing/monitor/message_counters.h"
#include "log/log_client.h"
#include "platform/errhandlingapi.h"
#include "platform/excpt.h"
#include "root/exceptions.h"
#include "tasklib/unbiased_clock.h"

namespace qel::event_routing::impl {
namespace {

using namespace std::chrono_literals;

// Asks the crash guard for a dump of a synchronous part's exception once per process for each
// key. The exception is caught by the C++ runtime, so the context is that of the catching
// frame, not that of the throw.
void request_dump_once(const std::string& key) noexcept {
  static std::mutex lock;
  static std::set<std::string> keys;
  try {
    {
      // The guard covers the key set alone and is released before the dump, so a slow dump does
      // not hold up other failing threads. The key goes in first: of two threads failing with the
      // same key, one goes on.
      std::lock_guard guard(lock);
      if (!keys.insert(key).second) return;
    }
    platform::EXCEPTION_RECORD record{};
    record.ExceptionCode = platform::EXCEPTION_CPP;
    platform::CONTEXT context{};
    platform::RtlCaptureContext(&context);
    const platform::EXCEPTION_POINTERS pointers{&record, &context};
    exceptions::raise_exception_dump(&pointers);
  } catch (...) {
    // Without memory for the key there is no dump; the error is still logged.
  }
}

void report_sync_failure(const MultiPathHandlerInfo& entry, const std::exception* exception) noexcept {
  const std::string& description = entry.handler.additional_data.description;
  // The key includes the matched paths, so one handler can ask for several dumps: "a*d" and
  // "a;b*d" are different keys.
  request_dump_once(entry.paths + "*" + description);
  try {
    log::LogStream stream = log::Stream(log::level::error, QEL_LOG_SITE("event_rout", "0C6E3A71"));
    if (exception != nullptr) stream << *exception;
    stream << "Synchronous part of handler for " << entry.paths << ", level=" << entry.level
           << ", description=" << description << " throws exception!";
  } catch (...) {
  }
}

// Tells the monitors about one handler part ("Sync: " or "Async: ").
void report_part(const std::shared_ptr<EventMonitorHandlers>& handlers, const EventMonitorHandlers::snapshot& monitors,
                 const char* prefix, const MultiPathHandlerInfo& entry, const serialization::const_holder_ptr& data,
                 const routing_parameters& parameters, const perfstats::TimePoint& start, bool handler_failed) {
  // Leaves before the record is built, so an unmonitored channel does not pay for measuring and
  // string building.
  if (monitors.empty()) return;
  monitor::event_handling_info_2 record;
  record.handlerInfo = monitor::handler_info{entry.level, prefix + entry.handler.additional_data.description};
  detail::measure_since(start, record.durationSec, record.cpuSec);
  detail::notify_monitors([&] { handlers->Notify(monitors, entry.paths, data, parameters, record); }, handler_failed);
}

}  // namespace

std::shared_ptr<EventRoutingImpl> EventRoutingImpl::Create(std::shared_ptr<task_services> services) {
  return std::make_shared<EventRoutingImpl>(std::move(services));
}

EventRoutingImpl::EventRoutingImpl(std::shared_ptr<task_services> services)
    : services_(std::move(services)),
      statistics(detail::new_statistics_period(tasklib::unbiased_clock::now().time_since_epoch().count())),
      root(std::make_shared<EventRoutingNode>()),
      task_container(std::make_shared<tasklib::task_container>()),
      monitors(std::make_shared<EventMonitorHandlers>()) {}

EventRoutingImpl::~EventRoutingImpl() {
  std::shared_ptr<statistics_data_t> current;
  {
    // Copies the pointer under the lock and reports after releasing it, so that Report runs
    // without statistics_lock held.
    std::lock_guard guard(statistics_lock);
    current = statistics;
  }
  if (current) Report(*current);
}

std::shared_ptr<tasklib::task_queue_ifc> EventRoutingImpl::CreateTaskQueue() {
  return std::make_shared<tasklib::task_queue>(1);
}

std::shared_ptr<tasklib::keep_registered> EventRoutingImpl::RegisterEventHandler(
    const std::shared_ptr<tasklib::task_queue_ifc>& task_queue, const std::string& path,
    const event_sync_handler& sync_handler, const event_async_handler& async_handler, const std::string& description) {
  log::Stream(log::level::debug, QEL_LOG_SITE("event_rout", "0C6E3A72"))
      << "Registering event handler for " << path << ".";
  // shared_from_this throws for a channel not owned by a shared pointer, which is why channels
  // come from Create.
  return RegisterInMap(shared_from_this(), routing_lock, *root, path,
                       EventRoutingNodeFunction{sync_handler, async_handler},
                       EventRoutingNodeAdditionalData{task_queue, description}, path + ", " + description);
}

void EventRoutingImpl::Unregister(const EventRoutingNode::Registration& registration) {
  EventRoutingNode::Unregister(routing_lock, registration);
}

handler_listing EventRoutingImpl::EnumerateHandlers() { return EventRoutingNode::EnumerateAll(routing_lock, *root); }

std::shared_ptr<tasklib::keep_registered> EventRoutingImpl::RegisterMonitorHandler(const event_monitor& monitor) {
  return monitors->RegisterMonitorHandler(monitor);
}

bool EventRoutingImpl::Close() {
  const std::shared_ptr<tasklib::task_container_low_level_ifc> container = task_container->get_low_level_container();
  // Cancelling has to come first: the wait has no limit, and a cumulative delivery scheduled with
  // an endless delay would otherwise never end.
  container->cancel_all();
  return container->wait_all(tasklib::no_timeout, 0);
}

void EventRoutingImpl::BroadcastEvent(const std::string& path, const serialization::const_holder_ptr& data,
                                      const routing_parameters& parameters,
                                      const std::shared_ptr<tasklib::keep_registered>&) {
  const std::vector<std::string> paths = detail::split_path_list(path);
  const perfstats::TimePoint start = perfstats::TimePoint::now();
  // One snapshot serves the whole broadcast, including asynchronous parts that run after it
  // returned, so a monitor registered meanwhile does not see half of an event.
  const EventMonitorHandlers::snapshot snapshot = monitors->GetMonitors();
  std::optional<monitor::event_handling_info_2> record;
  std::optional<routing_parameters> numbered;
  if (!snapshot.empty()) {
    record.emplace();
    // An id the caller passed is kept. Otherwise a new one is added to a copy of the parameters,
    // and handlers, tasks and monitors all get that copy.
    if (parameters.count(parameter_names::monitoring_message_id) == 0)
      numbered = detail::with_monitoring_id(parameters, event_routing::detail::NextEventMessageId());
  }
  const routing_parameters& in_use = numbered ? *numbered : parameters;
  // Steps that run however the broadcast ends: the monitors, then the statistics.
  const auto finish = [&](bool failed) {
    if (record) {
      detail::measure_since(start, record->durationSec, record->cpuSec);
      detail::notify_monitors([&] { monitors->Notify(snapshot, path, data, in_use, *record); }, failed);
    }
  };
  try {
    const plan_type plan = MakePlan(paths, record ? &*record : nullptr);
    const auto synchronous = in_use.find(parameter_names::synchronous);
    // The presence of the parameter makes the broadcast synchronous, whatever its number. With 0
    // the handlers' queues are bypassed but nothing is waited for.
    const bool is_synchronous = synchronous != in_use.end();
    const task_list tasks = RouteEvent(plan, in_use, data, snapshot, is_synchronous);
    if (is_synchronous) WaitForTasks(tasks, synchronous->second.number);
  } catch (...) {
    finish(true);
    Count(path);
    throw;
  }
  // Kept apart from the routing above: inside that try block, an exception from finish(false)
  // would make finish run a second time. In both blocks the path is counted before the exception
  // goes on to the caller.
  try {
    finish(false);
  } catch (...) {
    Count(path);
    throw;
  }
  Count(path);
}

// Collects the handlers path by path and merges repeats, so a handler matched by both paths of
// "a;b" gets one entry with paths "a;b" and is called once. That entry keeps the level of its
// first match, and the monitor record lists it once.
EventRoutingImpl::plan_type EventRoutingImpl::MakePlan(const std::vector<std::string>& paths,
                                                       monitor::event_handling_info_2* record) {
  plan_type plan;
  for (const std::string& path : paths) {
    EventRoutingNode::level_groups groups;
    {
      // Held for the lookup of one path and released before handlers run. Registrations may
      // therefore change between two paths of the same broadcast.
      std::shared_lock guard(routing_lock);
      groups = EventRoutingNode::Collect(*root, impl::detail::split_dispatched_path(path));
    }
    for (const auto& [key, items] : groups) {
      for (const auto& item : items) {
        std::shared_lock item_guard(*item.lock);
        // The registration may have ended since the lookup. The plan keeps weak references, so
        // this is checked again before each part runs.
        if (!item.function.lock()) continue;
        // The registration's lock object serves as its identity; paths and descriptions need not
        // be unique.
        auto same = std::find_if(plan.begin(), plan.end(),
                                 [&](const MultiPathHandlerInfo& entry) { return entry.handler.lock == item.lock; });
        if (same != plan.end()) {
          same->paths += ";" + path;
          continue;
        }
        // Groups are keyed by the negated level: key -2 stands for level 2.
        plan.push_back({path, item, -key});
        if (record != nullptr) record->handlers.push_back({-key, item.additional_data.description});
      }
    }
  }
  return plan;
}

// Walks the plan in order and hands over each asynchronous part before the next entry's
// synchronous part runs, so an early handler's task may already be running while later handlers
// are still being asked. Returns the tasks handed over, for a synchronous broadcast to wait on.
EventRoutingImpl::task_list EventRoutingImpl::RouteEvent(const plan_type& plan, const routing_parameters& parameters,
                                                         const serialization::const_holder_ptr& data,
                                                         const EventMonitorHandlers::snapshot& snapshot,
                                                         bool synchronous) {
  task_list tasks;
  for (const MultiPathHandlerInfo& entry : plan) {
    if (!RunSyncPartAndWantsAsync(entry, parameters, data, snapshot)) continue;
    std::shared_ptr<tasklib::task_ifc> task = MakeAsyncTask(entry, parameters, data, snapshot);
    const std::shared_ptr<tasklib::task_queue_ifc>& queue = entry.handler.additional_data.task_queue;
    // Had before the push, so that a missing processor leaves no task on a queue without runner.
    const std::shared_ptr<tasklib::task_processor_ifc> processor = services_->global_processor();
    // A synchronous broadcast bypasses the registrant's queue, so it does not wait behind parts
    // queued earlier; in exchange, its parts have no order relative to those.
    if (!synchronous && queue) {
      // A runner is submitted when push returns true. The channel's container goes with the
      // runner, while a part sent directly is put into the container itself.
      if (queue->push(task)) tasklib::submit_run_queue_tasks(task_container, processor, queue, false);
    } else {
      // Must precede Submit: the task may start at once, and Close has to be able to find it from
      // then on.
      dynamic_cast<tasklib::basic_task&>(*task).set_task_container(task_container->get_low_level_container());
      processor->Submit(task, false);
    }
    tasks.push_back(std::move(task));
  }
  return tasks;
}

bool EventRoutingImpl::RunSyncPartAndWantsAsync(const MultiPathHandlerInfo& entry, const routing_parameters& parameters,
                                                const serialization::const_holder_ptr& data,
                                                const EventMonitorHandlers::snapshot& snapshot) {
  // The strong reference lives only here. The asynchronous part finds its function through the
  // weak one, under the registration's lock, and its task may run before the caller's loop goes
  // on: held across the hand-over, this reference would let a part whose registration went (its
  // owner freed) still be called.
  const std::shared_ptr<EventRoutingNodeFunction> function = entry.handler.function.lock();
  // Unregistered since the plan was made, for instance by an earlier handler of this same
  // broadcast.
  if (!function) return false;
  // A missing synchronous part counts as consent; one that returns false or throws suppresses the
  // asynchronous part.
  if (function->sync_handler && !RunSyncPart(entry, *function, parameters, data, snapshot)) return false;
  return static_cast<bool>(function->async_handler);
}

bool EventRoutingImpl::RunSyncPart(const MultiPathHandlerInfo& entry, const EventRoutingNodeFunction& function,
                                   const routing_parameters& parameters, const serialization::const_holder_ptr& data,
                                   const EventMonitorHandlers::snapshot& snapshot) {
  const perfstats::TimePoint start = perfstats::TimePoint::now();
  // Stays false when the handler throws. The exception is logged and goes no further, so the
  // broadcast continues with the next handler.
  bool go_on = false;
  try {
    go_on = function.sync_handler(entry.paths, data, parameters);
  } catch (const std::exception& e) {
    report_sync_failure(entry, &e);
  } catch (...) {
    report_sync_failure(entry, nullptr);
  }
  report_part(monitors, snapshot, "Sync: ", entry, data, parameters, start, false);
  return go_on;
}

std::shared_ptr<tasklib::task_ifc> EventRoutingImpl::MakeAsyncTask(const MultiPathHandlerInfo& entry,
                                                                   const routing_parameters& parameters,
                                                                   const serialization::const_holder_ptr& data,
                                                                   const EventMonitorHandlers::snapshot& snapshot) {
  // The part does not keep its handler's queue: the queue keeps the part until it runs, and a
  // part whose runner was cancelled before it ran (a delivery as the channel closes at exit)
  // would keep the queue, itself and its data alive for ever, and with the data its type's
  // registration in use. So it goes with the queue when the queue's owner lets the queue go.
  MultiPathHandlerInfo call = entry;
  call.handler.additional_data.task_queue.reset();
  // Everything is captured by value, the monitors through their shared pointer, so the task can
  // run after the broadcast returned and even after the channel is gone.
  auto body = [entry = std::move(call), parameters, data, snapshot, handlers = monitors] {
    std::shared_lock guard(*entry.handler.lock);  // unregistration waits for this call
    // Looked up under the lock just taken: either the function is still there and unregistration
    // waits until the call ends, or it is gone and the part is skipped.
    const std::shared_ptr<EventRoutingNodeFunction> function = entry.handler.function.lock();
    if (!function) return;
    const perfstats::TimePoint start = perfstats::TimePoint::now();
    try {
      function->async_handler(entry.paths, data, parameters);
    } catch (...) {
      report_part(handlers, snapshot, "Async: ", entry, data, parameters, start, true);
      // The monitors have been told; the rethrow lets the task end as failed.
      throw;
    }
    report_part(handlers, snapshot, "Async: ", entry, data, parameters, start, false);
  };
  return tasklib::detail::make_task_object<tasklib::detail::task_with_proc<void, decltype(body)>>(
      "handling of " + entry.paths + " event", std::move(body));
}

// Waits for all tasks together, not for each in turn. The number is cut to 32 bits: 0 means no
// wait, 0xFFFFFFFF (also reached from -1) means no limit, and other values are milliseconds.
void EventRoutingImpl::WaitForTasks(const task_list& tasks, std::int64_t number) {
  const auto limit = static_cast<std::uint32_t>(number);
  if (limit == 0) return;
  // The deadline is on the steady clock: a change of the system time must not cut or stretch it.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (limit != 0xFFFFFFFFu) deadline = services_->steady_now() + std::chrono::milliseconds(limit);
  for (const auto& task : tasks) {
    std::int64_t microseconds = tasklib::no_timeout;
    if (deadline) {
      const auto now = services_->steady_now();
      // Each task gets what is left of the common limit: with 100 ms, of which the first task used
      // 70, the second gets 30'000 microseconds. A deadline already passed gives 0, not a negative
      // time.
      microseconds =
          now >= *deadline ? 0 : std::chrono::duration_cast<std::chrono::microseconds>(*deadline - now).count();
    }
    // Running out of time ends the wait without an error; the tasks are not cancelled and go on by
    // themselves.
    if (!services_->wait_for(task, microseconds)) return;
  }
}

// The first call of a cycle schedules the delivery; later ones replace data and parameters and
// raise the count. The due time thus comes from the first call, and the delay of later calls has
// no effect.
void EventRoutingImpl::BroadcastCumulativeEvent(std::int64_t delay, const std::string& path,
                                                const serialization::const_holder_ptr& data,
                                                const routing_parameters& parameters,
                                                const std::shared_ptr<tasklib::keep_registered>&) {
  bool first = false;
  {
    std::lock_guard guard(cumulative_lock);
    // A null slot means that no delivery is pending. Slots stay in the map after delivery and are
    // reused. The key is the whole text, so "a;b" and "b;a" are merged separately.
    std::shared_ptr<cumulative_event_data>& entry = cumulative_events[path];
    if (!entry) {
      entry = std::make_shared<cumulative_event_data>();
      first = true;
    }
    entry->data = data;
    entry->parameters = parameters;
    ++entry->count;
  }
  // Scheduling happens outside the lock, by the one caller that created the entry.
  if (!first) return;
  std::shared_ptr<tasklib::basic_task> task;
  try {
    // A weak reference, so a delivery due far in the future does not keep the channel alive.
    auto body = [weak = weak_from_this(), path] {
      if (const std::shared_ptr<EventRoutingImpl> self = weak.lock()) self->DeliverCumulative(path);
    };
    task = tasklib::detail::make_task_object<tasklib::detail::task_with_proc<void, decltype(body)>>(
        "Cumulative event " + path, std::move(body));
    task->set_task_container(task_container->get_low_level_container());
    // 5'000 microseconds become 50'000 ticks of 100 ns. The saturated sum keeps an endless delay
    // endless.
    const std::int64_t at = tasklib::add_saturated(tasklib::now_ticks(), tasklib::microseconds_to_ticks(delay));
    services_->schedule_single_run(task, services_->global_processor(), at);
  } catch (...) {
    // Without this reset every later call of the path would only update an entry that no
    // delivery is ever coming for.
    if (task) task->cancel();
    std::lock_guard guard(cumulative_lock);
    const auto found = cumulative_events.find(path);
    // Calls merged in since by other threads are dropped with the entry; the exception reaches the
    // first caller alone.
    if (found != cumulative_events.end()) found->second.reset();
    throw;
  }
}

void EventRoutingImpl::DeliverCumulative(const std::string& path) {
  std::shared_ptr<cumulative_event_data> entry;
  {
    std::lock_guard guard(cumulative_lock);
    const auto found = cumulative_events.find(path);
    // Moving the pointer out leaves the slot null, so a call arriving from here on starts a new
    // cycle. It also makes this function the entry's sole owner, which is why it can be changed
    // below without the lock.
    if (found != cumulative_events.end()) entry = std::move(found->second);
  }
  if (!entry) return;
  entry->parameters[parameter_names::cumulative_event_count] = {static_cast<std::int64_t>(entry->count), {}};
  // Sent with cumulative_lock released: a handler may call BroadcastCumulativeEvent itself, and
  // that mutex is not recursive.
  BroadcastEvent(path, entry->data, entry->parameters, nullptr);
}

}  // namespace qel::event_routing::impl
