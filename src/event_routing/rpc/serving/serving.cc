/*
 * Answers incoming RPC calls: a routine takes the unpacked argument list of one call, finds what
 * the call is for and writes a result or out arguments back into the same call. Connect, its
 * confirmation and connect-back find their endpoint through the call's binding. Connect hands out
 * a context, and events, requests, snowballs, resending, disconnect and run-down find their
 * endpoint through that context, by way of the module's table of connection records. Ad hoc events
 * need no context and go straight to a named event routing. The module's accepting state, checked
 * directly or through a serving hold, turns calls away before an endpoint is used.
 */
#include "event_routing/rpc/serving/serving.h"

#include <string>

#include "event_routing/client.h"
#include "event_routing/rpc/endpoint/endpoint.h"
#include "event_routing/rpc/endpoint/handshake.h"
#include "event_routing/rpc/module_state.h"
#include "event_routing/rpc/serving/incoming.h"
#include "event_routing/rpc/wire/bindings.h"
#include "event_routing/rpc/wire/interfaces.h"
#include "event_routing/rpc/wire/wire_data.h"
#include "log/log_client.h"
#include "platform/processthreadsapi.h"
#include "root/text.h"
#include "tasklib/tasks/runnable.h"

#define QEL_SITE QEL_LOG_SITE("event_r_rpc", "E3B70A1D")

namespace qel::event_routing::rpc::impl {
namespace {

// After an Event, Request, Snowball or AdHocEvent, on every path: a handler must not leave the
// runtime's thread impersonating its caller.
class revert_after_serving {
 public:
  // Copies the path, so the destructor does not depend on what happens to the argument list during
  // the call.
  explicit revert_after_serving(const platform::rpc_arg& path) : path_(path.bytes) {}
  ~revert_after_serving() { tasklib::runnable::revert_leftover_impersonation(path_); }
  revert_after_serving(const revert_after_serving&) = delete;
  revert_after_serving& operator=(const revert_after_serving&) = delete;

 private:
  std::string path_;
};

// The caller of the call in progress; 0 when the runtime cannot name it.
std::uint32_t caller_pid() {
  platform::ULONG pid = 0;
  // A null binding asks about the call that this thread is serving. Callers of this function must
  // allow for 0: ServeConnect passes it on to the endpoint, and ServeServedHere finds it unequal
  // to its own process id.
  if (platform::I_RpcBindingInqLocalClientPID(nullptr, &pid) != platform::RPC_S_OK) return 0;
  return pid;
}

// A serving routine's reference to an endpoint, let go as ReleaseAfterServing says.
class reached_endpoint {
 public:
  reached_endpoint() = default;
  explicit reached_endpoint(std::shared_ptr<RpcEndpoint> endpoint) : endpoint_(std::move(endpoint)) {}
  // Not copyable, so that each reference taken is given to ReleaseAfterServing once.
  reached_endpoint(const reached_endpoint&) = delete;
  reached_endpoint& operator=(const reached_endpoint&) = delete;
  // The new endpoint is in place before the old one is released. When there was no old one, as in
  // resolve_context, ReleaseAfterServing gets an empty pointer; the destructor does the same when
  // no endpoint was reached.
  reached_endpoint& operator=(std::shared_ptr<RpcEndpoint> endpoint) {
    ReleaseAfterServing(std::exchange(endpoint_, std::move(endpoint)));
    return *this;
  }
  ~reached_endpoint() { ReleaseAfterServing(std::move(endpoint_)); }

  explicit operator bool() const { return endpoint_ != nullptr; }
  RpcEndpoint* operator->() const { return endpoint_.get(); }
  RpcEndpoint& operator*() const { return *endpoint_; }

