/*
 * Routes a synchronous request through redirection, ordinary and fallback handlers until one
 * claims it. HandleRequest takes a snapshot of the monitors, prepares a private view of the
 * parameters and runs a short-lived dispatch object, which collects the matching handlers under
 * the shared routing lock and calls them after releasing it. The dispatch writes its progress into
 * one record, which the monitors receive when the request ends, normally or by an exception.
 * Registrations go into one of three separate maps guarded by the same lock, and the caller gets a
 * cookie for each.
 */
#include "event_routing/request_routing.h"

#include <fmt/format.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "event_routing/module.h"
#include "event_routing/monitor/dispatch_support.h"
#include "event_routing/monitor/message_counters.h"
#include "event_routing/routing_errors.h"
#include "log/log_client.h"
#include "serialization/holders.h"

namespace qel::event_routing::impl {

namespace detail {

// The caller's map until the first change; from then on a copy. The caller's map never changes.
class working_parameters {
 public:
  // Keeps only a reference, so the caller's map must outlive this object.
  explicit working_parameters(const routing_parameters& caller) : caller_(caller) {}
  // A reference taken before the first change still points to the caller's map and does not see
  // later changes, so fetch it again after change().
  const routing_parameters& get() const { return copy_ ? *copy_ : caller_; }
  routing_parameters& change() {
    if (!copy_) copy_ = caller_;
    return *copy_;
  }
  bool has(const char* name) const { return get().count(name) != 0; }
  // Looks first, so that removing an absent name does not cost a copy of the map.
  void erase(const char* name) {
    if (has(name)) change().erase(name);
  }

 private:
  const routing_parameters& caller_;
  std::optional<routing_parameters> copy_;
};

}  // namespace detail

namespace {

using level_groups = RequestRoutingNode::level_groups;
// Highest priority first.
using priority_groups = std::map<std::int32_t, level_groups, std::greater<>>;

constexpr const char* registered_event = "event_routing.request_handler.registered";

// Splits each level's handlers by priority, keeping the level keys and the order inside a level.
// With "a.b" at priority 0 and "*" at priority 1, the result is group 1 holding "*" and then group
// 0 holding "a.b" under key -2, so the wildcard is asked first.
priority_groups group_by_priority(const level_groups& collected) {
  priority_groups groups;
  for (const auto& [key, items] : collected) {
    for (const auto& item : items) groups[item.additional_data.priority][key].push_back(item);
  }
  return groups;
}

std::string multiple_handlers_message(const std::string& path, const monitor::handler_timing_info& first,
                                      const monitor::handler_timing_info& second) {
  return fmt::format("Multiple handler registered for processing of {} request. Handlers:\n  {}-{}\n  {}-{}.", path,
                     first.pathLevel, first.description, second.pathLevel, second.description);
}

}  // namespace

// One request's walk through the maps, on the sender's thread.
class RequestRoutingImpl::dispatch {
 public:
  // With `timed`, each handler's durations go into the record (monitors will see it).
  dispatch(RequestRoutingImpl& router, const std::string& path, const serialization::const_holder_ptr& input,
           serialization::holder_ptr& output, serialization::holder_ptr& error, detail::working_parameters& parameters,
           monitor::request_handling_info_3& record, bool timed)
      : router_(router),
        path_(path),
        input_(input),
        output_(output),
        error_(error),
        parameters_(parameters),
        record_(record),
        timed_(timed) {}

  bool run(const routing_parameters& caller_parameters) {
    // Handlers and monitors do not see this entry, but the final check does, because it gets the
    // caller's own map.
    parameters_.erase(parameter_names::suppress_not_processed_exception);
    const bool claimed = redirect() || ask_ordinary() || ask_fallbacks();
    // Reached only when no handler threw, and set before the check, so a request that nobody
    // answered is reported as finished although the check then throws.
    record_.phase = monitor::request_handling_phase::finished;
    return CheckRequestProcessed(path_, caller_parameters, claimed, error_);
  }

 private:
  // The lock covers the lookup only. The handlers are called later without it, so a slow one does
  // not hold up registrations.
  level_groups collect(const RequestRoutingNode& map_root) {
    std::shared_lock guard(router_.routing_lock);
    return RequestRoutingNode::Collect(map_root, detail::split_dispatched_path(path_));
  }

  bool redirect() {
    const level_groups groups = collect(*router_.redirection_root);
    if (groups.empty()) return false;
    record_.phase = monitor::request_handling_phase::redirection_handlers;
    return ask_levels(groups, true);
  }

  // After a local pass without a claim the same groups are asked again with the original target,
  // so a handler that declines both times runs twice and appears twice in notHandledBy.
  bool ask_ordinary() {
    const priority_groups groups = group_by_priority(collect(*router_.root));
    if (parameters_.has(parameter_names::prefer_local_request_handlers) && ask_locally(groups)) return true;
    record_.phase = monitor::request_handling_phase::all_handlers;
    return ask_priorities(groups);
  }

