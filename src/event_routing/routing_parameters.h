// Routing parameters: the name-to-value map that travels with every event, request and snowball
// and steers its delivery, the names the routing code knows, and the map's byte and text forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qel::event_routing {

struct routing_parameter_value {
  std::int64_t number = 0;
  std::string text;

  bool operator==(const routing_parameter_value&) const = default;
};

// Ordered by plain byte comparison of the names. Code that changes parameters for a further hop
// copies the map first.
using routing_parameters = std::map<std::string, routing_parameter_value>;

// The names the routing code reads or writes. "Presence" names are tested only for existence.
namespace parameter_names {
inline constexpr const char* target_session = "target_session";
inline constexpr const char* prefer_local_request_handlers = "prefer_local_request_handlers";
// Spelled so on the wire.
inline constexpr const char* skip_request_fallbacks = "skip_request_fallbacsk";
// Spelled so on the wire.
inline constexpr const char* suppress_not_processed_exception = "supress_not_processed_exception";
inline constexpr const char* synchronous = "synchronous";
inline constexpr const char* cumulative_event_count = "cumulative_event_count";
inline constexpr const char* monitoring_message_id = "monitoring_message_id";
inline constexpr const char* monitoring_message_pid = "monitoring_message_pid";
inline constexpr const char* custom_as_json = "custom_as_json";
inline constexpr const char* direct_rpc_call = "direct_rpc_call";
inline constexpr const char* rpc_call_timeout_ms = "rpc_call_timeout_ms";
inline constexpr const char* resend_to_other_connected_endpoints = "resend_to_other_connected_endpoints";
inline constexpr const char* rpc_sender_process = "rpc_sender_process";
inline constexpr const char* rpc_sender_session = "rpc_sender_session";
inline constexpr const char* rpc_original_sender_process = "rpc_original_sender_process";
inline constexpr const char* rpc_original_sender_session = "rpc_original_sender_session";
inline constexpr const char* rpc_impersonation_token = "rpc_impersonation_token";
inline constexpr const char* rpc_sender_endpoint_name = "rpc_sender_endpoint_name";
inline constexpr const char* rpc_sender_endpoint_full_name = "rpc_sender_endpoint_full_name";
inline constexpr const char* rpc_sender_endpoint_session = "rpc_sender_endpoint_session";
inline constexpr const char* rpc_receiver_endpoint_name = "rpc_receiver_endpoint_name";
inline constexpr const char* rpc_receiver_endpoint_id = "rpc_receiver_endpoint_id";
inline constexpr const char* endpoint_trust_level = "endpoint_trust_level";
inline constexpr const char* required_trust_level = "required_trust_level";
inline constexpr const char* do_not_monitor = "do_not_monitor";
}  // namespace parameter_names

// The numbers of "target_session" with a meaning of their own; any other number is a session
// identifier (its low 32 bits).
namespace target_sessions {
inline constexpr std::int64_t none = -3;  // the message stays in this process
inline constexpr std::int64_t any = -2;
inline constexpr std::int64_t active = -1;  // the connected session's peer only
}  // namespace target_sessions

// True only when "target_session" is present with the number -3.
bool IsTargetSessionNone(const routing_parameters& parameters);

namespace detail {

// Entries in map order, joined by "; ", each "<name>= text: '<text>', number: <number>".
std::string RoutingParametersToText(const routing_parameters& parameters);

// The byte form: per entry in map order u32 name length, name, i64 number, u32 text length,
// text (little-endian); no count, so an empty map is no bytes.
std::vector<std::uint8_t> RoutingParametersToBytes(const routing_parameters& parameters);
// Bytes from another process: every field is bounds-checked; qel::exceptions::error "Invalid
// binary event routing data" when one is cut short. A repeated name keeps its last value.
routing_parameters RoutingParametersFromBytes(const std::uint8_t* data, std::size_t size);

}  // namespace detail

}  // namespace qel::event_routing
