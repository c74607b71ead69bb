// The argument lists of the calls that carry a payload, in the parameter order of the wire
// contract, and the out values read back from them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "event_routing/rpc/wire/async_calls.h"
#include "platform/rpcndr.h"
#include "serialization/data.h"

namespace qel::event_routing::rpc::impl {

// The value's type name and bytes; no value: an empty type name and no bytes.
// qel::exceptions::error "qel::event_routing::rpc::ToBytePtr: Invalid serialized data" for a
// value that gives no bytes but a length.
payload PayloadOf(const serialization::IData* data);

// With a context first (A3, E2), or without (D0: `with_context` false).
std::vector<platform::rpc_arg> EventArgs(bool with_context, void* context, const std::string& path, const payload& data,
                                         const std::vector<std::uint8_t>& parameters);
// A4 and E3 (E5 without the context).
std::vector<platform::rpc_arg> RequestArgs(bool with_context, void* context, const std::string& path,
                                           const payload& input, const std::vector<std::uint8_t>& parameters);
// C2 and E4 (E6 without the context).
std::vector<platform::rpc_arg> SnowballArgs(bool with_context, void* context, const std::string& path,
                                            const payload& input, const payload& output, const payload& error,
                                            const std::vector<std::uint8_t>& parameters);

// The out value whose type text sits at `type` (data and length follow it); a null type or
// data reads as empty.
payload OutPayload(const std::vector<platform::rpc_arg>& args, unsigned type);
request_reply RequestReplyOf(const std::vector<platform::rpc_arg>& args);
snowball_reply SnowballReplyOf(const std::vector<platform::rpc_arg>& args);

}  // namespace qel::event_routing::rpc::impl
