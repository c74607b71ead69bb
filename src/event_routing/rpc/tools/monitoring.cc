/*
 * Serves requests from other processes to watch this one's events, requests and snowballs, and
 * sends a record of each matching message back to them. A start request is read into a key, mask
 * and monitor path and stored in the registry; the key's first entry has a local monitor function
 * registered with the routing. For each message that function asks the registry for targets,
 * builds one record and sends it to each target. Stop requests and disconnections remove entries,
 * and a key's last entry takes the function with it. Two locks are in play: cookie_lock_ may be
 * held while the registry takes its own, so registry code must not take cookie_lock_.
 */
#include "event_routing/rpc/tools/monitoring.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "event_routing/client.h"
#include "event_routing/rpc/endpoint/endpoint.h"
#include "event_routing/rpc/endpoint/endpoint_descr.h"
#include "event_routing/rpc/endpoint/handshake.h"
#include "event_routing/rpc/module_state.h"
#include "event_routing/rpc/serving/request_input.h"
#include "event_routing/rpc/tools/monitoring_event_data.h"
#include "event_routing/rpc/wire/bindings.h"
#include "event_routing/rpc/wire/remote_data.h"
#include "log/log_client.h"
#include "root/exceptions.h"
#include "serialization/holders.h"
#include "serialization/json_conversion_module.h"
#include "tasklib/cancellation/registrations.h"

#define QEL_SITE QEL_LOG_SITE("event_r_rpc", "6C1E93A4")