 private:
  std::shared_ptr<RpcEndpoint> endpoint_;
};

// The endpoint of this process that the call addressed (by the call's binding, with the object
// the caller used, then without object); empty when there is none.
std::shared_ptr<RpcEndpoint> addressed_endpoint(const platform::rpc_server_call& call,
                                                full_endpoint_descr* described = nullptr) {
  const full_endpoint_descr descr = DescribeCallBinding(call.binding);
  // Filled in before the lookup, so a caller can log the id even when no endpoint is found.
  if (described != nullptr) *described = descr;
  const std::shared_ptr<Module> module = FindModuleState();
  return module ? module->FindAddressedEndpoint(descr.id) : nullptr;
}

// A call context resolved to its connection record (plain data, whose end reaches nothing) and
// endpoint.
struct resolved_context {
  // Declared before the endpoint, so it is destroyed after it: the record is still held while the
  // endpoint is being released.
  std::shared_ptr<ConnectionContextData> connection;
  reached_endpoint endpoint;
};

// 0, or the result of a context that does not lead to a serving endpoint: not in the module's
// table, its running flag cleared (without a flag: the module's), its endpoint gone.
platform::LONG resolve_context(void* handle, resolved_context& resolved) {
  // Without a module the connection stays empty, and the answer is the same as for a handle that
  // is not in the table. The handle serves only as a number to look up and is not dereferenced
  // here.
  const std::shared_ptr<Module> module = FindModuleState();
  if (module) resolved.connection = module->FindConnectionContext(reinterpret_cast<std::uintptr_t>(handle));
  if (!resolved.connection) return results::unknown_context;
  // A record may have no flag, so the pointer is tested before it is read. A record with a flag is
  // judged by that flag alone here.
  const bool running = resolved.connection->running ? resolved.connection->running->load() : AcceptingCalls();
  if (!running) return results::not_accepting;
  // The record does not keep its endpoint alive. Locking it gives a reference that lasts for the
  // rest of the call, or nothing when the endpoint has already gone.
  resolved.endpoint = resolved.connection->endpoint.lock();
  if (!resolved.endpoint) return results::endpoint_gone;
  return results::served;
}

// 641 while the module does not accept calls, else resolve_context's answer.
platform::LONG reach_endpoint(void* handle, resolved_context& resolved) {
  // Checked first because a record's own flag can still be set while the module as a whole no
  // longer accepts calls. disconnect skips this check and calls resolve_context directly.
  if (!AcceptingCalls()) return results::not_accepting;
  return resolve_context(handle, resolved);
}

// Disconnect and run-down: the endpoint's DisconnectImpl for a record that still serves.
void disconnect(void* handle) {
  // Other results are dropped: with no record, a cleared flag or a vanished endpoint there is
  // nothing to disconnect, and neither caller has a result to return.
  resolved_context resolved;
  if (resolve_context(handle, resolved) == results::served)
    resolved.endpoint->DisconnectImpl(resolved.connection.get());
}

routing_parameters parameters_of(const platform::rpc_arg& bytes) {
  return GetModule()->RoutingParametersFromBytes(reinterpret_cast<const std::uint8_t*>(bytes.bytes.data()),
                                                 bytes.bytes.size());
}

// Points into the argument's own string, so it is valid only as long as that argument is not
// changed.
const std::uint8_t* bytes_of(const platform::rpc_arg& arg) {
  return reinterpret_cast<const std::uint8_t*>(arg.bytes.data());
}

std::uint32_t length_of(const platform::rpc_arg& arg) { return static_cast<std::uint32_t>(arg.bytes.size()); }

}  // namespace

// Uses the same two steps as a request that reached no endpoint, so both kinds of refusal look
// alike on the wire. `type` is the index of the first argument of the out value.
void SetOutEmpty(std::vector<platform::rpc_arg>& args, unsigned type) {
  wire_out out;
  SetEmptyOut(out);
  MarshalWireOut(args, type, out);
}

void ServeConnect(platform::rpc_server_call& call) {
  platform::rpc_arg& context = call.args.back();
  // Cleared before the first possible return, so a refused Connect gives the caller a null context
  // and not whatever the slot held.
  context.context = nullptr;
  // Declared before the endpoint so that it is destroyed last: the endpoint reference is released
  // while the hold is still in place.
  const serving_hold hold;
  if (!hold) return;
  const std::uint32_t pid = caller_pid();
  const reached_endpoint endpoint(addressed_endpoint(call));
  if (!endpoint) return;
  context.context = endpoint->CreateSecureContextCommonImpl(pid, call.args[0].text.c_str(), call.args[1].number);
}

void ServeConfirmSecureContext(platform::rpc_server_call& call) {
  if (!AcceptingCalls()) return;
  full_endpoint_descr described;
  const reached_endpoint endpoint(addressed_endpoint(call, &described));
  const std::int32_t cookie = call.args[0].number;
  // Logged before the endpoint is tested, so the id and cookie of a confirmation that finds no
  // endpoint are on record too. The procedure returns no result, which leaves the log as the only
  // trace.
  log::Stream(log::level::debug, QEL_SITE)
      << "qel::event_routing::rpc::impl::ConfirmSecureContextImpl(" << described.id << ", " << cookie << ")";
  if (!endpoint) {
    log::Stream(log::level::info, QEL_SITE) << "No such an endpoint";
    return;
  }
  endpoint->ConfirmSecureContextImpl(cookie, caller_pid());
}

void ServeDisconnect(platform::rpc_server_call& call) {
  // The handle is taken out and the slot nulled before the hold is tried, so the caller gets a
  // null context back even when the module has closed. To the RPC runtime a null context on return
  // means that the context has ended.
  void* const handle = call.args[0].context;
  call.args[0].context = nullptr;
  const serving_hold hold;
  if (hold) disconnect(handle);
}

// The layer runs it outside a call, where nothing would catch what it throws.
void RunDownContext(void* context) noexcept {
  // An exception that left this noexcept function would end the process. Logging can throw as
  // well, hence the inner try inside the handler.
  try {
    const serving_hold hold;
    if (hold) disconnect(context);
  } catch (const std::exception& failure) {
    try {
      log::LogException(log::level::error, QEL_SITE, failure, "qel::event_routing::rpc::impl::RunDownContext");
    } catch (...) {
    }
  } catch (...) {
  }
}

void ServeEvent(platform::rpc_server_call& call) {
  const std::vector<platform::rpc_arg>& args = call.args;
  // Declared first so that it is destroyed last: the impersonation check runs after the connection
  // scope has ended and the endpoint has been released.
  const revert_after_serving revert(args[params::event_path]);
  resolved_context resolved;
  call.result = reach_endpoint(args[0].context, resolved);
  if (call.result != results::served) return;
  // Opened only after the result was checked, because the connection is null when the context is
  // unknown.
  const serving_connection_scope serving(*resolved.connection);
  call.result = resolved.endpoint->AdmitEvent(
      args[params::event_path].bytes.c_str(), args[params::event_type].bytes.c_str(),
      bytes_of(args[params::event_data]), length_of(args[params::event_data]), bytes_of(args[params::event_parameters]),
      length_of(args[params::event_parameters]));
}

// A request or a snowball: the endpoint its context leads to admits it, and its output and error
// go back, empty when no endpoint was reached.
template <typename Admit>
void ServeWithOutputAndError(platform::rpc_server_call& call, unsigned path, unsigned output_type,
                             unsigned error_type, Admit admit) {
  std::vector<platform::rpc_arg>& args = call.args;
  const revert_after_serving revert(args[path]);
  // Both outs live until the end of the function: `admit` fills them through pointers, and they
  // are marshalled only after it has returned.
  wire_out output;
  wire_out error;
  resolved_context resolved;
  call.result = reach_endpoint(args[0].context, resolved);
  if (call.result == results::served) {
    const serving_connection_scope serving(*resolved.connection);
    call.result = admit(*resolved.endpoint, output, error);
  } else {
    // `admit` did not run on this path, so the outs are set here; the marshalling below then needs
    // no case of its own.
    SetEmptyOut(output);
    SetEmptyOut(error);
  }
  MarshalWireOut(args, output_type, output);
  MarshalWireOut(args, error_type, error);
}

void ServeRequest(platform::rpc_server_call& call) {
  // The same list that ServeWithOutputAndError writes to. The inputs are read inside the lambda,
  // which finishes before the outs are marshalled into the list.
  const std::vector<platform::rpc_arg>& args = call.args;
  ServeWithOutputAndError(
      call, params::request_path, params::request_output_type, params::request_error_type,
      [&args](RpcEndpoint& endpoint, wire_out& output, wire_out& error) {
        return endpoint.AdmitRequest(args[params::request_path].bytes.c_str(),
                                     args[params::request_input_type].bytes.c_str(),
                                     bytes_of(args[params::request_input]), length_of(args[params::request_input]),
                                     &output.type, &output.data, &output.length, &error.type, &error.data,
                                     &error.length, bytes_of(args[params::request_parameters]),
                                     length_of(args[params::request_parameters]));
      });
}

void ServeSnowball(platform::rpc_server_call& call) {
  const std::vector<platform::rpc_arg>& args = call.args;
  ServeWithOutputAndError(
      call, params::snowball_path, params::snowball_new_output_type, params::snowball_new_error_type,
      [&args](RpcEndpoint& endpoint, wire_out& output, wire_out& error) {
        // A snowball brings an output and an error with it. The new ones go to separate arguments,
        // so the incoming pair can be read while the new pair is produced.
        return endpoint.AdmitSnowball(
            args[params::snowball_path].bytes.c_str(), args[params::snowball_input_type].bytes.c_str(),
            bytes_of(args[params::snowball_input]), length_of(args[params::snowball_input]),
            args[params::snowball_output_type].bytes.c_str(), bytes_of(args[params::snowball_output]),
            length_of(args[params::snowball_output]), args[params::snowball_error_type].bytes.c_str(),
            bytes_of(args[params::snowball_error]), length_of(args[params::snowball_error]), &output.type,
            &output.data, &output.length, &error.type, &error.data, &error.length,
            bytes_of(args[params::snowball_parameters]), length_of(args[params::snowball_parameters]));
      });
}

void ServeAskForResending(platform::rpc_server_call& call) {
  const std::vector<platform::rpc_arg>& args = call.args;
  resolved_context resolved;
  call.result = reach_endpoint(args[0].context, resolved);
  if (call.result != results::served) return;
  const serving_connection_scope serving(*resolved.connection);
  // The numbers arrive signed and are passed on as unsigned: -1 would become 4294967295.
  call.result = resolved.endpoint->AskForResendingServerImpl(*resolved.connection, args[1].bytes, args[2].text,
                                                             static_cast<std::uint32_t>(args[3].number),
                                                             static_cast<std::uint32_t>(args[4].number));
}

void ServeConnectBack(platform::rpc_server_call& call) {
  if (!AcceptingCalls()) return;
  const std::uint32_t pid = caller_pid();
  // The reference lasts only for this if statement, so the endpoint is released as soon as
  // ConnectBackImpl returns.
  if (const reached_endpoint endpoint(addressed_endpoint(call)); endpoint)
    endpoint->ConnectBackImpl(pid, call.args[0].text);
}

void ServeServedHere(platform::rpc_server_call& call) {
  // Only a call from this same process counts, since it shows that the name it was made through is
  // served here. A caller that cannot be named gives 0, which does not match.
  if (!AcceptingCalls() || caller_pid() != platform::GetCurrentProcessId()) return;
  const full_endpoint_descr descr = DescribeCallBinding(call.binding);
  if (descr.endpoint_name.empty()) return;
  if (const std::shared_ptr<Module> module = FindModuleState()) module->AddServedName(descr.endpoint_name);
}

void ServeAdHocEvent(platform::rpc_server_call& call) {
  std::vector<platform::rpc_arg>& args = call.args;
  // This procedure has no context argument in front, so every argument sits one place lower than
  // its params constant, which counts from the form with a context. The two routines without
  // context below subtract 1 for the same reason.
  const revert_after_serving revert(args[params::event_path - 1]);
  if (!AcceptingCalls()) {
    call.result = results::not_accepting;
    return;
  }
  try {
    const full_endpoint_descr descr = DescribeCallBinding(call.binding);
    const std::string& path = args[params::event_path - 1].bytes;
    const std::string& type = args[params::event_type - 1].bytes;
    const std::string& bytes = args[params::event_data - 1].bytes;
    serialization::holder_ptr data;
    // Data that cannot be read from the wire ends the call here, before anything is broadcast.
    if (!DataFromWire(data, type.c_str(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                      static_cast<std::uint32_t>(bytes.size()), true))
      return;
    routing_parameters parameters = parameters_of(args[params::event_parameters - 1]);
    // Declared outside AddSenderProcessInfo so that what it registers is kept until BroadcastEvent
    // has returned.
    std::shared_ptr<tasklib::keep_registered> cookie;
    AddSenderProcessInfo(parameters, cookie);
    // Written after the caller's parameters were read, so these two values replace any the caller
    // sent under the same names. The level is the lowest signed 32-bit number.
    parameters[parameter_names::rpc_receiver_endpoint_id] = {0, root::to_narrow(descr.id)};
    parameters[parameter_names::endpoint_trust_level] = {-2147483648LL, {}};
    GetModule()->GetNamedEventRouting("rpc_adhoc")->BroadcastEvent(path, data, parameters, nullptr);
  } catch (const std::exception& failure) {
    log::LogException(log::level::error, QEL_SITE, failure, "qel::event_routing::rpc::impl::ServeAdHocEvent");
  }
}

// Interface E procedures 5 and 6 are not implemented: empty outs, 0x80004001.
void ServeRequestWithoutContext(platform::rpc_server_call& call) {
  SetOutEmpty(call.args, params::request_output_type - 1);
  SetOutEmpty(call.args, params::request_error_type - 1);
  call.result = results::not_implemented;
}

void ServeSnowballWithoutContext(platform::rpc_server_call& call) {
  SetOutEmpty(call.args, params::snowball_new_output_type - 1);
  SetOutEmpty(call.args, params::snowball_new_error_type - 1);
  call.result = results::not_implemented;
}

}  // namespace qel::event_routing::rpc::impl
