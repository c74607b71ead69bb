/*
 * Reads object members by name without ever inserting one, unlike JsonCpp's non-const operator[].
 */
#include "event_routing/json_member.h"

#include <cstring>

#include "serialization/json_forms.h"

namespace qel::event_routing::detail {

const Json::Value* find_json_member(const Json::Value& json, const char* name) {
  // JsonCpp's find fails on arrays, strings and numbers, so they are turned away first.
  if (!json.isObject()) return nullptr;
  return json.find(name, name + std::strlen(name));
}

const Json::Value& json_member(const Json::Value& json, const char* name) {
  const Json::Value* found = find_json_member(json, name);
  return found != nullptr ? *found : serialization::NullJsonValue();
}

}  // namespace qel::event_routing::detail
