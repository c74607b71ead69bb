#include <cmath>
#include <cstddef>

#include "event_routing/json_member.h"
#include "event_routing/monitor/monitoring_records.h"
#include "root/exceptions.h"
#include "serialization/json_forms.h"

namespace qel::event_routing::monitor {
namespace {

using event_routing::detail::json_member;

void read_time(const Json::Value& json, double& value) {
  if (json.isNull()) {
    value = not_measured;
    return;
  }
  serialization::FromJson(json, value);
}

void read_path_level(const Json::Value& json, std::int32_t& value) {
  if (json.isNull()) {
    value = -1;
    return;
  }
  serialization::FromJson(json, value);
}

// An optional that was absent is made present with the defaults first.
template <typename T>
void read_optional_record(const Json::Value& json, std::optional<T>& value) {
  if (json.isNull()) {
    value.reset();
    return;
  }
  if (!value) value.emplace();
  FromJson(json, *value);
}

template <typename T>
void read_record_vector(const Json::Value& json, std::vector<T>& value) {
  if (json.isNull()) {
    value.clear();
    return;
  }
  if (!json.isArray()) throw exceptions::error("qel::serialization::SeqContainerFromJson: Array value expected.");
  value.resize(json.size());
  for (std::size_t i = 0; i < value.size(); ++i) FromJson(serialization::detail::json_element(json, i), value[i]);
}

template <typename T>
Json::Value optional_record_to_json(const std::optional<T>& value) {
  return value ? ToJson(*value) : Json::Value();
}

template <typename T>
Json::Value record_vector_to_json(const std::vector<T>& value) {
  Json::Value json(Json::arrayValue);
  for (const T& element : value) json.append(ToJson(element));
  return json;
}

void read_attribute(const Json::Value& pair, routing_parameters& attributes) {
  if (!pair.isArray()) serialization::detail::throw_from_json("Array value expected.");
  if (pair.size() != 2) serialization::detail::throw_from_json("Array size should be exactly 2.");
  std::string name;
  serialization::FromJson(serialization::detail::json_element(pair, 0), name);
  const Json::Value& value = serialization::detail::json_element(pair, 1);
  routing_parameter_value entry;
  const Json::Value& number = json_member(value, "numValue");
  if (!number.isNull()) serialization::FromJson(number, entry.number);
  serialization::FromJson(json_member(value, "textValue"), entry.text);
  attributes.emplace(std::move(name), std::move(entry));  // the first occurrence wins
}

}  // namespace

Json::Value AttributesToJson(const routing_parameters& attributes) {
  Json::Value json(Json::arrayValue);
  for (const auto& [name, value] : attributes) {
    Json::Value entry(Json::objectValue);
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
  serialization::FromJson(json_member(json, "description"), value.description);
}

Json::Value ToJson(const handler_timing_info& value) {
  Json::Value json(Json::objectValue);
  json["pathLevel"] = Json::Value(static_cast<Json::Int>(value.pathLevel));
  json["description"] = value.description;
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
  json["handlers"] = record_vector_to_json(value.handlers);
  json["handlerInfo"] = optional_record_to_json(value.handlerInfo);
  json["cpuSec"] = Json::Value(value.cpuSec);
  json["durationSec"] = Json::Value(value.durationSec);
  return json;
}

void FromJson(const Json::Value& json, event_handling_info_2& value) {
  AttributesFromJson(json_member(json, "attributes"), value.attributes);
  read_record_vector(json_member(json, "handlers"), value.handlers);
  read_optional_record(json_member(json, "handlerInfo"), value.handlerInfo);
  read_time(json_member(json, "cpuSec"), value.cpuSec);
  read_time(json_member(json, "durationSec"), value.durationSec);
}

Json::Value ToJson(const request_handling_info_3& value) {
  Json::Value json(Json::objectValue);
  json["attributes"] = AttributesToJson(value.attributes);
  json["phase"] = ToJson(value.phase);
  json["activeHandler"] = optional_record_to_json(value.activeHandler);
  json["handledBy"] = optional_record_to_json(value.handledBy);
  json["notHandledBy"] = record_vector_to_json(value.notHandledBy);
  json["durationSec"] = Json::Value(value.durationSec);
  json["cpuSec"] = Json::Value(value.cpuSec);
  return json;
}

void FromJson(const Json::Value& json, request_handling_info_3& value) {
  AttributesFromJson(json_member(json, "attributes"), value.attributes);
  const Json::Value& phase = json_member(json, "phase");
  if (phase.isNull()) {
    value.phase = request_handling_phase::before_handling;
  } else {
    FromJson(phase, value.phase);
  }
  read_optional_record(json_member(json, "activeHandler"), value.activeHandler);
  read_optional_record(json_member(json, "handledBy"), value.handledBy);
  read_record_vector(json_member(json, "notHandledBy"), value.notHandledBy);
  read_time(json_member(json, "durationSec"), value.durationSec);
  read_time(json_member(json, "cpuSec"), value.cpuSec);
}

Json::Value ToJson(const snowball_handling_info_3& value) {
  Json::Value json(Json::objectValue);
  json["attributes"] = AttributesToJson(value.attributes);
  json["activeHandler"] = optional_record_to_json(value.activeHandler);
  json["handledBy"] = record_vector_to_json(value.handledBy);
  json["durationSec"] = Json::Value(value.durationSec);
  json["cpuSec"] = Json::Value(value.cpuSec);
  return json;
}

void FromJson(const Json::Value& json, snowball_handling_info_3& value) {
  AttributesFromJson(json_member(json, "attributes"), value.attributes);
  read_optional_record(json_member(json, "activeHandler"), value.activeHandler);
  read_record_vector(json_member(json, "handledBy"), value.handledBy);
  read_time(json_member(json, "durationSec"), value.durationSec);
  read_time(json_member(json, "cpuSec"), value.cpuSec);
}

}  // namespace qel::event_routing::monitor
