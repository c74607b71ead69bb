// The functions of rpcdce.h that local RPC servers offer (see server.h and server_state.h).
#include "platform/rpc/server.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/process/tokens.h"
#include "platform/rpc/client.h"
#include "platform/rpc/server_pool.h"
#include "platform/rpc/server_state.h"
#include "platform/rpc/strings.h"
#include "platform/securitybaseapi.h"

namespace qel::platform::rpc {

// Keeps the tables that local RPC servers work from: endpoints, interface registrations and object
// types, all in one shared state() guarded by one lock. The entry points check their arguments
// first, then look up and change those tables under the lock; closing an endpoint and running down
// context handles happen after it is released. The functions that take a call's binding find the
// call with call_of and answer from the connection it came over. The small functions at the top
// read counters and set a pool time for tests.
std::size_t live_server_connections() {
  std::lock_guard guard(state().lock);
  return state().connections;
}

std::size_t live_server_contexts() {
  std::lock_guard guard(state().lock);
  return state().contexts.size();
}

std::size_t server_threads() { return pool::threads(); }

void set_server_thread_idle_leave(std::chrono::milliseconds after) { pool::set_idle_leave(after); }

std::uint64_t server_buffered_frame_bytes() { return reserved_frame_bytes(); }

namespace {

// A definition without procedures may leave its table null. With one or more, a null table is
// refused before the loop indexes it, and one invalid procedure refuses the whole interface.
bool valid_interface(RPC_IF_HANDLE definition) {
  if (definition == nullptr || (definition->procedure_count > 0 && definition->procedures == nullptr)) return false;
  for (unsigned i = 0; i < definition->procedure_count; ++i)
    if (!valid_procedure(definition->procedures[i])) return false;
  return true;
}

}  // namespace
}  // namespace qel::platform::rpc

