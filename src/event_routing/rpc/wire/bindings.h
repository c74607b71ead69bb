// String bindings, binding handles and endpoint descriptors from names and from the binding of
// an incoming call. Failures give empty texts or null handles and leave the RPC status as the
// thread's last error: callers treat them as a peer that cannot be reached.
#pragma once

#include <memory>
#include <string>

#include "event_routing/rpc/endpoint/endpoint_descr.h"
#include "platform/rpcdce.h"
#include "root/handles.h"

namespace qel::event_routing::rpc::impl {

// A client binding handle; freed with its holder (a null handle is not freed).
struct binding_handle_traits {
  using handle_type = platform::RPC_BINDING_HANDLE;
  static handle_type invalid() { return nullptr; }
  static void close(handle_type handle) { platform::RpcBindingFree(&handle); }
};
using binding_handle = handles::unique_handle<binding_handle_traits>;
// Shared between the users of one binding; the last release frees the handle.
using shared_binding_handle = std::shared_ptr<binding_handle>;

// The lowercase text of the UUID; empty on failure.
std::wstring UuidToText(const platform::GUID& uuid);
// "[uuid@]ncalrpc:[endpoint]" (no object part for the nil UUID); empty with the status as the
// last error on failure.
std::wstring ComposeStringBinding(const platform::GUID& object_uuid, const std::wstring& endpoint);
// A client binding handle for the descriptor's binding; null with the status as the last error.
platform::RPC_BINDING_HANDLE CreateBindingHandle(const full_endpoint_descr& descr);

// Text that does not begin with exactly "binding_str=" is a plain endpoint name; the rest after
// it is a string binding giving the endpoint and the object UUID. A binding that does not parse,
// has no endpoint or a bad UUID gives {empty name, plain, nil}.
endpoint_descr ParseConnectionName(const std::wstring& text);
// A string binding alone (no "binding_str=" before it), parsed as ParseConnectionName parses one.
endpoint_descr ParseStringBinding(const std::wstring& binding);
full_endpoint_descr FullDescrFromConnectionName(const std::wstring& text);
// The endpoint that the caller of the call in progress addressed (server binding of the call);
// every text empty when the binding has no text.
full_endpoint_descr DescribeCallBinding(platform::RPC_BINDING_HANDLE binding);

// The endpoint of this process that received a message that came over RPC: from the string
// binding in "rpc_receiver_endpoint_id", else from the connection name in
// "rpc_receiver_endpoint_name"; an empty name when the message carries neither.
endpoint_descr ReceiverDescrOf(const routing_parameters& parameters);
// The endpoint that sent it: from the connection name in "rpc_sender_endpoint_full_name"; an
// empty name without it.
endpoint_descr SenderDescrOf(const routing_parameters& parameters);

}  // namespace qel::event_routing::rpc::impl