namespace qel::event_routing::rpc::impl {
namespace {

constexpr const char* kMonitoringDescription = "event_routing_rpc::Monitoring";
constexpr const char* kDisconnectedPath = "event_routing.rpc.endpoint.disconnected";

// Atomic because a disconnection may be handled on one thread while a test changes the pointer on
// another. Changing it does not wait for a call that has already loaded the old function.
std::atomic<void (*)(const char*, const std::wstring&)> g_disconnect_observer{nullptr};

// The connection names of the two endpoints a start or stop request names.
struct request_endpoints {
  endpoint_descr receiver;
  endpoint_descr monitor;
  std::wstring receiver_connection;
  std::wstring monitor_connection;
};

// Seen from here the request's receiver is this process's endpoint and its sender is the monitor.
// Start and stop both build the connection names here, so the names RemoveMonitor compares have
// the same form as those AddMonitor stored.
request_endpoints endpoints_of(const routing_parameters& parameters) {
  request_endpoints found{ReceiverDescrOf(parameters), SenderDescrOf(parameters), {}, {}};
  found.receiver_connection = ConnectionNameForSession(found.receiver, 0);
  found.monitor_connection = ConnectionNameForSession(found.monitor, 0);
  return found;
}

// A missing holder and a holder without data both give no value, which keeps "no data" apart from
// data in the record. The check also upholds what MonitorDataToJson needs, since that function
// dereferences the holder.
std::optional<Json::Value> json_data_of(const serialization::const_holder_ptr& data) {
  if (!data || data->GetData() == nullptr) return std::nullopt;
  return MonitorDataToJson(data);
}

// One target's record. A record that cannot go (no endpoint, a send error) must not fail the
// message being monitored nor keep it from the other targets and monitors: it is logged here.
template <typename Record>
void send_record(const MonitorTarget& target, const Record& record, const char* where) {
  try {
    // OnEvent drops events that carry do_not_monitor. Without the mark, sending a record could
    // itself be reported to a monitor with a wide mask, that record again, and so on without end.
    GenericEventSender::SendEventTo(target.endpoint, target.monitorEndpoint, target.monitorPath,
                                    std::tuple<Record>(record), {{parameter_names::do_not_monitor, {1, {}}}});
  } catch (const std::exception& failure) {
    log::LogException(log::level::error, QEL_SITE, failure, where);
  }
}

// A record that cannot be built (data that does not convert) is logged and not sent, for the
// same reason.
template <typename Build>
bool build_record(Build build, const char* where) {
  try {
    build();
    return true;
  } catch (const std::exception& failure) {
    log::LogException(log::level::error, QEL_SITE, failure, where);
    // All targets share the one record, so the callers then give up the whole message, not just
    // one target.
    return false;
  }
}

// ReadRequest makes the reply before the registry is touched, so a reply type that is not
// registered ends the request by an exception with no entry added or removed.
template <typename Reply>
serialization::holder_ptr make_reply(const std::string& path, const routing_parameters& parameters) {
  serialization::holder_ptr reply;
  if (serialization::make_data<Reply>(reply) == nullptr)
    throw data_type_not_registered("Request", path, parameters, serialization::type_name<Reply>());
  return reply;
}

// Fills everything that is the same for all targets; `sender` differs from one target to the next
// and is left to the loop in report_call.
template <typename Record, typename Info>
void fill_call_record(Record& record, const std::string& path, const serialization::const_holder_ptr& input,
                      const serialization::const_holder_ptr& output, const serialization::const_holder_ptr& error,
                      const routing_parameters& parameters, const Info& info, const std::exception_ptr& exception) {
  record.path = path;
  record.inData = json_data_of(input);
  record.outData = json_data_of(output);
  record.errData = json_data_of(error);
  record.routingParameters = parameters;
  record.handlingInfo = info;
  if (exception) record.exception = RemoteExceptionDataFrom(exception);
}

// The records of one request or snowball, to every matching monitor: these are reported whatever
// their parameters, also to a monitor whose monitor path is their own.
template <typename Record, typename Info>
void report_call(MonitorRegistry& registry, const char* where, const std::string& path,
                 const serialization::const_holder_ptr& input, const serialization::const_holder_ptr& output,
                 const serialization::const_holder_ptr& error, const routing_parameters& parameters, const Info& info,
                 const std::exception_ptr& exception) {
  // Requests and snowballs are stored under the empty key alone. The targets are copies, so no
  // registry lock is held while data is converted and records are sent.
  const std::vector<MonitorTarget> targets = registry.FindMonitors({}, path);
  // Leaves before any conversion to JSON, which would otherwise be paid for each message that no
  // mask matches.
  if (targets.empty()) return;
  Record record;
  const auto build = [&] { fill_call_record(record, path, input, output, error, parameters, info, exception); };
  if (!build_record(build, where)) return;
  for (const MonitorTarget& target : targets) {
    // The record is reused, with only this field changed: it names the endpoint here that received
    // this target's start request.
    record.sender = target.receiverConnection;
    send_record(target, record, where);
  }
}

// The function in the routing's monitor set and in the bridge's sending side's, as one cookie.
template <typename Routing, typename Set>
std::shared_ptr<tasklib::keep_registered> register_in_both(const std::shared_ptr<Routing>& routing,
                                                           const std::shared_ptr<Set>& sending_side,
                                                           const typename Set::function_type& function) {
  // Should the second registration throw, the vector already owns the first cookie and releases
  // it, so the function does not stay in one set alone.
  std::vector<std::shared_ptr<tasklib::keep_registered>> cookies;
  cookies.push_back(routing->RegisterMonitorHandler(function));
  cookies.push_back(sending_side->RegisterMonitorHandler(function));
  return std::make_shared<tasklib::keep_registered_container>(std::move(cookies));
}

}  // namespace

// ---- masks and the registry ----

monitor_mask SplitMonitorMask(const std::string& mask) {
  // Only a '*' at the very end is special: "a.b.*" gives the prefix "a.b.", "*" gives the empty
  // prefix, and "a.*.c" stays an exact mask with the star as an ordinary character. The empty mask
  // is exact, and the test for it must come first because back() needs a character.
  if (!mask.empty() && mask.back() == '*') return {mask.substr(0, mask.size() - 1), false};
  return {mask, true};
}

bool MonitorMaskMatches(const std::string& path_mask, bool exact_match, const std::string& path) {
  if (exact_match) return path == path_mask;
  // With the prefix "a.b." (4 characters) the path "a.b.c" matches, since 4 < 5 and the first four
  // agree; "a.b." itself does not, since 4 < 4 is false.
  return path_mask.size() < path.size() && path.compare(0, path_mask.size(), path_mask) == 0;
}

// Returns true just on the step from no entry to one, which is when StartMonitoring must have a
// monitor function registered. Whatever needs no registry state is worked out before the lock is
// taken.
bool MonitorRegistry::AddMonitor(const std::string& key, const std::string& mask, const std::string& monitor_path,
                                 const routing_parameters& parameters) {
  const request_endpoints named = endpoints_of(parameters);
  // False tells the caller that there is nothing to register; StartMonitoring still answers the
  // request.
  if (named.receiver.name.empty() || named.monitor.name.empty()) return false;
  // Looked up once and then held by the entry, so sending a record needs no search for the
  // endpoint.
  std::shared_ptr<IRpcEndpoint> endpoint = module_->FindEndpoint(named.receiver);
  const monitor_mask split = SplitMonitorMask(mask);
  std::wstring owner = ServingPeer();
  std::unique_lock guard(lock_);
  if (!owner.empty()) {
    // Checked before anything changes, so a refusal leaves the list and the count as they were: a
    // peer with 256 entries gets the exception on its 257th start. Entries without an owner are
    // not counted.
    if (!owned_.has_room(owner))
      throw exceptions::error(
          "qel::event_routing::rpc::impl::MonitorRegistry::AddMonitor: the peer {} already has {} monitors of this "
          "kind.",
          owner, owned_.share());
    owned_.add(owner);
  }
  std::vector<MonitorEntry>& list = entries_[key];
  // Must be read before the push below; operator[] has just made an empty list if the key was new.
  const bool was_empty = list.empty();
  // The values are given by position, so their order must follow MonitorEntry's fields. `owner`
  // may be moved here because owned_ has already counted it.
  list.push_back({split.path, split.exact, monitor_path, named.receiver_connection, named.monitor_connection,
                  named.monitor, std::move(endpoint), std::move(owner)});
  return was_empty;
}

// The counterpart of the count in AddMonitor, with the same exception for an empty owner. Call it
// under the exclusive lock once for each entry removed, and before the entry is moved from or
// erased, since it reads ownerConnection.
void MonitorRegistry::Forget(const MonitorEntry& entry) {
  if (!entry.ownerConnection.empty()) owned_.remove(entry.ownerConnection);
}

std::size_t MonitorRegistry::CountOwnedBy(const std::wstring& owner) {
  std::shared_lock guard(lock_);
  return owned_.held_by(owner);
}

// Takes away one entry per call. After two equal starts the first stop returns false, because one
// entry is left, and the second returns true.
bool MonitorRegistry::RemoveMonitor(const std::string& key, const std::string& mask, const std::string& monitor_path,
                                    const routing_parameters& parameters) {
  const monitor_mask split = SplitMonitorMask(mask);
  const request_endpoints named = endpoints_of(parameters);
  // Declared before the guard on purpose: locals are destroyed in reverse order, so the lock is
  // released before this reference goes.
  std::shared_ptr<IRpcEndpoint> removed;  // let go outside the lock
  std::unique_lock guard(lock_);
  const auto found = entries_.find(key);
  if (found == entries_.end()) return true;
  std::vector<MonitorEntry>& list = found->second;
  for (auto entry = list.begin(); entry != list.end(); ++entry) {
    if (entry->pathMask != split.path || entry->exactMatch != split.exact || entry->monitorPath != monitor_path ||
        entry->receiverConnection != named.receiver_connection || entry->monitorConnection != named.monitor_connection)
      continue;
    Forget(*entry);
    removed = std::move(entry->endpoint);
    // Erasing invalidates the loop's iterator, so the loop must end here.
    list.erase(entry);
    break;
  }
  if (!list.empty()) return false;
  entries_.erase(found);
  return true;
}

// Copies the matching entries in the order they were added; duplicate entries give duplicate
// targets, and so duplicate records. Each target shares ownership of its endpoint, which therefore
// stays alive for the sending even if the entry is removed meanwhile.
std::vector<MonitorTarget> MonitorRegistry::FindMonitors(const std::string& key, const std::string& path) {
  std::vector<MonitorTarget> targets;
  std::shared_lock guard(lock_);
  // find and not operator[]: the lock is shared, so the map must not gain a key here.
  const auto found = entries_.find(key);
  if (found == entries_.end()) return targets;
  for (const MonitorEntry& entry : found->second) {
    if (!MonitorMaskMatches(entry.pathMask, entry.exactMatch, path)) continue;
    targets.push_back({entry.monitorPath, entry.monitorEndpoint, entry.receiverConnection, entry.endpoint});
  }
  return targets;
}

bool MonitorRegistry::HasMonitors(const std::string& key) {
  std::shared_lock guard(lock_);
  const auto found = entries_.find(key);
  return found != entries_.end() && !found->second.empty();
}

// An entry goes when either of its connections ends. If peer A started it and named B's endpoint
// as the monitor, the end of A's connection or of B's removes it. The keys returned are those
// whose monitor function is no longer needed.
std::vector<std::string> MonitorRegistry::RemoveEndpointMonitors(const std::wstring& connection) {
  std::vector<std::string> emptied;
  std::vector<MonitorEntry> removed;  // their endpoints let go outside the lock
  std::unique_lock guard(lock_);
  for (auto key = entries_.begin(); key != entries_.end();) {
    std::vector<MonitorEntry>& list = key->second;
    for (auto entry = list.begin(); entry != list.end();) {
      if (entry->monitorConnection != connection && entry->ownerConnection != connection) {
        ++entry;
        continue;
      }
      // Must precede the move on the next line, which would leave ownerConnection unspecified and
      // the owner's count wrong.
      Forget(*entry);
      removed.push_back(std::move(*entry));
      entry = list.erase(entry);
    }
    if (!list.empty()) {
      ++key;
      continue;
    }
    // The key is copied out before the erase destroys it.
    emptied.push_back(key->first);
    key = entries_.erase(key);
  }
  return emptied;
}

// ---- the requests and the disconnection ----

void monitor_object_base::RegisterHandlers() {
  registrations_.add(RegisterRequestHandler(start_path_, 0, RequestHandler(this, &monitor_object_base::StartMonitoring),
                                            kMonitoringDescription));
  registrations_.add(RegisterRequestHandler(stop_path_, 0, RequestHandler(this, &monitor_object_base::StopMonitoring),
                                            kMonitoringDescription));
  // The event carries a connection name, which is compared with the names stored in the entries.
  registrations_.add(RegisterEventHandler(
      GetModule()->GetEventRouting(), nullptr, kDisconnectedPath, nullptr,
      WStringEventHandler([this](const std::wstring& connection) { OnEndpointDisconnected(connection); }),
      kMonitoringDescription));
}

// The steps run so that a failure leaves little behind: unreadable input returns false with
// nothing changed, and `output` is set only after the entry is stored and the function registered.
bool monitor_object_base::StartMonitoring(const std::string& path, const serialization::const_holder_ptr& input,
                                          serialization::holder_ptr& output, serialization::holder_ptr&,
                                          const routing_parameters& parameters) {
  std::string key, mask, monitor_path;
  serialization::holder_ptr reply;
  if (!ReadRequest(path, input, reply, parameters, key, mask, monitor_path)) return false;
  // Comes before AddMonitor so that a start refused for its channel leaves no entry. A channel
  // made here stays, and stays counted, even if AddMonitor then refuses the peer.
  PrepareStart(key);
  if (registry_.AddMonitor(key, mask, monitor_path, parameters)) UpdateRegistration(key);
  output = reply;
  return true;
}

bool monitor_object_base::StopMonitoring(const std::string& path, const serialization::const_holder_ptr& input,
                                         serialization::holder_ptr& output, serialization::holder_ptr&,
                                         const routing_parameters& parameters) {
  std::string key, mask, monitor_path;
  serialization::holder_ptr reply;
  if (!ReadRequest(path, input, reply, parameters, key, mask, monitor_path)) return false;
  // A stop that matches no entry is also answered as handled. For a key without entries
  // RemoveMonitor returns true, and the update then merely confirms that no function is
  // registered.
  if (registry_.RemoveMonitor(key, mask, monitor_path, parameters)) UpdateRegistration(key);
  output = reply;
  return true;
}

void monitor_object_base::OnEndpointDisconnected(const std::wstring& connection) {
  UpdateAfterDisconnect(registry_.RemoveEndpointMonitors(connection));
  // Told last, so whoever waits for it finds the entries removed and the functions of emptied keys
  // released. The start path tells the monitor objects apart.
  ObserveDisconnectHandled(start_path_.c_str(), connection);
}

// ---- channel events ----

bool ChannelMessageSpecificMonitorData::ReadRequest(const std::string& path,
                                                    const serialization::const_holder_ptr& input,
                                                    serialization::holder_ptr& output,
                                                    const routing_parameters& parameters, std::string& key,
                                                    std::string& mask, std::string& monitor_path) {
  channel_monitor_request value;
  if (!ReadRequestInput(input, value)) return false;
  output = make_reply<channel_monitor_reply>(path, parameters);
  // The request's values come in the order channel, mask, monitor path. An empty channel stands
  // for the routing that GetEventRouting returns.
  std::tie(key, mask, monitor_path) = value;
  return true;
}

// Brings the channel's cookie in line with the registry, whatever the caller's reason, so it may
// be called more often than strictly needed.
void ChannelMessageSpecificMonitorData::UpdateRegistration(const std::string& channel) {
  std::shared_ptr<tasklib::keep_registered> previous;
  {
    std::lock_guard guard(cookie_lock_);
    // Asked afresh under cookie_lock_ because another start or stop may have run since the caller
    // changed the registry. If a start adds an entry and a stop removes it before either updates,
    // both updates find none and no function is left behind.
    std::shared_ptr<tasklib::keep_registered> made = registry_.HasMonitors(channel) ? Register(channel) : nullptr;
    if (made) {
      // The old cookie is moved out and not overwritten here. Its release waits for running calls,
      // and one that needed cookie_lock_ could never end while this thread held it.
      previous = std::exchange(cookies_[channel], std::move(made));
    } else if (const auto found = cookies_.find(channel); found != cookies_.end()) {
      previous = std::move(found->second);
      cookies_.erase(found);
    }
  }
  // Waits for running calls of the previous function, outside every lock of this object.
  previous.reset();
}

// One lock spans the search, the limit and the making, so two starts for the same new channel make
// and count it once, and the count cannot pass the limit.
void ChannelMessageSpecificMonitorData::PrepareStart(const std::string& channel) {
  if (channel.empty()) return;
  std::lock_guard guard(cookie_lock_);
  if (FindNamedEventRouting(channel)) return;
  if (channels_made_ >= kMaxChannelsMadeForMonitors)
    throw exceptions::error(
        "qel::event_routing::rpc::impl::EventMonitorData::StartMonitoring: the channel {} does not exist, and {} "
        "channels have been made for monitors.",
        channel, kMaxChannelsMadeForMonitors);
  GetModule()->GetNamedEventRouting(channel);
  // Counted only after the channel was made, so an exception from the line above uses up none of
  // the allowance.
  ++channels_made_;
}

void ChannelMessageSpecificMonitorData::UpdateAfterDisconnect(const std::vector<std::string>& emptied_keys) {
  for (const std::string& channel : emptied_keys) UpdateRegistration(channel);
}

// The handlers go first, because a start served after the swap could store a new cookie. The
// swapped-out map is destroyed at the end of the function, after cookie_lock_ is released.
void ChannelMessageSpecificMonitorData::Shutdown() {
  UnregisterHandlers();
  std::map<std::string, std::shared_ptr<tasklib::keep_registered>> cookies;
  {
    std::lock_guard guard(cookie_lock_);
    cookies.swap(cookies_);
  }
}

// ---- requests and snowballs ----

bool MessageSpecificMonitorData::ReadRequest(const std::string& path, const serialization::const_holder_ptr& input,
                                             serialization::holder_ptr& output, const routing_parameters& parameters,
                                             std::string& key, std::string& mask, std::string& monitor_path) {
  message_monitor_request value;
  if (!ReadRequestInput(input, value)) return false;
  output = make_reply<message_monitor_reply>(path, parameters);
  // The request has no channel; the key must be the empty one that report_call and
  // UpdateRegistration look up.
  key.clear();
  std::tie(mask, monitor_path) = value;
  return true;
}

void MessageSpecificMonitorData::UpdateRegistration(const std::string&) {
  std::shared_ptr<tasklib::keep_registered> previous;
  {
    std::lock_guard guard(cookie_lock_);
    std::shared_ptr<tasklib::keep_registered> made = registry_.HasMonitors({}) ? Register() : nullptr;
    // Covers both cases: a new cookie replaces the old one, and a null one just takes it out.
    previous = std::exchange(cookie_, std::move(made));
  }
  previous.reset();
}

void MessageSpecificMonitorData::UpdateAfterDisconnect(const std::vector<std::string>& emptied_keys) {
  // Entries here have the empty key alone, so the list holds one key when the last entry has gone
  // and is empty otherwise.
  if (!emptied_keys.empty()) UpdateRegistration({});
}

void MessageSpecificMonitorData::Shutdown() {
  UnregisterHandlers();
  std::shared_ptr<tasklib::keep_registered> cookie;
  {
    std::lock_guard guard(cookie_lock_);
    cookie.swap(cookie_);
  }
}

// ---- the three kinds ----

EventMonitorData::EventMonitorData(Module* module)
    : ChannelMessageSpecificMonitorData(module, kStartChannelEventMonitorPath, kStopChannelEventMonitorPath) {
  // The request types come before the handlers, since a start may arrive as soon as those are
  // registered and its reading and reply need the types.
  RegisterChannelMonitorRequestTypes();
  RegisterHandlers();
}

// Shutdown belongs in this destructor and not in a base's: the registered functions hold a plain
// `this` and call OnEvent, so they must be gone while the object is still whole.
EventMonitorData::~EventMonitorData() { Shutdown(); }

std::shared_ptr<tasklib::keep_registered> EventMonitorData::Register(const std::string& channel) {
  // The channel is copied into the function, which gives OnEvent the registry key for its lookup.
  const event_monitor function = std::bind_front(&EventMonitorData::OnEvent, this, channel);
  // A named channel has just its own handler set; the sending side's set is joined only for the
  // empty channel.
  if (!channel.empty()) return GetModule()->GetNamedEventRouting(channel)->RegisterMonitorHandler(function);
  return register_in_both(GetModule()->GetEventRouting(), module_->EventMonitors(), function);
}

void EventMonitorData::OnEvent(const std::string& channel, const std::string& path,
                               const serialization::const_holder_ptr& data, const routing_parameters& parameters,
                               const monitor::event_handling_info_2& info) {
  static constexpr const char* kWhere = "qel::event_routing::rpc::impl::EventMonitorData::OnEvent";
  const std::vector<MonitorTarget> targets = registry_.FindMonitors(channel, path);
  if (targets.empty() || parameters.contains(parameter_names::do_not_monitor)) return;
  EventMonitoringEventData2 record;
  const auto build = [&] {
    record.path = path;
    record.data = json_data_of(data);
    record.routingParameters = parameters;
    record.handlingInfo = info;
  };
  if (!build_record(build, kWhere)) return;
  for (const MonitorTarget& target : targets) {
    // Passes over this target alone. With two monitors on the mask "*" and the monitor paths
    // "mon.a" and "mon.b", an event "mon.a" still goes to the second.
    if (target.monitorPath == path) continue;
    record.sender = target.receiverConnection;
    send_record(target, record, kWhere);
  }
}

RequestMonitorData::RequestMonitorData(Module* module)
    : MessageSpecificMonitorData(module, kStartRequestMonitorPath, kStopRequestMonitorPath) {
  // SnowballMonitorData's constructor makes the same call, as both kinds share one request and one
  // reply type.
  RegisterMessageMonitorRequestTypes();
  RegisterHandlers();
}

RequestMonitorData::~RequestMonitorData() { Shutdown(); }

std::shared_ptr<tasklib::keep_registered> RequestMonitorData::Register() {
  return register_in_both(GetModule()->GetRequestRouting(), module_->RequestMonitors(),
                          std::bind_front(&RequestMonitorData::OnRequest, this));
}

void RequestMonitorData::OnRequest(const std::string& path, const serialization::const_holder_ptr& input,
                                   const serialization::const_holder_ptr& output,
                                   const serialization::const_holder_ptr& error, const routing_parameters& parameters,
                                   const monitor::request_handling_info_3& info, std::exception_ptr exception) {
  report_call<RequestMonitoringEventData3>(registry_, "qel::event_routing::rpc::impl::RequestMonitorData::OnRequest",
                                           path, input, output, error, parameters, info, exception);
}

SnowballMonitorData::SnowballMonitorData(Module* module)
    : MessageSpecificMonitorData(module, kStartSnowballMonitorPath, kStopSnowballMonitorPath) {
  RegisterMessageMonitorRequestTypes();
  RegisterHandlers();
}

SnowballMonitorData::~SnowballMonitorData() { Shutdown(); }

std::shared_ptr<tasklib::keep_registered> SnowballMonitorData::Register() {
  return register_in_both(GetModule()->GetSnowballRouting(), module_->SnowballMonitors(),
                          std::bind_front(&SnowballMonitorData::OnSnowball, this));
}

void SnowballMonitorData::OnSnowball(const std::string& path, const serialization::const_holder_ptr& input,
                                     const serialization::const_holder_ptr& output,
                                     const serialization::const_holder_ptr& error, const routing_parameters& parameters,
                                     const monitor::snowball_handling_info_3& info, std::exception_ptr exception) {
  // Each monitor object has a registry of its own, so a mask given for requests has no effect on
  // snowballs, though both use the empty key.
  report_call<SnowballMonitoringEventData3>(registry_, "qel::event_routing::rpc::impl::SnowballMonitorData::OnSnowball",
                                            path, input, output, error, parameters, info, exception);
}

// ---- data as JSON ----

Json::Value MonitorDataToJson(const serialization::const_holder_ptr& data) {
  // A null result is taken to mean that the type has no JSON form; what follows builds the
  // substitute.
  Json::Value json = serialization::GetJsonConversionModule()->DataToJson(data);
  if (!json.isNull()) return json;
  serialization::unknown_data raw;
  if (const serialization::unknown_data* unknown = serialization::data_cast<serialization::unknown_data>(data)) {
    // Data that is already unknown keeps the type name and bytes it carries. The general branch
    // would report the wrapper's own type name instead.
    raw = *unknown;
  } else if (const serialization::IData* value = data->GetData()) {
    raw.type = value->GetTypeName();
    // Data that cannot be serialized is still reported, by its type name with empty bytes.
    if (value->IsSerializable()) {
      const std::uint8_t* bytes = nullptr;
      std::size_t size = 0;
      value->GetSerializedData(bytes, size);
      // Copied at once, so the record does not depend on how long the data's own buffer lives.
      raw.data.assign(bytes, bytes + size);
    }
  }
  Json::Value object(Json::objectValue);
  object["type"] = raw.type;
  object["data"] = serialization::ToJson(raw.data);
  // The envelope names the unknown-data type, while the real type name sits inside under "type".
  return serialization::WrapJsonData(serialization::UnknownDataTypeName(), std::move(object));
}

void ObserveDisconnectHandled(const char* object, const std::wstring& connection) {
  // Loaded once, so the pointer tested is the one called even if a test clears the observer in
  // between.
  if (auto* observer = g_disconnect_observer.load()) observer(object, connection);
}

#if QEL_TEST_HOOKS
namespace testing {
void set_disconnect_observer(void (*observer)(const char* object, const std::wstring& connection)) {
  g_disconnect_observer.store(observer);
}
}  // namespace testing
#endif

}  // namespace qel::event_routing::rpc::impl
