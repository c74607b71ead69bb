// The serving of incoming Event, Request and Snowball calls that passed admission: the wire form
// of the call decoded into a message of this process (data values, routing parameters, the
// caller's identity and impersonation token), handed to the endpoint's local delivery, and the
// answer of a request or snowball written back as out values in memory of MIDL_user_allocate
// (a handler's exception as remote_exception_data). Also the JSON routes that delivery takes for
// data a sender converted to JSON on this endpoint's behalf.
#pragma once

#include <cstdint>
#include <vector>

#include "event_routing/routing_parameters.h"
#include "platform/rpcndr.h"
#include "serialization/data.h"

namespace qel::event_routing::rpc {

namespace impl {
class RpcEndpoint;
}  // namespace impl

// One out value as the serving side hands it to the runtime: a type name, bytes and their count,
// each block from MIDL_user_allocate (null: none).
struct wire_out {
  char* type = nullptr;
  std::uint8_t* data = nullptr;
  std::uint32_t length = 0;
};

// Frees the blocks and leaves the value null.
void ReleaseWireOut(wire_out& out);
// One value's out-arguments set to the empty value of a refused or failed call (an allocated
// empty type name from ClearRemoteOutput, no data, 0), so that the caller's stub can always free
// them. What they held is freed first, so that an answer written halfway does not leak;
// std::bad_alloc leaves them null.
void SetEmptyOut(char** type, std::uint8_t** data, std::uint32_t* length);
inline void SetEmptyOut(wire_out& out) { SetEmptyOut(&out.type, &out.data, &out.length); }
// The value into the call's arguments starting at `type` (type text, bytes, length), as the stub
// marshals it; the blocks are freed.
void MarshalWireOut(std::vector<platform::rpc_arg>& args, unsigned type, wire_out& out);

// 0 delivered; 1 undecodable data; 0x80004005 an exception (logged).
platform::LONG EventRoutingImpl(impl::RpcEndpoint& endpoint, const char* path, const char* type,
                                const std::uint8_t* data, std::uint32_t length, const std::uint8_t* parameters,
                                std::uint32_t parameters_length);
// 0 handled; 1 undecodable input or not handled here; 0x8007000E no memory for the answer;
// 0x80004005 an exception (the error out value then carries remote_exception_data when it could
// be written).
platform::LONG RequestRoutingImpl(impl::RpcEndpoint& endpoint, const char* path, const char* input_type,
                                  const std::uint8_t* input, std::uint32_t input_length, char** output_type,
                                  std::uint8_t** output, std::uint32_t* output_length, char** error_type,
                                  std::uint8_t** error, std::uint32_t* error_length, const std::uint8_t* parameters,
                                  std::uint32_t parameters_length);
// As RequestRoutingImpl, with no "not handled": 1 only for a value that does not decode (unknown
// types are refused).
platform::LONG SnowballRoutingImpl(impl::RpcEndpoint& endpoint, const char* path, const char* input_type,
                                   const std::uint8_t* input, std::uint32_t input_length, const char* output_type,
                                   const std::uint8_t* output, std::uint32_t output_length, const char* error_type,
                                   const std::uint8_t* error, std::uint32_t error_length, char** new_output_type,
                                   std::uint8_t** new_output, std::uint32_t* new_output_length, char** new_error_type,
                                   std::uint8_t** new_error, std::uint32_t* new_error_length,
                                   const std::uint8_t* parameters, std::uint32_t parameters_length);

// The request with its JSON input turned into typed data ("custom_as_json" removed) and the
// answer turned back into JSON; input that does not convert is sent as it came. Whether a
// handler of this process handled it.
bool RouteRequestFromJson(const std::string& path, const serialization::const_holder_ptr& input,
                          serialization::holder_ptr& output, serialization::holder_ptr& error,
                          routing_parameters& parameters);
// The snowball with its three values turned into typed data, when all three convert, and its
// output and error turned back into JSON; otherwise nothing is routed.
void RouteSnowballFromJson(const std::string& path, const serialization::const_holder_ptr& input,
                           serialization::holder_ptr& output, serialization::holder_ptr& error,
                           routing_parameters& parameters);

}  // namespace qel::event_routing::rpc
