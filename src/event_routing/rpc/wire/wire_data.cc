/*
 * Turns wire triples of type name, bytes and length into data holders and back, and adds the
 * caller's process, session and token to routing parameters. Decoding asks the serialization
 * module for data of the named type and can fall back to a container for unknown types. Encoding
 * copies into memory from MIDL_user_allocate, which the receiver of the outs frees with
 * MIDL_user_free. The caller functions pass a null binding, meaning the call served on the current
 * thread, so they must run on that thread.
 */
#include "event_routing/rpc/wire/wire_data.h"

#include <cstring>

#include "event_routing/rpc/wire/runtime_support.h"
#include "log/log_client.h"
#include "platform/processthreadsapi.h"
#include "platform/rpcdce.h"
#include "platform/winnt.h"
#include "root/handles.h"
#include "root/systools.h"
#include "serialization/bin_serialization_module.h"
#include "serialization/data_types.h"
#include "tasklib/cancellation/keep_registered.h"

#define QEL_SITE QEL_LOG_SITE("event_r_rpc", "C81E2F56")

namespace qel::event_routing::rpc {
namespace {

constexpr std::uint32_t kUnknownSession = 0xFFFFFFFF;

// Wraps bytes of an unregistered type in unknown_data, keeping the wire's type name beside a copy
// of the bytes. The holder is assigned only once the value is complete, so a failure leaves it as
// it was.
bool unknown_from_wire(serialization::holder_ptr& holder, const char* type_name, const std::uint8_t* data,
                       std::uint32_t length) {
  serialization::holder_ptr made =
      serialization::GetBinSerializationModule()->CreateData(serialization::UnknownDataTypeName());
  if (!made) return false;
  auto* unknown = dynamic_cast<serialization::SerializableData<serialization::unknown_data>*>(made->GetData());
  if (unknown == nullptr) return false;
  serialization::unknown_data& value = unknown->MakeWritable();
  value.type = type_name;
  value.data.assign(data, data + length);
  holder = std::move(made);
  return true;
}

// A token of the caller's identity, opened while impersonating it; the thread is reverted
// before this returns. Null when none could be had.
platform::HANDLE caller_token() {
  if (platform::RpcImpersonateClient(nullptr) != platform::RPC_S_OK) return nullptr;
  platform::HANDLE token = nullptr;
  // TRUE has the access check made against the process's own identity; otherwise the impersonated
  // caller would need the right to open this token.
  if (!platform::OpenThreadToken(platform::GetCurrentThread(), platform::TOKEN_IMPERSONATE, platform::TRUE, &token))
    token = nullptr;
  // Runs whether or not the token was opened, so the thread does not go on working as the caller.
  // An opened token stays valid after the revert.
  platform::RpcRevertToSelf();
  return token;
}

}  // namespace

std::string CallerAccount() {
  platform::SID sid{};
  if (platform::RpcBindingInqCallerSid(nullptr, &sid) != platform::RPC_S_OK) return {};
  return systools::sid_account_key(sid);
}

bool DataFromWire(serialization::holder_ptr& holder, const char* type_name, const std::uint8_t* data,
                  std::uint32_t length, bool keep_unknown) {
  // Emptied first, so a false return or a missing type name never leaves the previous value
  // behind.
  holder.reset();
  if (type_name == nullptr || *type_name == '\0') return true;
  if (data == nullptr && length != 0) return false;
  static const std::uint8_t kNoBytes = 0;
  // Zero bytes may arrive as a null pointer; the calls below then get a valid address with length
  // 0.
  if (data == nullptr) data = &kNoBytes;
  serialization::holder_ptr made = serialization::GetBinSerializationModule()->CreateData(type_name);
  if (made && made->GetData() != nullptr) {
    made->GetData()->SetSerializedData(data, length);
    holder = std::move(made);
    return true;
  }
  return keep_unknown && unknown_from_wire(holder, type_name, data, length);
}

bool DataToWire(const serialization::IData* data, char** type_name, std::uint8_t** bytes, std::uint32_t* length) {
  *type_name = nullptr;
  *bytes = nullptr;
  *length = 0;
  std::string name;
  const std::uint8_t* source = nullptr;
  std::size_t size = 0;
  if (data != nullptr) {
    name = data->GetTypeName();
    data->GetSerializedData(source, size);
  }
  // The extra byte holds the terminator, so even the empty name of absent data takes a one-byte
  // allocation.
  auto* name_copy = static_cast<char*>(MIDL_user_allocate(name.size() + 1));
  if (name_copy == nullptr) return false;
  std::memcpy(name_copy, name.c_str(), name.size() + 1);
  std::uint8_t* bytes_copy = nullptr;
  if (size != 0) {
    bytes_copy = static_cast<std::uint8_t*>(MIDL_user_allocate(size));
    if (bytes_copy == nullptr) {
      // The outs are still null here; freeing the name leaves the caller nothing to release.
      MIDL_user_free(name_copy);
      return false;
    }
    std::memcpy(bytes_copy, source, size);
  }
  *type_name = name_copy;
  *bytes = bytes_copy;
  *length = static_cast<std::uint32_t>(size);
  return true;
}

void AddSenderProcessInfo(routing_parameters& parameters, std::shared_ptr<tasklib::keep_registered>& cookie) {
  // A value that came with the message names nothing in this process: without a token of our
  // own, handlers would take it for one of our handles.
  parameters.erase(parameter_names::rpc_impersonation_token);
  platform::ULONG pid = 0;
  if (platform::I_RpcBindingInqLocalClientPID(nullptr, &pid) != platform::RPC_S_OK) pid = 0;
  platform::DWORD session = kUnknownSession;
  if (!platform::ProcessIdToSessionId(pid, &session)) session = kUnknownSession;
  parameters[parameter_names::rpc_sender_process] = {pid, {}};
  parameters[parameter_names::rpc_sender_session] = {session, {}};
  // Unlike the assignments above, insert leaves an existing entry alone, so a forwarded message
  // keeps the first sender: an original process of 77 stays 77 while the sender process is
  // overwritten.
  parameters.insert({parameter_names::rpc_original_sender_process, {pid, {}}});
  parameters.insert({parameter_names::rpc_original_sender_session, {session, {}}});
  const platform::HANDLE token = caller_token();
  if (token == nullptr) {
    log::Stream(log::level::warning, QEL_SITE)
        << "qel::event_routing::rpc::RpcImpersonationToken: Cannot get impersonation token";
    // A cookie that does nothing, so the caller holds a non-null one on both paths.
    cookie = tasklib::make_reg_cookie([] {});
    return;
  }
  parameters[parameter_names::rpc_impersonation_token] = {
      static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(token)), {}};
  // The cookie's callback shares ownership of the handle and closes it when run. The number stored
  // in the parameters is only a borrowed copy, usable no longer than the cookie is kept.
  auto owned = std::make_shared<handles::kernel_handle>(token);
  cookie = tasklib::make_reg_cookie([owned] { owned->reset(); });
}

}  // namespace qel::event_routing::rpc
