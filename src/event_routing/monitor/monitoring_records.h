// The records a monitor receives with every event, request and snowball: which handlers took part
// and how long they ran (seconds; NaN: not measured), with their JSON and byte forms. The byte
// forms are written as members of the payloads that carry a record.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "event_routing/monitor/request_handling_phase.h"
#include "event_routing/routing_parameters.h"
#include "serialization/streams.h"

namespace qel::event_routing::monitor {

inline constexpr double not_measured = std::numeric_limits<double>::quiet_NaN();

struct handler_info {
  std::int32_t pathLevel = -1;  // depth of the registration; 0 at the root
  std::string description;
};

struct handler_timing_info {
  std::int32_t pathLevel = -1;
  std::string description;
  double durationSec = not_measured;  // wall time
  double cpuSec = not_measured;       // the measuring thread's processor time
};

// Note the order of the times, cpuSec first.
struct event_handling_info_2 {
  routing_parameters attributes;
  std::vector<handler_info> handlers;  // the broadcast's handlers; empty for one handler run
  // Present only for one handler run; its description then begins "Sync: " or "Async: ".
  std::optional<handler_info> handlerInfo;
  double cpuSec = not_measured;
  double durationSec = not_measured;
};

struct request_handling_info_3 {
  routing_parameters attributes;
  request_handling_phase phase = request_handling_phase::before_handling;
  std::optional<handler_timing_info> activeHandler;  // the handler being asked
  std::optional<handler_timing_info> handledBy;      // the handler that claimed the request
  std::vector<handler_timing_info> notHandledBy;     // asked and declined, in order
  double durationSec = not_measured;
  double cpuSec = not_measured;
};

struct snowball_handling_info_3 {
  routing_parameters attributes;
  std::optional<handler_timing_info> activeHandler;  // the handler that is running
  std::vector<handler_timing_info> handledBy;        // those that ran, in order
  double durationSec = not_measured;
  double cpuSec = not_measured;
};

// JSON. Readers find members by name; a missing member, and every member of a value that is not
// an object, reads as null: empty attributes, NaN times, absent optionals, empty vectors,
// pathLevel -1, phase 0; a null description fails. A failed read leaves the target partly filled.
Json::Value ToJson(const handler_info& value);
void FromJson(const Json::Value& json, handler_info& value);
Json::Value ToJson(const handler_timing_info& value);
void FromJson(const Json::Value& json, handler_timing_info& value);
Json::Value ToJson(const event_handling_info_2& value);
void FromJson(const Json::Value& json, event_handling_info_2& value);
Json::Value ToJson(const request_handling_info_3& value);
void FromJson(const Json::Value& json, request_handling_info_3& value);
Json::Value ToJson(const snowball_handling_info_3& value);
void FromJson(const Json::Value& json, snowball_handling_info_3& value);

// The attributes form of routing parameters: [[name, {"numValue": n, "textValue": t}], ...] in map
// order. Reading: null is the empty map; the first occurrence of a name wins.
Json::Value AttributesToJson(const routing_parameters& attributes);
void AttributesFromJson(const Json::Value& json, routing_parameters& attributes);

// Byte forms (little-endian, no padding): counts are u32 and checked against the whole input
// before anything is allocated; an optional is a presence byte (any non-zero byte: present).
void Serialize(serialization::out_stream_ifc& stream, const handler_info& value);
void Deserialize(serialization::in_stream_ifc& stream, handler_info& value);
void Serialize(serialization::out_stream_ifc& stream, const handler_timing_info& value);
void Deserialize(serialization::in_stream_ifc& stream, handler_timing_info& value);
void Serialize(serialization::out_stream_ifc& stream, const event_handling_info_2& value);
void Deserialize(serialization::in_stream_ifc& stream, event_handling_info_2& value);
void Serialize(serialization::out_stream_ifc& stream, const request_handling_info_3& value);
void Deserialize(serialization::in_stream_ifc& stream, request_handling_info_3& value);
void Serialize(serialization::out_stream_ifc& stream, const snowball_handling_info_3& value);
void Deserialize(serialization::in_stream_ifc& stream, snowball_handling_info_3& value);

// u32 count, then per entry in map order: name, i64 number, text. The entries are read into a
// new map (first occurrence wins) that then replaces the target's contents.
void SerializeAttributes(serialization::out_stream_ifc& stream, const routing_parameters& attributes);
void DeserializeAttributes(serialization::in_stream_ifc& stream, routing_parameters& attributes);

}  // namespace qel::event_routing::monitor