namespace qel::platform {

// The second and fourth parameters are unnamed and have no effect.
RPC_STATUS RpcServerUseProtseqEpW(RPC_WSTR protseq, unsigned, RPC_WSTR endpoint, void*) {
  if (protseq == nullptr || endpoint == nullptr) return RPC_S_INVALID_ARG;
  UUID ignored{};
  std::wstring name;
  // The endpoint is judged by the parser that reads whole string bindings, so "ncalrpc" and
  // "follow" become "ncalrpc:[follow]". An endpoint that does not come back from it unchanged is
  // refused below.
  const std::wstring binding = std::wstring(protseq) + L":[" + endpoint + L"]";
  if (const RPC_STATUS status = rpc::judge_string_binding(binding, ignored, name); status != RPC_S_OK)
    return status == RPC_S_PROTSEQ_NOT_SUPPORTED ? status : RPC_S_INVALID_ENDPOINT_FORMAT;
  if (name != endpoint || rpc::socket_name(name).empty()) return RPC_S_INVALID_ENDPOINT_FORMAT;
  // Held from the duplicate check to the emplace, so two callers with the same name cannot both
  // find it free and both listen.
  std::lock_guard guard(rpc::state().lock);
  if (rpc::state().endpoints.count(name) != 0) return RPC_S_DUPLICATE_ENDPOINT;
  rpc::unique_fd listener;
  rpc::file_identity file;
  // Without a serving thread or a listener nothing would be served: refused, and tried again
  // by the next endpoint.
  if (!rpc::start_serving()) return RPC_S_OUT_OF_RESOURCES;
  if (const RPC_STATUS status = rpc::listen_endpoint(name, listener, file); status != RPC_S_OK)
    return status;
  auto server = std::make_shared<rpc::endpoint_server>(name, std::move(listener), file);
  // The server enters the map only once started. If it cannot start, its socket is removed by the
  // identity listen_endpoint gave, and no entry is left to make a later attempt a duplicate.
  if (!server->start()) {
    rpc::remove_endpoint_socket(name, file);
    return RPC_S_OUT_OF_RESOURCES;
  }
  rpc::state().endpoints.emplace(name, server);
  return RPC_S_OK;
}

RPC_STATUS RpcServerCloseEndpointW(RPC_WSTR endpoint) {
  if (endpoint == nullptr) return RPC_S_INVALID_ARG;
  std::shared_ptr<rpc::endpoint_server> server;
  {
    std::lock_guard guard(rpc::state().lock);
    auto found = rpc::state().endpoints.find(endpoint);
    if (found == rpc::state().endpoints.end()) return RPC_S_INVALID_ENDPOINT_FORMAT;
    // Moving the pointer out keeps the server alive past the erase, so close() can run without the
    // state's lock.
    server = std::move(found->second);
    rpc::state().endpoints.erase(found);
  }
  server->close();
  return RPC_S_OK;
}

RPC_STATUS RpcServerRegisterIf2(RPC_IF_HANDLE interface_spec, UUID* manager_type, RPC_MGR_EPV* manager_epv, unsigned,
                                unsigned max_calls, unsigned max_rpc_size, RPC_IF_CALLBACK_FN* security_callback) {
  if (!rpc::valid_interface(interface_spec) || security_callback != nullptr) return RPC_S_INVALID_ARG;
  const UUID type = manager_type != nullptr ? *manager_type : UUID{};
  // Only the nil type may come without a manager table; a null manager_type counts as nil.
  if (!UuidIsNil(type) && manager_epv == nullptr) return RPC_S_UNKNOWN_MGR_TYPE;
  auto made = std::make_shared<rpc::registration>();
  // The definition and the manager table are kept as pointers, not copied, so both must outlive
  // the registration.
  made->definition = interface_spec;
  made->type = type;
  made->epv = static_cast<const rpc_routine*>(manager_epv);
  // Zero asks for the default: max_calls 0 becomes RPC_C_LISTEN_MAX_CALLS_DEFAULT, while 2 stays
  // 2.
  made->max_calls = max_calls == 0 ? RPC_C_LISTEN_MAX_CALLS_DEFAULT : max_calls;
  made->max_size = max_rpc_size;
  std::lock_guard guard(rpc::state().lock);
  // A duplicate is the same definition pointer with the same manager type; one definition may be
  // registered once for each type.
  for (const auto& existing : rpc::state().registrations)
    if (existing->definition == interface_spec && rpc::same_uuid(existing->type, type)) return RPC_S_ALREADY_REGISTERED;
  rpc::state().registrations.push_back(std::move(made));
  return RPC_S_OK;
}

// Registers with the default call limit, the largest 32-bit value as size limit and no security
// callback, which RpcServerRegisterIf2 would refuse.
RPC_STATUS RpcServerRegisterIf(RPC_IF_HANDLE interface_spec, UUID* manager_type, RPC_MGR_EPV* manager_epv) {
  return RpcServerRegisterIf2(interface_spec, manager_type, manager_epv, RPC_IF_AUTOLISTEN,
                              RPC_C_LISTEN_MAX_CALLS_DEFAULT, 0xFFFFFFFFu, nullptr);
}

RPC_STATUS RpcServerUnregisterIfEx(RPC_IF_HANDLE interface_spec, UUID* manager_type, int rundown_context_handles) {
  bool removed = false;
  {
    std::lock_guard guard(rpc::state().lock);
    auto& registrations = rpc::state().registrations;
    for (auto it = registrations.begin(); it != registrations.end();) {
      // A null argument matches everything, so two nulls remove every registration.
      const bool match = (interface_spec == nullptr || (*it)->definition == interface_spec) &&
                         (manager_type == nullptr || rpc::same_uuid((*it)->type, *manager_type));
      if (!match) {
        ++it;
        continue;
      }
      // erase returns the element after the removed one, so the iterator must not be advanced here
      // as well.
      it = registrations.erase(it);
      removed = true;
    }
  }
  if (!removed) return RPC_S_UNKNOWN_IF;
  // Runs after the lock's scope has ended, and only when a registration was removed.
  if (rundown_context_handles)
    rpc::run_down([interface_spec](const rpc::server_context& context) {
      return interface_spec == nullptr || context.made_by == interface_spec;
    });
  return RPC_S_OK;
}

RPC_STATUS RpcObjectSetType(UUID* object_uuid, UUID* type_uuid) {
  if (object_uuid == nullptr || UuidIsNil(*object_uuid)) return RPC_S_INVALID_ARG;
  std::lock_guard guard(rpc::state().lock);
  const auto key = rpc::uuid_key(*object_uuid);
  // A null or nil type takes the object's entry away; this succeeds even if there was none.
  if (type_uuid == nullptr || UuidIsNil(*type_uuid))
    rpc::state().object_types.erase(key);
  else
    rpc::state().object_types[key] = *type_uuid;
  return RPC_S_OK;
}

RPC_STATUS RpcIfInqId(RPC_IF_HANDLE interface_spec, RPC_IF_ID* interface_id) {
  if (interface_spec == nullptr || interface_id == nullptr) return RPC_S_INVALID_ARG;
  *interface_id = {interface_spec->id.SyntaxGUID, interface_spec->id.SyntaxVersion.MajorVersion,
                   interface_spec->id.SyntaxVersion.MinorVersion};
  return RPC_S_OK;
}

namespace {

// One fact of the connection a call came over, for the call's own binding.
template <typename Value, typename Fact>
RPC_STATUS inquire_call_connection(RPC_BINDING_HANDLE binding, Value* value, Fact fact) {
  if (value == nullptr) return RPC_S_INVALID_ARG;
  RPC_STATUS status = RPC_S_OK;
  // Without a call, the caller gets the status handed to call_of, and *value stays unwritten.
  const rpc::call_info* call = rpc::call_of(binding, status);
  if (call == nullptr) return status;
  *value = static_cast<Value>(fact(*call->connection));
  return RPC_S_OK;
}

}  // namespace

RPC_STATUS I_RpcBindingInqLocalClientPID(RPC_BINDING_HANDLE binding, ULONG* pid) {
  return inquire_call_connection(binding, pid, [](const auto& connection) { return connection.peer.pid; });
}

RPC_STATUS RpcBindingInqCallConnection(RPC_BINDING_HANDLE binding, ULONGLONG* connection) {
  return inquire_call_connection(binding, connection, [](const auto& link) { return link.serial; });
}

RPC_STATUS RpcBindingInqCallerSid(RPC_BINDING_HANDLE binding, SID* sid) {
  if (sid == nullptr) return RPC_S_INVALID_ARG;
  RPC_STATUS status = RPC_S_OK;
  const rpc::call_info* call = rpc::call_of(binding, status);
  if (call == nullptr) return status;
  *sid = detail::user_sid(call->connection->peer.uid);
  return RPC_S_OK;
}

RPC_STATUS RpcImpersonateClient(RPC_BINDING_HANDLE binding) {
  RPC_STATUS status = RPC_S_OK;
  const rpc::call_info* call = rpc::call_of(binding, status);
  if (call == nullptr) return status;
  // Takes on the uid of the connection's peer, the same one RpcBindingInqCallerSid reports as a
  // SID; RpcRevertToSelf ends it.
  detail::impersonate_identity(call->connection->peer.uid);
  return RPC_S_OK;
}

RPC_STATUS RpcRevertToSelf() {
  RPC_STATUS status = RPC_S_OK;
  // There is no binding parameter, so call_of is asked with null, and its status is returned when
  // it finds no call.
  if (rpc::call_of(nullptr, status) == nullptr) return status;
  RevertToSelf();
  return RPC_S_OK;
}

RPC_STATUS RpcBindingToStringBindingW(RPC_BINDING_HANDLE binding, RPC_WSTR* string_binding) {
  if (string_binding == nullptr) return RPC_S_INVALID_ARG;
  std::wstring endpoint;
  UUID object{};
  {
    std::lock_guard guard(rpc::state().lock);
    // The handle may be a client binding instead, so the cast pointer is only looked up among the
    // live calls and is read only when found there. Endpoint and object are copied under the lock,
    // since the call may end once it is released.
    auto* call = static_cast<const rpc::call_info*>(binding);
    if (rpc::state().calls.count(call) != 0) {
      endpoint = call->connection->endpoint;
      object = call->object;
    }
  }
  // An endpoint still empty means the handle was no live call; it is then tried as a client
  // binding.
  if (endpoint.empty() && !rpc::client_binding_target(binding, endpoint, object)) return RPC_S_INVALID_BINDING;
  *string_binding = rpc::new_rpc_string(rpc::compose_string_binding(object, endpoint));
  return *string_binding == nullptr ? RPC_S_OUT_OF_MEMORY : RPC_S_OK;
}

}  // namespace qel::platform
