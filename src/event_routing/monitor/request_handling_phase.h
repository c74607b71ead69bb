// The phases of a request's dispatch as monitors see them, with their JSON names.
#pragma once

#include <json/value.h>

#include <cstdint>

#include "serialization/json_enum_maps.h"

namespace qel::event_routing::monitor {

// Values travel as 32 bits; a value outside the named ones is kept as it is.
enum class request_handling_phase : std::int32_t {
  before_handling = 0,       // "beforeHandling": a new record
  local_handlers = 1,        // "localHandlers"
  all_handlers = 2,          // "allHandlers"
  fallback_handlers = 3,     // "fallbackHandlers"
  finished = 4,              // "finished"
  redirection_handlers = 5,  // "redirectionHandlers"
  rpc = 6,                   // "rpc": set by the RPC bridge on the requests it sends
};

// The JSON names, in value order, for the serialization library's enumeration maps.
serialization::enum_json_names<request_handling_phase> serialization_enum_names(request_handling_phase);

// {"value": n} and "name" when the value has one.
Json::Value ToJson(const request_handling_phase& phase);
// A number (any 32-bit value), a name, or an object with "value" (preferred) or "name"; errors
// are the enumeration readers'. Null is the caller's business.
void FromJson(const Json::Value& json, request_handling_phase& phase);

}  // namespace qel::event_routing::monitor
