// Private to the platform layer: UUID texts and string bindings of local RPC.
#pragma once

#include <string>
#include <string_view>

#include "platform/rpcdce.h"

namespace qel::platform::rpc {

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lowercase.
std::wstring uuid_text(const UUID& uuid);
// Exactly that form, hexadecimal digits of either case; false otherwise.
bool parse_uuid(std::wstring_view text, UUID& uuid);

// "[object@]protseq:[address][[endpoint]]": the endpoint runs from the first '[' after the
// colon to the final ']' (it may hold brackets of its own).
struct string_binding {
  std::wstring object;
  std::wstring protseq;
  std::wstring address;
  std::wstring endpoint;
  bool has_endpoint = false;
};
// RPC_S_INVALID_STRING_BINDING when the text has no protocol part, or a '[' without the final
// ']'; the parts are not judged.
RPC_STATUS parse_string_binding(std::wstring_view text, string_binding& parts);
std::wstring compose_string_binding(const UUID& object, const std::wstring& endpoint);

// The checks of RpcBindingFromStringBindingW but the endpoint's: "ncalrpc" (any case), no
// network address, an endpoint part, a UUID or nothing before '@'.
RPC_STATUS judge_string_binding(std::wstring_view text, UUID& object, std::wstring& endpoint);

// A wide string for RpcStringFreeW; null when out of memory.
wchar_t* new_rpc_string(const std::wstring& text);

}  // namespace qel::platform::rpc
