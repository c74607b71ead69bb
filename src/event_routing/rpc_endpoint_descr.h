// How the RPC bridge names an endpoint: what a caller gives (endpoint_descr) and everything the
// bridge derives from it for one session (full_endpoint_descr), with the endpoint's flags and the
// callbacks its creator supplies. Plain data, shared by the bridge's interface (rpc_module_slot.h)
// and the bridge itself, which derives the names (event_routing/rpc/endpoint/endpoint_descr.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "event_routing/routing_parameters.h"
#include "platform/windef.h"

namespace qel::event_routing::rpc {

enum naming : std::uint32_t {
  plain = 0,        // the name as given
  per_session = 1,  // the name, ":" and the session id
};

struct endpoint_descr {
  std::wstring name;
  std::uint32_t naming = plain;  // any other value than plain or per_session: an empty name
  platform::GUID object_uuid{};  // nil: none
};

struct full_endpoint_descr {
  std::int32_t naming = plain;
  std::wstring endpoint_name;    // the server endpoint for the session
  std::wstring connection_name;  // endpoint_name, or "binding_str=" + binding with an object
  std::wstring binding;          // "[uuid@]ncalrpc:[endpoint_name]"
  std::wstring id;               // the same text as binding
  std::wstring binding_without_object;
  platform::GUID object_uuid{};
};

// A bit set.
using RpcEndpointFlags = std::uint32_t;
namespace endpoint_flags {
// Peers are asked to send custom (non-JSON) data to this endpoint as JSON, and JSON that
// arrives marked "custom_as_json" is kept as JSON.
inline constexpr RpcEndpointFlags ReceiveCustomAsJson = 1;
}  // namespace endpoint_flags

// Scoped: the bridge's event types live in the namespace qel::event_routing::rpc::event.
enum class notification_type : std::uint32_t { event = 0, request = 1, snowball = 2 };

// Whether the process of that id may talk to the endpoint.
using trust_predicate = std::function<bool(std::uint32_t process_id)>;
// Whether a message of that kind and parameters goes to the session.
using routing_filter =
    std::function<bool(notification_type type, const routing_parameters& parameters, std::uint32_t session_id)>;
// The sessions of a resend target to which a message goes; empty: none.
using sessions_function = std::function<std::vector<std::uint32_t>(notification_type type, const std::string& path,
                                                                   const routing_parameters& parameters)>;

}  // namespace qel::event_routing::rpc
