// One request or snowball to one target: the attempt over the target's secure context with the
// single retry after a broken connection, the conversion for a target that wants JSON, the call
// (asynchronous with a time-out, else the synchronous procedure), the statuses of its answer and
// the monitors told after every attempt.
#include "event_routing/client.h"
#include "event_routing/monitor/dispatch_support.h"
#include "event_routing/remote/json_holders.h"
#include "event_routing/routing_errors.h"
#include "event_routing/rpc/endpoint/endpoint.h"
#include "event_routing/rpc/module_state.h"
#include "event_routing/rpc/wire/call_args.h"
#include "event_routing/rpc/wire/client_calls.h"
#include "event_routing/rpc/wire/rpc_errors.h"
#include "event_routing/rpc/wire/wire_data.h"
#include "log/log_client.h"
#include "root/text.h"
#include "serialization/holders.h"

#define QEL_SITE QEL_LOG_SITE("event_r_rpc", "D2694A7B")

namespace qel::event_routing::rpc::impl {
namespace {

using platform::LONG;

constexpr LONG kRemoteFailure = static_cast<LONG>(0x80004005u);
// Stands for an answer whose values could not be decoded. Being negative as a signed number, it
// makes judge_status throw.
constexpr LONG kNoInterface = static_cast<LONG>(0x80004002u);
// Positive, unlike the two failures above, so it has to be recognised before the general test for
// status >= 0.
constexpr LONG kTimedOut = 1460;

bool serializable(const serialization::const_holder_ptr& data) {
  const serialization::IData* value = data ? data->GetData() : nullptr;
  // An empty holder passes: having no value is a valid input, and payload_of turns it into the
  // payload of a null value.
  return value == nullptr || value->IsSerializable();
}

payload payload_of(const serialization::const_holder_ptr& data) { return PayloadOf(data ? data->GetData() : nullptr); }

bool from_wire(serialization::holder_ptr& holder, const payload& value) {
  return DataFromWire(holder, value.type.c_str(), value.bytes.data(), static_cast<std::uint32_t>(value.bytes.size()),
                      true);
}

// The JSON answer turned back into typed data; a value that is not JSON stays as it is.
void answer_from_json(serialization::holder_ptr& value) {
  serialization::holder_ptr typed;
  if (DataFromJsonHolder(value, typed, false)) value = typed;
}

// The status of an answer: the kind's exception or whether the target handled the message.
bool judge_status(LONG status, const char* kind, const std::string& path, const std::wstring& target,
                  const serialization::holder_ptr& error) {
  // The order matters: the two special statuses are picked out before the sign is looked at. After
  // them 0 means handled, a positive value such as 1 means not handled, and other negative values
  // throw.
  if (status == kRemoteFailure) throw remote_exception_data_exception({}, error);
  if (status == kTimedOut) throw send_timed_out(kind, path, target);
  if (status >= 0) return status == 0;
  // The callers pass "Request" or "Snowball", so the first letter is enough to choose the
  // lower-case word.
  const std::string lower = kind[0] == 'R' ? "request" : "snowball";
  throw exceptions::error(status, "Sending of {} {} by RPC failed.", path, lower);
}

// The attempt's call, once more over a new secure context after a broken connection; a failure
// of the second call is the caller's.
template <typename F>
bool with_one_retry(RpcEndpoint& endpoint, const full_endpoint_descr& target, F once) {
  try {
    // A plain false is returned as it is; only a broken connection leads to the second call. The
    // callable has to look up its context itself, because one captured from outside would still be
    // the broken one.
    return once();
  } catch (const rpc_call_failed&) {
    endpoint.OnPeerDisconnected(target);
    return once();
  }
}

// "Sending <kind> <path> to <target id> failed.", with the exception.
void log_attempt_failure(const std::exception& failure, const wchar_t* kind, const std::string& path,
                         const full_endpoint_descr& target) {
  const std::wstring text =
      L"Sending " + std::wstring(kind) + L" " + root::to_wide(path) + L" to " + target.id + L" failed.";
  log::LogException(FailureLevel(failure), QEL_SITE, failure, root::to_narrow(text).c_str());
}

monitor::handler_timing_info target_record(const full_endpoint_descr& target) {
  return monitor::handler_timing_info{-2, root::to_narrow(target.connection_name)};
}

}  // namespace

// Without the parameter the endpoint's default applies. A given number is read in milliseconds:
// 2000 gives 2,000,000 microseconds, and 0xFFFFFFFF gives no limit.
std::int64_t RpcEndpoint::CallTimeoutOf(const routing_parameters& parameters) {
  const auto given = parameters.find(parameter_names::rpc_call_timeout_ms);
  if (given == parameters.end()) return GetDefaultCallTimeout();
  return TimeoutFromMilliseconds(given->second.number);
}

// ---- what requests and snowballs share ----

bool RpcEndpoint::SendCallToTarget(notification_type kind, const full_endpoint_descr& target, outgoing_message& message,
                                   call_values& values) {
  // A message that is not to go to this target counts as not handled, and the monitors hear
  // nothing of it.
  if (!PrepareForTarget(message, target)) return false;
  const bool request = kind == notification_type::request;
  const bool monitored = request ? !message.request_monitors.empty() : !message.snowball_monitors.empty();
  const perfstats::TimePoint start = event_routing::impl::detail::start_if(monitored);
  // Passed to the attempt by reference, which replaces it with the JSON form when it converts. The
  // monitors are thus shown what was really sent, even if the attempt throws afterwards.
  serialization::const_holder_ptr sent = values.input;
  bool handled = false;
  try {
    handled = request ? AttemptRequest(target, message, values, sent) : AttemptSnowball(target, message, values, sent);
  } catch (...) {
    // Monitors learn of a throwing attempt too, with the exception in hand, and the bare throw
    // then passes the same exception on to the caller.
    NotifyCallMonitors(kind, message, target, sent, values, start, false, std::current_exception());
    throw;
  }
  NotifyCallMonitors(kind, message, target, sent, values, start, handled, nullptr);
  return handled;
}

void RpcEndpoint::NotifyCallMonitors(notification_type kind, const outgoing_message& message,
                                     const full_endpoint_descr& target, const serialization::const_holder_ptr& sent,
                                     const call_values& values, const perfstats::TimePoint& start, bool handled,
                                     std::exception_ptr failure) {
  const bool request = kind == notification_type::request;
  // Repeats the test of the caller because the start time was taken only for a monitored message,
  // and the durations below depend on it.
  if (request ? message.request_monitors.empty() : message.snowball_monitors.empty()) return;
  const std::shared_ptr<Module> owner = module_.lock();
  if (!owner) return;
  // Generic because the two kinds differ in their monitor, snapshot and info types, while the time
  // measurement and the values handed over are the same.
  const auto notify = [&](auto& monitors, const auto& snapshot, auto& info) {
    event_routing::impl::detail::measure_since(start, info.durationSec, info.cpuSec);
    monitors.Notify(snapshot, message.path, sent, values.output, values.error, message.working, info, failure);
  };
  if (!request) {
    // A snowball names the target among its handlers, whatever it answered.
    monitor::snowball_handling_info_3 info;
    info.handledBy.push_back(target_record(target));
    notify(*owner->SnowballMonitors(), message.snowball_monitors, info);
    return;
  }
  monitor::request_handling_info_3 info;
  info.phase = monitor::request_handling_phase::rpc;
  // A request names its target on one of two lists, depending on the answer. A throwing attempt
  // arrives with handled false and so lands among those that did not handle it.
  if (handled) {
    info.handledBy = target_record(target);
  } else {
    info.notHandledBy.push_back(target_record(target));
  }
  notify(*owner->RequestMonitors(), message.request_monitors, info);
}

// ---- requests ----

bool RpcEndpoint::SendRequestToTarget(const full_endpoint_descr& target, outgoing_message& message,
                                      call_values& values) {
  return SendCallToTarget(notification_type::request, target, message, values);
}

bool RpcEndpoint::AttemptRequest(const full_endpoint_descr& target, outgoing_message& message, call_values& values,
                                 serialization::const_holder_ptr& sent) {
  // Points at the message's own bytes unless a conversion replaces them. The converted bytes are
  // declared outside the branch because the call below reads them through this pointer.
  const std::vector<std::uint8_t>* parameters = &message.binary;
  std::vector<std::uint8_t> json_parameters;
  const bool json = TargetWantsJson(values.input, target);
  if (json) {
    serialization::holder_ptr converted;
    // Input that cannot become JSON makes the request unhandled by this target, without a call and
    // without an exception.
    if (!TryDataToJsonHolder(values.input, converted)) return false;
    sent = converted;
    json_parameters = WithCustomAsJson(message.binary);
    parameters = &json_parameters;
  }
  const std::int64_t timeout = CallTimeoutOf(message.parameters);
  auto once = [&] {
    // The context is fetched inside the callable, so the retry gets a new one after
    // OnPeerDisconnected. With no usable context it answers false, which is not retried.
    const std::shared_ptr<SecureContextWrapper> context = GetSecureContext(target);
    if (!context || context->context_v1() == nullptr) return false;
    return RequestByRpc(context, target.connection_name, message.path, sent, *parameters, values.output, values.error,
                        timeout);
  };
  try {
    const bool handled = with_one_retry(*this, target, once);
    // Only a target that was sent JSON has its answer turned back, so an answer from another
    // target is left exactly as decoded.
    if (json) {
      answer_from_json(values.output);
      answer_from_json(values.error);
    }
    return handled;
  } catch (const send_timed_out&) {
    // A time-out reaches the caller unchanged, ahead of the general handler below, which would log
    // it and report the request as unhandled.
    throw;
  } catch (const remote_exception_data_exception& failure) {
    // Ends by throwing on both of its paths, so no return follows it. The new exception leaves
    // this function, since handlers of the same try block do not catch it.
    ThrowSendFailure("request", target, message.path, failure.error());
  } catch (const std::exception& failure) {
    // Remaining failures, among them a connection broken again on the second call, are logged and
    // count as not handled.
    log_attempt_failure(failure, L"request", message.path, target);
    return false;
  }
}

bool RpcEndpoint::RequestByRpc(const std::shared_ptr<SecureContextWrapper>& context, const std::wstring& target,
                               const std::string& path, const serialization::const_holder_ptr& input,
                               const std::vector<std::uint8_t>& parameters, serialization::holder_ptr& output,
                               serialization::holder_ptr& error, std::int64_t timeout) {
  if (!serializable(input)) return false;
  const payload sent = payload_of(input);
  request_reply reply;
  // Both ways of calling return their status through this wrapper: the asynchronous one when a v5
  // context exists, else the synchronous procedure on v1. The time-out is passed to the
  // asynchronous one alone.
  LONG status = CallRequestRoutingSafe([&]() -> LONG {
    if (void* context_v5 = context->context_v5()) {
      // The reply is the call's own: a late one, after the time-out, is written there only.
      const auto shared_reply = std::make_shared<request_reply>();
      const RpcAsyncStateWithEvent call = RpcAsyncStateWithEvent::Create();
      const started_call started =
          CallSendRequest(call, context_v5, path, sent, parameters, shared_reply, task_container_, timeout);
      const auto result = static_cast<LONG>(AwaitCall(call, started, timeout));
      // After a time-out the call may still be writing to the shared reply, so it is not read. The
      // local reply then stays empty.
      if (result != kTimedOut) reply = *shared_reply;
      return result;
    }
    return impl::SendRequest(context->context_v1(), path, sent, parameters, reply);
  });
  // Output and error are decoded for a handled request only. With a positive status both holders
  // keep what they had before the call.
  if (status == 0 && (!from_wire(output, reply.output) || !from_wire(error, reply.error))) status = kNoInterface;
  // A remote failure carries just its error value. If that cannot be decoded, the status changes,
  // so judge_status throws a general error in place of the one with remote data.
  if (status == kRemoteFailure && !from_wire(error, reply.error)) status = kNoInterface;
  return judge_status(status, "Request", path, target, error);
}

void RpcEndpoint::ThrowSendFailure(const char* kind, const full_endpoint_descr& target, const std::string& path,
                                   const serialization::const_holder_ptr& error) {
  // A readable failure record becomes an exception that names the path, this endpoint, the target
  // and the kind. An error holder that is empty or of another type gives the general error below.
  if (const auto* record = serialization::data_cast<remote_exception_data>(error))
    throw remote_exception(path, GetEndpointId(), target.endpoint_name, kind, *record);
  throw exceptions::error(static_cast<std::int32_t>(kRemoteFailure), "Sending of {} {} by RPC failed.", path, kind);
}

// ---- snowballs ----

bool RpcEndpoint::SendSnowballToTarget(const full_endpoint_descr& target, outgoing_message& message,
                                       call_values& values) {
  return SendCallToTarget(notification_type::snowball, target, message, values);
}

bool RpcEndpoint::AttemptSnowball(const full_endpoint_descr& target, outgoing_message& message, call_values& values,
                                  serialization::const_holder_ptr& sent) {
  const std::vector<std::uint8_t>* parameters = &message.binary;
  std::vector<std::uint8_t> json_parameters;
  // The attempt works on copies of the two holders, so the caller's values change only when the
  // snowball was served.
  serialization::holder_ptr output = values.output;
  serialization::holder_ptr error = values.error;
  // A target that wants JSON gets all three values as JSON: its delivery reads them as one.
  const bool json = TargetWantsJson(values.input, target) || TargetWantsJson(values.output, target) ||
                    TargetWantsJson(values.error, target);
  if (json) {
    serialization::holder_ptr converted;
    // One value that cannot be converted is enough to leave the target unserved, and nothing has
    // been sent by then.
    if (!TryDataToJsonHolder(values.input, converted) || !TryDataToJsonHolder(values.output, output) ||
        !TryDataToJsonHolder(values.error, error))
      return false;
    sent = converted;
    json_parameters = WithCustomAsJson(message.binary);
    parameters = &json_parameters;
  }
  const std::int64_t timeout = CallTimeoutOf(message.parameters);
  auto once = [&] {
    const std::shared_ptr<SecureContextWrapper> context = GetSecureContext(target);
    // Snowballs need the v3 context, where requests ask for v1, and the synchronous procedure is
    // called on it.
    if (!context || context->context_v3() == nullptr) return false;
    // Output and error go in with their present values and are replaced only by a served answer. A
    // second call after a broken connection therefore sends the same values as the first.
    return SnowballByRpc(context, target.connection_name, message.path, sent, output, error, *parameters, timeout);
  };
  try {
    const bool served = with_one_retry(*this, target, once);
    // The copies hold the target's answer only in this case. Otherwise they may still be the JSON
    // form made for sending, which must not reach the caller.
    if (served) {
      if (json) {
        answer_from_json(output);
        answer_from_json(error);
      }
      values.output = output;
      values.error = error;
    }
    return served;
  } catch (const remote_exception_data_exception& failure) {
    ThrowSendFailure("snowball", target, message.path, failure.error());
  } catch (const std::exception& failure) {
    log_attempt_failure(failure, L"snowball", message.path, target);
    return false;
  }
}

bool RpcEndpoint::SnowballByRpc(const std::shared_ptr<SecureContextWrapper>& context, const std::wstring& target,
                                const std::string& path, const serialization::const_holder_ptr& input,
                                serialization::holder_ptr& output, serialization::holder_ptr& error,
                                const std::vector<std::uint8_t>& parameters, std::int64_t timeout) {
  // Three values travel with a snowball, and one that cannot be serialized is enough to give up
  // before calling.
  if (!serializable(input) || !serializable(output) || !serializable(error)) return false;
  const payload sent_input = payload_of(input);
  const payload sent_output = payload_of(output);
  const payload sent_error = payload_of(error);
  snowball_reply reply;
  LONG status = CallSnowballRoutingSafe([&]() -> LONG {
    if (void* context_v5 = context->context_v5()) {
      // Shared with the call and not a local, because an answer arriving after the time-out still
      // needs somewhere to be written when this function has returned.
      const auto shared_reply = std::make_shared<snowball_reply>();
      const RpcAsyncStateWithEvent call = RpcAsyncStateWithEvent::Create();
      const started_call started = CallSendSnowball(call, context_v5, path, sent_input, sent_output, sent_error,
                                                    parameters, shared_reply, task_container_, timeout);
      const auto result = static_cast<LONG>(AwaitCall(call, started, timeout));
      if (result != kTimedOut) reply = *shared_reply;
      return result;
    }
    return impl::SendSnowball(context->context_v3(), path, sent_input, sent_output, sent_error, parameters, reply);
  });
  // The answer is decoded into separate holders. If the second value turns out unreadable, the
  // first has not yet overwritten anything of the caller's.
  serialization::holder_ptr new_output;
  serialization::holder_ptr new_error;
  if (status == 0 && (!from_wire(new_output, reply.new_output) || !from_wire(new_error, reply.new_error)))
    status = kNoInterface;
  if (status == kRemoteFailure && !from_wire(new_error, reply.new_error)) status = kNoInterface;
  // Judged with the decoded error, so that a remote failure carries the target's error and not the
  // value that was sent to it. It throws for failures and so skips the assignments below.
  const bool served = judge_status(status, "Snowball", path, target, new_error);
  // Both values are replaced together. After a positive status, such as 1, the snowball goes on
  // with the output and error it came with.
  if (served) {
    output = new_output;
    error = new_error;
  }
  return served;
}

}  // namespace qel::event_routing::rpc::impl
