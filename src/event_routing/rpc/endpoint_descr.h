// How an endpoint is named: what a caller gives (endpoint_descr) and everything derived from it
// for one session (full_endpoint_descr): the RPC endpoint name, the binding texts and the
// identity towards peers.
#pragma once

#include <cstdint>
#include <string>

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

inline constexpr wchar_t kBindingPrefix[] = L"binding_str=";

std::wstring EndpointNameForSession(const endpoint_descr& descr, std::uint32_t session);
std::wstring BindingForSession(const endpoint_descr& descr, std::uint32_t session);
std::wstring ConnectionNameForSession(const endpoint_descr& descr, std::uint32_t session);
full_endpoint_descr FullDescrForSession(const endpoint_descr& descr, std::uint32_t session);

bool IsNilUuid(const platform::GUID& uuid);

}  // namespace qel::event_routing::rpc
