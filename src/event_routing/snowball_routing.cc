/*
 * Runs a message through the matching handlers one after another on the caller's thread, and
 * reports the run to monitors if there are any. Registrations sit in a tree of path nodes guarded
 * by routing_lock. Dispatch collects the matches under that lock, releases it, then calls them
 * under their own locks. It fills a record that HandleSnowball owns, so monitors get the progress
 * made even when a handler throws.
 */
#include "event_routing/snowball_routing.h"

#include <optional>
#include <shared_mutex>

#include "event_routing/monitor/dispatch_support.h"
#include "event_routing/monitor/message_counters.h"
#include "log/log_client.h"

namespace qel::event_routing::impl {

SnowballRoutingImpl::SnowballRoutingImpl()
    : root(std::make_shared<SnowballRoutingNode>()), monitors(std::make_shared<SnowballMonitorHandlers>()) {}

std::shared_ptr<tasklib::keep_registered> SnowballRoutingImpl::RegisterSnowballHandler(const std::string& path,
                                                                                       const snowball_handler& handler,
                                                                                       const std::string& description) {
  log::Stream(log::level::debug, QEL_LOG_SITE("event_rout", "5A0B7E11"))
      << "Registering snowball handler for " << path << ".";
  // shared_from_this() requires that a shared_ptr already owns this object; otherwise it throws
  // std::bad_weak_ptr.
  return RegisterInMap(shared_from_this(), routing_lock, *root, path, handler,
                       SnowballRoutingNodeAdditionalData{description}, path + ", " + description);
}

void SnowballRoutingImpl::Unregister(const SnowballRoutingNode::Registration& registration) {
  SnowballRoutingNode::Unregister(routing_lock, registration);
}

handler_listing SnowballRoutingImpl::EnumerateHandlers() {
  return SnowballRoutingNode::EnumerateAll(routing_lock, *root);
}

std::shared_ptr<tasklib::keep_registered> SnowballRoutingImpl::RegisterMonitorHandler(const snowball_monitor& monitor) {
  return monitors->RegisterMonitorHandler(monitor);
}

void SnowballRoutingImpl::HandleSnowball(const std::string& path, const serialization::const_holder_ptr& input,
                                         serialization::holder_ptr& output, serialization::holder_ptr& error,
                                         const routing_parameters& parameters) {
  // One snapshot decides on timing, numbering and notification, so the three agree even if a
  // monitor is registered while handlers run.
  const SnowballMonitorHandlers::snapshot snapshot = monitors->GetMonitors();
  const perfstats::TimePoint start = detail::start_if(!snapshot.empty());
  std::optional<routing_parameters> numbered;
  // An id already in the parameters is kept, and an unmonitored snowball draws no number from the
  // counter.
  if (!snapshot.empty() && parameters.count(parameter_names::monitoring_message_id) == 0)
    numbered = detail::with_monitoring_id(parameters, event_routing::detail::NextSnowballMessageId());
  const routing_parameters& in_use = numbered ? *numbered : parameters;
  monitor::snowball_handling_info_3 record;
  // Captures by reference, so output and error are read when the handlers are done and show what
  // they left, also after a failure.
  const auto notify = [&](const std::exception_ptr& exception) {
    if (snapshot.empty()) return;
    detail::measure_since(start, record.durationSec, record.cpuSec);
    detail::notify_monitors(
        [&] {
          monitors->Notify(snapshot, path, input, serialization::const_holder_ptr(output),
                           serialization::const_holder_ptr(error), in_use, record, exception);
        },
        exception != nullptr);
  };
  try {
    Dispatch(path, input, output, error, in_use, record, !snapshot.empty());
  } catch (...) {
    // The flag passed on with this exception keeps a throwing monitor from replacing it, so the
    // rethrow gives the sender the handler's own error.
    notify(std::current_exception());
    throw;
  }
  // Stays outside the try block: a monitor that throws here would otherwise be caught above and
  // the monitors notified a second time.
  notify(nullptr);
}

void SnowballRoutingImpl::Dispatch(const std::string& path, const serialization::const_holder_ptr& input,
                                   serialization::holder_ptr& output, serialization::holder_ptr& error,
                                   const routing_parameters& parameters, monitor::snowball_handling_info_3& record,
                                   bool timed) {
  SnowballRoutingNode::level_groups groups;
  {
    std::shared_lock guard(routing_lock);
    groups = SnowballRoutingNode::Collect(*root, impl::detail::split_dispatched_path(path));
  }
  // Keys are negated levels, so the deepest group comes first: key -2 precedes -1 and is recorded
  // as level 2.
  for (const auto& [key, items] : groups) {
    for (const auto& item : items) {
      // Held shared during the call: other snowballs may run the same handler meanwhile, but an
      // exclusive locker waits until it returns.
      std::shared_lock item_guard(*item.lock);
      // The registration may have gone since the collection; the null result is then skipped.
      const std::shared_ptr<snowball_handler> handler = item.function.lock();
      if (!handler) continue;
      // Set before the call and reset only after success, so a throwing handler stays named here
      // and is absent from handledBy.
      record.activeHandler = monitor::handler_timing_info{-key, item.additional_data.description};
      const perfstats::TimePoint start = detail::start_if(timed);
      try {
        (*handler)(path, input, output, error, parameters);
      } catch (...) {
        if (timed) detail::measure_since(start, record.activeHandler->durationSec, record.activeHandler->cpuSec);
        throw;
      }
      if (timed) detail::measure_since(start, record.activeHandler->durationSec, record.activeHandler->cpuSec);
      record.handledBy.push_back(*record.activeHandler);
      record.activeHandler.reset();
    }
  }
}

}  // namespace qel::event_routing::impl
