// The names of an endpoint derived from its endpoint_descr for one session: the RPC endpoint
// name, the binding texts and the identity towards peers (full_endpoint_descr).
#pragma once

#include <cstdint>
#include <string>

#include "event_routing/rpc_endpoint_descr.h"
#include "platform/windef.h"

namespace qel::event_routing::rpc {

inline constexpr wchar_t kBindingPrefix[] = L"binding_str=";

std::wstring EndpointNameForSession(const endpoint_descr& descr, std::uint32_t session);
std::wstring BindingForSession(const endpoint_descr& descr, std::uint32_t session);
std::wstring ConnectionNameForSession(const endpoint_descr& descr, std::uint32_t session);
full_endpoint_descr FullDescrForSession(const endpoint_descr& descr, std::uint32_t session);

bool IsNilUuid(const platform::GUID& uuid);

}  // namespace qel::event_routing::rpc
