// Member lookup for the JSON readers of event routing's records.
#pragma once

#include <json/value.h>

namespace qel::event_routing::detail {

// The member, or null when the value is not an object or has no such member.
const Json::Value* find_json_member(const Json::Value& json, const char* name);
// The member, or the shared JSON null (a missing member reads as null).
const Json::Value& json_member(const Json::Value& json, const char* name);

}  // namespace qel::event_routing::detail