  // The pass in which handlers see "target_session" -3, so that forwarders to other processes
  // decline; the entry is put back as it was afterwards.
  bool ask_locally(const priority_groups& groups) {
    parameters_.erase(parameter_names::prefer_local_request_handlers);
    const auto found = parameters_.get().find(parameter_names::target_session);
    // Copied by value, because the entry it comes from is overwritten below and must come back
    // with both its number and its text.
    const std::optional<routing_parameter_value> remembered =
        found == parameters_.get().end() ? std::nullopt : std::optional(found->second);
    // The caller already asks for -3, so a local pass would only repeat what the ordinary pass
    // does next.
    if (remembered && remembered->number == target_sessions::none) return false;
    parameters_.change()[parameter_names::target_session] = {target_sessions::none, {}};
    record_.phase = monitor::request_handling_phase::local_handlers;
    const bool claimed = ask_priorities(groups);
    if (remembered) {
      parameters_.change()[parameter_names::target_session] = *remembered;
    } else {
      parameters_.change().erase(parameter_names::target_session);
    }
    return claimed;
  }

  bool ask_fallbacks() {
    if (parameters_.has(parameter_names::skip_request_fallbacks)) return false;
    const level_groups groups = collect(*router_.fallback_root);
    record_.phase = monitor::request_handling_phase::fallback_handlers;
    return ask_levels(groups, false);
  }

  // A claim ends the search before lower priorities are asked, so two handlers of different
  // priority do not clash, even on the same path.
  bool ask_priorities(const priority_groups& groups) {
    for (const auto& [priority, levels] : groups) {
      if (ask_levels(levels, false)) return true;
    }
    return false;
  }

  // Keys are negated path levels, so the deepest level, such as -2 for "a.b", comes first. A level
  // is asked to its end even after a claim, since that is how a second claim is noticed;
  // redirections pass stop_at_first_claim and return at once.
  bool ask_levels(const level_groups& groups, bool stop_at_first_claim) {
    for (const auto& [key, items] : groups) {
      for (const auto& item : items) {
        std::shared_lock item_guard(*item.lock);
        // Holding the shared_ptr keeps the function alive during the call. An expired one is
        // passed over and is not counted as having declined.
        const std::shared_ptr<request_handler> handler = item.function.lock();
        if (!handler) continue;
        record_.activeHandler = monitor::handler_timing_info{-key, item.additional_data.description};
        ask(*handler);
        if (stop_at_first_claim && record_.handledBy) return true;
        // Not reached when the handler throws, so monitors can still read from activeHandler who
        // failed.
        record_.activeHandler.reset();
      }
      if (record_.handledBy) return true;
    }
    return record_.handledBy.has_value();
  }

  // Times are stored before the entry is copied to notHandledBy or handledBy, so the copies carry
  // them, and also on a throw, when only activeHandler tells about the call.
  void ask(const request_handler& handler) {
    monitor::handler_timing_info& active = *record_.activeHandler;
    const perfstats::TimePoint start = detail::start_if(timed_);
    bool answered = false;
    try {
      answered = handler(path_, input_, output_, error_, parameters_.get());
    } catch (...) {
      if (timed_) detail::measure_since(start, active.durationSec, active.cpuSec);
      throw;
    }
    if (timed_) detail::measure_since(start, active.durationSec, active.cpuSec);
    if (!answered) {
      record_.notHandledBy.push_back(active);
    } else if (!record_.handledBy) {
      record_.handledBy = active;
    } else {
      // At this point handledBy holds the first claim and activeHandler the second; the message
      // names both.
      throw multiple_request_handlers(path_, parameters_.get(),
                                      multiple_handlers_message(path_, *record_.handledBy, active));
    }
  }

