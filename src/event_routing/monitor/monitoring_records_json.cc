/*
 * Turns the monitoring records into JSON values and back. Writers build an object with every
 * member present; readers look members up by name, so their order in the text does not matter. The
 * small helpers at the top decide what null means for times, path levels and attributes, and the
 * record readers use them so that a missing member and an explicit null are treated alike. Handler
 * records are converted on their own and also as elements of the vectors and optionals inside the
 * larger records.
 */
#include <cmath>
#include <cstddef>

#include "event_routing/monitor/monitoring_records.h"
#include "root/exceptions.h"
#include "serialization/json_forms.h"

namespace qel::event_routing::monitor {
namespace {

// Optionals and vectors of records take the serialization library's JSON forms, which find the
// record forms below by their namespace.

// A missing member, or a member of something that is no object, reads as null.
constexpr auto json_member = &serialization::detail::json_member_of;

// Sets the target even for null, so that a record used a second time does not keep its old time.
// It also closes the round trip for NaN, which JsonCpp's writers print as null by default.
void read_time(const Json::Value& json, double& value) {
  if (json.isNull()) {
    value = not_measured;
    return;
  }
  serialization::FromJson(json, value);
}

// Null gives -1, the level a new record starts with, and not 0, which would mean the root.
void read_path_level(const Json::Value& json, std::int32_t& value) {
  if (json.isNull()) {
    value = -1;
    return;
  }
  serialization::FromJson(json, value);
}

void read_attribute(const Json::Value& pair, routing_parameters& attributes) {
  if (!pair.isArray()) serialization::detail::throw_from_json("Array value expected.");
  // Checked before elements 0 and 1 are taken. An entry with a third element is refused, not cut
  // short.
  if (pair.size() != 2) serialization::detail::throw_from_json("Array size should be exactly 2.");
  std::string name;
  serialization::FromJson(serialization::detail::json_element(pair, 0), name);
  const Json::Value& value = serialization::detail::json_element(pair, 1);
  routing_parameter_value entry;
  const Json::Value& number = json_member(value, "numValue");
  // A missing number keeps the value that `entry` was created with. The text has no such guard:
  // its null goes to the string reader and fails as a null description does, so the pair ["a",
  // {"numValue": 3}] is refused.
  if (!number.isNull()) serialization::FromJson(number, entry.number);
  serialization::FromJson(json_member(value, "textValue"), entry.text);
  attributes.emplace(std::move(name), std::move(entry));  // the first occurrence wins
}

}  // namespace

Json::Value AttributesToJson(const routing_parameters& attributes) {
  // Starts as an array, so that an empty map is written as [] and not as null; both read back as
  // empty.
  Json::Value json(Json::arrayValue);
  for (const auto& [name, value] : attributes) {
    Json::Value entry(Json::objectValue);
    // The cast selects JsonCpp's 64-bit integer constructor, so large numbers are not rounded
    // through a double.
    entry["numValue"] = Json::Value(static_cast<Json::Int64>(value.number));
    entry["textValue"] = value.text;
    Json::Value pair(Json::arrayValue);
    pair.append(name);
    pair.append(std::move(entry));
    json.append(std::move(pair));
  }
  return json;
}

void AttributesFromJson(const Json::Value& json, routing_parameters& attributes) {
  if (json.isNull()) {
    attributes.clear();
    return;
  }
  // Tested before the clear, so a value of the wrong kind leaves the target untouched. A bad
  // element further on does not: with a good pair "a" followed by the number 5, "a" is already in
  // the map when the exception is thrown.
  if (!json.isArray()) serialization::detail::throw_from_json("Array value expected.");
  attributes.clear();
  for (Json::ArrayIndex i = 0; i < json.size(); ++i) read_attribute(json[i], attributes);
}

Json::Value ToJson(const handler_info& value) {
  Json::Value json(Json::objectValue);
  json["pathLevel"] = Json::Value(static_cast<Json::Int>(value.pathLevel));
  json["description"] = value.description;
  return json;
}

void FromJson(const Json::Value& json, handler_info& value) {
  read_path_level(json_member(json, "pathLevel"), value.pathLevel);
  // Goes to the string reader without a null check, so a record without a description is refused,
  // whereas one without a path level is accepted.
  serialization::FromJson(json_member(json, "description"), value.description);
}

Json::Value ToJson(const handler_timing_info& value) {
  Json::Value json(Json::objectValue);
  json["pathLevel"] = Json::Value(static_cast<Json::Int>(value.pathLevel));
  json["description"] = value.description;
  // An unmeasured time is stored as NaN in the value, not left out, so code that reads the value
  // directly must test for it.
  json["durationSec"] = Json::Value(value.durationSec);
  json["cpuSec"] = Json::Value(value.cpuSec);
  return json;
}

void FromJson(const Json::Value& json, handler_timing_info& value) {
  read_path_level(json_member(json, "pathLevel"), value.pathLevel);
  serialization::FromJson(json_member(json, "description"), value.description);
  read_time(json_member(json, "durationSec"), value.durationSec);
  read_time(json_member(json, "cpuSec"), value.cpuSec);
}

Json::Value ToJson(const event_handling_info_2& value) {
  Json::Value json(Json::objectValue);
  json["attributes"] = AttributesToJson(value.attributes);
  // The library's namespace has to be named: lookup by argument for a vector or optional of these
  // records searches std and this namespace, not the library's.
  json["handlers"] = serialization::ToJson(value.handlers);
  json["handlerInfo"] = serialization::ToJson(value.handlerInfo);
  json["cpuSec"] = Json::Value(value.cpuSec);
  json["durationSec"] = Json::Value(value.durationSec);
  return json;
}

void FromJson(const Json::Value& json, event_handling_info_2& value) {
  // Attributes are read first, so when a later member fails they already hold the new contents.
  AttributesFromJson(json_member(json, "attributes"), value.attributes);
  serialization::FromJson(json_member(json, "handlers"), value.handlers);
  serialization::FromJson(json_member(json, "handlerInfo"), value.handlerInfo);
  read_time(json_member(json, "cpuSec"), value.cpuSec);
  read_time(json_member(json, "durationSec"), value.durationSec);
}

Json::Value ToJson(const request_handling_info_3& value) {
  Json::Value json(Json::objectValue);
  json["attributes"] = AttributesToJson(value.attributes);
  json["phase"] = ToJson(value.phase);
  json["activeHandler"] = serialization::ToJson(value.activeHandler);
  json["handledBy"] = serialization::ToJson(value.handledBy);
  json["notHandledBy"] = serialization::ToJson(value.notHandledBy);
  json["durationSec"] = Json::Value(value.durationSec);
  json["cpuSec"] = Json::Value(value.cpuSec);
  return json;
}

void FromJson(const Json::Value& json, request_handling_info_3& value) {
  AttributesFromJson(json_member(json, "attributes"), value.attributes);
  const Json::Value& phase = json_member(json, "phase");
  // Null is handled here because the phase has no helper of its own at the top. Setting the value
  // explicitly also keeps a reused record from holding on to the phase of its last message.
  if (phase.isNull()) {
    value.phase = request_handling_phase::before_handling;
  } else {
    // Unqualified on purpose: the form for the phase belongs to this namespace, unlike the
    // library's forms for optionals and vectors below.
    FromJson(phase, value.phase);
  }
  serialization::FromJson(json_member(json, "activeHandler"), value.activeHandler);
  serialization::FromJson(json_member(json, "handledBy"), value.handledBy);
  serialization::FromJson(json_member(json, "notHandledBy"), value.notHandledBy);
  read_time(json_member(json, "durationSec"), value.durationSec);
  read_time(json_member(json, "cpuSec"), value.cpuSec);
}

Json::Value ToJson(const snowball_handling_info_3& value) {
  Json::Value json(Json::objectValue);
  json["attributes"] = AttributesToJson(value.attributes);
  json["activeHandler"] = serialization::ToJson(value.activeHandler);
  // An array here, even with a single handler, where the request record has one optional under the
  // same name; a reader has to know which record it holds.
  json["handledBy"] = serialization::ToJson(value.handledBy);
  json["durationSec"] = Json::Value(value.durationSec);
  json["cpuSec"] = Json::Value(value.cpuSec);
  return json;
}

void FromJson(const Json::Value& json, snowball_handling_info_3& value) {
  AttributesFromJson(json_member(json, "attributes"), value.attributes);
  serialization::FromJson(json_member(json, "activeHandler"), value.activeHandler);
  // A missing list reads as empty, so it cannot be told apart from a snowball that no handler ran
  // for.
  serialization::FromJson(json_member(json, "handledBy"), value.handledBy);
  read_time(json_member(json, "durationSec"), value.durationSec);
  read_time(json_member(json, "cpuSec"), value.cpuSec);
}

}  // namespace qel::event_routing::monitor
