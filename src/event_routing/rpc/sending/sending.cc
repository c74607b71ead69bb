// The sending side of an endpoint: the owner's send operations (to every resend target or to
// one endpoint), the forwarding of messages that match a resend mask, and what every target's
// copy shares: the sender's parameters in binary form (made once per operation), the monitoring
// ids, the send filter and the seen set.
#include <set>

#include "event_routing/client.h"
#include "event_routing/remote/json_holders.h"
#include "event_routing/routing_errors.h"
#include "event_routing/rpc/endpoint/endpoint.h"
#include "event_routing/rpc/endpoint/endpoint_descr.h"
#include "event_routing/rpc/module_state.h"
#include "platform/processthreadsapi.h"
#include "root/exceptions.h"
#include "root/text.h"

namespace qel::event_routing::rpc::impl {
namespace {

constexpr const char* kEventNotSerializable =
    "qel::event_routing::rpc::impl::RpcEndpoint::BroadcastEvent: Cannot send event through RPC endpoint when data "
    "is not serializable.";
constexpr const char* kRequestNotSerializable =
    "qel::event_routing::rpc::impl::RpcEndpoint::SendRequest: Cannot send request through RPC endpoint when data "
    "is not serializable.";
constexpr const char* kSnowballNotSerializable =
    "qel::event_routing::rpc::impl::RpcEndpoint::SendSnowball: Cannot send request through RPC endpoint when data "
    "is not serializable.";

bool not_serializable(const serialization::const_holder_ptr& data) {
  const serialization::IData* value = data ? data->GetData() : nullptr;
  return value != nullptr && !value->IsSerializable();
}

void check_serializable(const serialization::const_holder_ptr& data, const char* message) {
  if (not_serializable(data)) throw exceptions::error(message);
}

// The caller's parameters as they travel from a public send: marked as sent by the owner.
routing_parameters direct_copy(const routing_parameters& parameters) {
  routing_parameters working = parameters;
  working.insert({parameter_names::direct_rpc_call, {1, {}}});
  return working;
}

// A resend target of the owner without a sessions function goes to the endpoint as named.
std::vector<std::uint32_t> sessions_of(const sessions_function& sessions, notification_type type,
                                       const std::string& path, const routing_parameters& parameters) {
  if (!sessions) return {0};
  return sessions(type, path, parameters);
}

}  // namespace

std::vector<std::uint8_t> RpcEndpoint::WithCustomAsJson(const std::vector<std::uint8_t>& bytes) {
  const std::shared_ptr<event_routing::IModule> routing = GetModule();
  routing_parameters parameters = routing->RoutingParametersFromBytes(bytes.data(), bytes.size());
  parameters.insert({parameter_names::custom_as_json, {1, {}}});
  return routing->RoutingParametersToBytes(parameters);
}

// ---- public send operations ----

void RpcEndpoint::BroadcastEvent(const std::string& path, const serialization::const_holder_ptr& data,
                                 const routing_parameters& parameters) {
  check_serializable(data, kEventNotSerializable);
  outgoing_message message{notification_type::event, path, parameters, direct_copy(parameters), true};
  for (const std::shared_ptr<ResenderData>& resender : CollectAllResenders(notification_type::event))
    SendEventToResender(*resender, message, data);
}

void RpcEndpoint::BroadcastEvent(const endpoint_descr& target, std::uint32_t session, const std::string& path,
                                 const serialization::const_holder_ptr& data, const routing_parameters& parameters) {
  check_serializable(data, kEventNotSerializable);
  outgoing_message message{notification_type::event, path, parameters, direct_copy(parameters), true};
  SendEvent(FullDescrForSession(target, session), message, data);
}

bool RpcEndpoint::SendRequest(const std::string& path, const serialization::const_holder_ptr& input,
                              serialization::holder_ptr& output, serialization::holder_ptr& error,
                              const routing_parameters& parameters) {
  check_serializable(input, kRequestNotSerializable);
  outgoing_message message{notification_type::request, path, parameters, direct_copy(parameters), true};
  call_values values{input, output, error};
  bool handled = false;
  for (const std::shared_ptr<ResenderData>& resender : CollectAllResenders(notification_type::request)) {
    if (SendRequestToResender(*resender, message, values)) {
      handled = true;
      break;
    }
  }
  return CheckRequestProcessed(path, parameters, handled, error);
}

bool RpcEndpoint::SendRequest(const endpoint_descr& target, std::uint32_t session, const std::string& path,
                              const serialization::const_holder_ptr& input, serialization::holder_ptr& output,
                              serialization::holder_ptr& error, const routing_parameters& parameters) {
  check_serializable(input, kRequestNotSerializable);
  outgoing_message message{notification_type::request, path, parameters, direct_copy(parameters), true};
  call_values values{input, output, error};
  const bool handled = SendRequestToTarget(FullDescrForSession(target, session), message, values);
  return CheckRequestProcessed(path, parameters, handled, error);
}

void RpcEndpoint::SendSnowball(const std::string& path, const serialization::const_holder_ptr& input,
                               serialization::holder_ptr& output, serialization::holder_ptr& error,
                               const routing_parameters& parameters) {
  check_serializable(input, kSnowballNotSerializable);
  outgoing_message message{notification_type::snowball, path, parameters, direct_copy(parameters), true};
  call_values values{input, output, error};
  for (const std::shared_ptr<ResenderData>& resender : CollectAllResenders(notification_type::snowball))
    SendSnowballToResender(*resender, message, values);
}

void RpcEndpoint::SendSnowball(const endpoint_descr& target, std::uint32_t session, const std::string& path,
                               const serialization::const_holder_ptr& input, serialization::holder_ptr& output,
                               serialization::holder_ptr& error, const routing_parameters& parameters) {
  check_serializable(input, kSnowballNotSerializable);
  outgoing_message message{notification_type::snowball, path, parameters, direct_copy(parameters), true};
  call_values values{input, output, error};
  SendSnowballToTarget(FullDescrForSession(target, session), message, values);
}

// ---- the resend targets of one message ----

void RpcEndpoint::SendEventToResender(const ResenderData& resender, outgoing_message& message,
                                      const serialization::const_holder_ptr& data) {
  for (const std::uint32_t session : sessions_of(resender.sessions, message.kind, message.path, message.parameters)) {
    const full_endpoint_descr target = FullDescrForSession(resender.target, session);
    if (!message.seen.insert(target.binding).second) continue;
    SendEvent(target, message, data);
  }
}

bool RpcEndpoint::SendRequestToResender(const ResenderData& resender, outgoing_message& message, call_values& values) {
  for (const std::uint32_t session : sessions_of(resender.sessions, message.kind, message.path, message.parameters)) {
    const full_endpoint_descr target = FullDescrForSession(resender.target, session);
    // A target that did not handle the request is not asked again for this message.
    if (!message.seen.insert(target.binding).second) continue;
    if (SendRequestToTarget(target, message, values)) return true;
  }
  return false;
}

void RpcEndpoint::SendSnowballToResender(const ResenderData& resender, outgoing_message& message, call_values& values) {
  for (const std::uint32_t session : sessions_of(resender.sessions, message.kind, message.path, message.parameters)) {
    const full_endpoint_descr target = FullDescrForSession(resender.target, session);
    if (!message.seen.insert(target.binding).second) continue;
    SendSnowballToTarget(target, message, values);
  }
}

// ---- one target's copy ----

bool RpcEndpoint::PrepareForTarget(outgoing_message& message, const full_endpoint_descr& target) {
  const bool new_ids = AddMonitoringIds(message);
  if (!message.binary_made || new_ids) {
    if (!message.direct) message.working.erase(parameter_names::resend_to_other_connected_endpoints);
    AddSenderEndpointParameters(message);
  }
  return message.direct || PassesSendFilter(message.parameters, target);
}

bool RpcEndpoint::AddMonitoringIds(outgoing_message& message) {
  const std::shared_ptr<Module> owner = module_.lock();
  if (!owner) return false;
  bool monitored = false;
  switch (message.kind) {
    case notification_type::event:
      // The event's notification takes its own snapshot after the delivery.
      monitored = !owner->EventMonitors()->GetMonitors().empty();
      break;
    case notification_type::request:
      message.request_monitors = owner->RequestMonitors()->GetMonitors();
      monitored = !message.request_monitors.empty();
      break;
    case notification_type::snowball:
      message.snowball_monitors = owner->SnowballMonitors()->GetMonitors();
      monitored = !message.snowball_monitors.empty();
      break;
  }
  if (!monitored || message.working.contains(parameter_names::monitoring_message_id)) return false;
  const std::shared_ptr<event_routing::IModule> routing = GetModule();
  const std::uint32_t id = message.kind == notification_type::event     ? routing->NextEventMessageId()
                           : message.kind == notification_type::request ? routing->NextRequestMessageId()
                                                                        : routing->NextSnowballMessageId();
  message.working[parameter_names::monitoring_message_id] = {id, {}};
  message.working[parameter_names::monitoring_message_pid] = {platform::GetCurrentProcessId(), {}};
  return true;
}

void RpcEndpoint::AddSenderEndpointParameters(outgoing_message& message) {
  message.working.erase(parameter_names::rpc_impersonation_token);
  message.working.erase(parameter_names::suppress_not_processed_exception);
  // A forwarded message keeps the first sender's values.
  for (const auto& entry : SenderEndpointParameters()) message.working.insert(entry);
  message.binary = GetModule()->RoutingParametersToBytes(message.working);
  message.binary_made = true;
}

bool RpcEndpoint::PassesSendFilter(const routing_parameters& parameters, const full_endpoint_descr& target) const {
  const auto required = parameters.find(parameter_names::required_trust_level);
  if (required != parameters.end() && required->second.number > trust_level_) return false;
  if (IsTargetSessionNone(parameters)) return false;
  // A message is not sent back to the endpoint it came from.
  const auto sender = parameters.find(parameter_names::rpc_sender_endpoint_full_name);
  return sender == parameters.end() || sender->second.text != root::to_narrow(target.connection_name);
}

bool RpcEndpoint::TargetWantsJson(const serialization::const_holder_ptr& data, const full_endpoint_descr& target) {
  return PeerWantsCustomAsJson(target.connection_name) && NeedsCustomToJson(data);
}

// ---- forwarding handlers' bodies ----

void RpcEndpoint::ForwardEvent(const std::string& mask, const std::string& path,
                               const serialization::const_holder_ptr& data, const routing_parameters& parameters) {
  if (not_serializable(data) || !PassesSendFilter(parameters, full_descr_)) return;
  outgoing_message message{notification_type::event, path, parameters, parameters, false};
  for (const std::shared_ptr<ResenderData>& resender : GetResenders(notification_type::event, mask))
    SendEventToResender(*resender, message, data);
}

bool RpcEndpoint::ForwardRequest(const std::string& mask, const std::string& path, call_values& values,
                                 const routing_parameters& parameters) {
  if (not_serializable(values.input) || !PassesSendFilter(parameters, full_descr_)) return false;
  outgoing_message message{notification_type::request, path, parameters, parameters, false};
  for (const std::shared_ptr<ResenderData>& resender : GetResenders(notification_type::request, mask))
    if (SendRequestToResender(*resender, message, values)) return true;
  return false;
}

void RpcEndpoint::ForwardSnowball(const std::string& mask, const std::string& path, call_values& values,
                                  const routing_parameters& parameters) {
  if (not_serializable(values.input) || not_serializable(values.output) || not_serializable(values.error) ||
      !PassesSendFilter(parameters, full_descr_))
    return;
  outgoing_message message{notification_type::snowball, path, parameters, parameters, false};
  for (const std::shared_ptr<ResenderData>& resender : GetResenders(notification_type::snowball, mask))
    SendSnowballToResender(*resender, message, values);
}

}  // namespace qel::event_routing::rpc::impl