  RequestRoutingImpl& router_;
  const std::string& path_;
  const serialization::const_holder_ptr& input_;
  serialization::holder_ptr& output_;
  serialization::holder_ptr& error_;
  detail::working_parameters& parameters_;
  monitor::request_handling_info_3& record_;
  const bool timed_;
};

RequestRoutingImpl::RequestRoutingImpl(IModule* owner)
    : module(owner),
      root(std::make_shared<RequestRoutingNode>()),
      fallback_root(std::make_shared<RequestRoutingNode>()),
      redirection_root(std::make_shared<RequestRoutingNode>()),
      monitors(std::make_shared<RequestMonitorHandlers>()) {}

bool RequestRoutingImpl::HandleRequest(const std::string& path, const serialization::const_holder_ptr& input,
                                       serialization::holder_ptr& output, serialization::holder_ptr& error,
                                       const routing_parameters& parameters) {
  // This one snapshot decides about timing and message id and is also the list notified at the
  // end.
  const RequestMonitorHandlers::snapshot snapshot = monitors->GetMonitors();
  const perfstats::TimePoint start = detail::start_if(!snapshot.empty());
  detail::working_parameters working(parameters);
  // An id passed in by the caller is kept and no new one is drawn.
  if (!snapshot.empty() && !working.has(parameter_names::monitoring_message_id)) {
    working.change() = detail::with_monitoring_id(parameters, event_routing::detail::NextRequestMessageId());
  }
  monitor::request_handling_info_3 record;
  // Cleared before any handler runs, so content left from the caller's earlier use cannot pass for
  // an answer.
  output.reset();
  error.reset();
  // Without monitors there is nobody to tell, and a failure (a request nobody answered, among
  // others) goes on as it is: no catch and rethrow, which would unwind it a second time.
  if (snapshot.empty()) return dispatch(*this, path, input, output, error, working, record, false).run(parameters);
  // Monitors are told explicitly on both paths, never from a destructor while unwinding.
  const auto notify = [&](const std::exception_ptr& exception) {
    detail::measure_since(start, record.durationSec, record.cpuSec);
    // Output and error are read when the monitors are told, so they see what a handler stored
    // before throwing. The last argument says whether an exception is already on its way.
    detail::notify_monitors(
        [&] {
          monitors->Notify(snapshot, path, input, serialization::const_holder_ptr(output),
                           serialization::const_holder_ptr(error), working.get(), record, exception);
        },
        exception != nullptr);
  };
  bool result = false;
  try {
    result = dispatch(*this, path, input, output, error, working, record, true).run(parameters);
  } catch (...) {
    // Also reached by the exception for an unanswered request, as the final check is part of
    // run().
    notify(std::current_exception());
    throw;
  }
  // Stands outside the try block; inside it, an exception from a monitor would be caught above and
  // the monitors told twice.
  notify(nullptr);
  return result;
}

std::shared_ptr<tasklib::keep_registered> RequestRoutingImpl::RegisterRequestHandler(const std::string& path,
                                                                                     std::int32_t priority,
                                                                                     const request_handler& handler,
                                                                                     const std::string& description) {
  log::Stream(log::level::debug, QEL_LOG_SITE("event_rout", "7C4E2A01"))
      << "Registering request handler for " << path << ".";
  // The lock stays held while the registration is announced: a request from another thread
  // waits for it, one sent by an announcement handler on this thread goes on (the lock is
  // recursive for its writer).
  std::unique_lock guard(routing_lock);
  std::shared_ptr<tasklib::keep_registered> cookie =
      RegisterInMap(shared_from_this(), routing_lock, *root, path, handler,
                    RequestRoutingNodeAdditionalData{priority, description}, path + ", " + description);
  // A router without a module registers silently.
  if (module != nullptr) {
    serialization::holder_ptr data;
    if (std::string* value = serialization::make_data<std::string>(data)) *value = path;
    module->GetEventRouting()->BroadcastEvent(registered_event, data, {}, nullptr);
  }
  return cookie;
}

// Takes no outer lock and sends no event: only ordinary handlers are announced.
std::shared_ptr<tasklib::keep_registered> RequestRoutingImpl::RegisterRequestFallbackHandler(
    const std::string& path, const request_handler& handler, const std::string& description) {
  log::Stream(log::level::debug, QEL_LOG_SITE("event_rout", "7C4E2A02"))
      << "Registering request fallback handler for " << path << ". Description: " << description;
  return RegisterInMap(shared_from_this(), routing_lock, *fallback_root, path, handler,
                       RequestRoutingNodeAdditionalData{0, description}, path + ", " + description);
}

std::shared_ptr<tasklib::keep_registered> RequestRoutingImpl::RegisterRequestRedirectionHandler(
    const std::string& path, const request_handler& handler, const std::string& description) {
  log::Stream(log::level::debug, QEL_LOG_SITE("event_rout", "7C4E2A03"))
      << "Registering request redirection handler for " << path << ". Description: " << description;
  return RegisterInMap(shared_from_this(), routing_lock, *redirection_root, path, handler,
                       RequestRoutingNodeAdditionalData{0, description}, path + ", " + description);
}

// Serves all three maps, since the registration itself tells what to remove.
void RequestRoutingImpl::Unregister(const RequestRoutingNode::Registration& registration) {
  RequestRoutingNode::Unregister(routing_lock, registration);
}

handler_listing RequestRoutingImpl::EnumerateHandlers() {
  return RequestRoutingNode::EnumerateAll(routing_lock, *root);
}

std::shared_ptr<tasklib::keep_registered> RequestRoutingImpl::RegisterMonitorHandler(const request_monitor& monitor) {
  return monitors->RegisterMonitorHandler(monitor);
}

}  // namespace qel::event_routing::impl
