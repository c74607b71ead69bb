#include "event_routing/monitor/request_handling_phase.h"

#include "event_routing/json_member.h"
#include "lifetime/singleton.h"
#include "root/exceptions.h"
#include "serialization/json_forms.h"

namespace qel::event_routing::monitor {
namespace {

using phase_maps_singleton =
    lifetime::basic_singleton<request_handling_phase_ConversionMaps, lifetime::const_longevity_traits<10>>;

[[noreturn]] void throw_phase_error(const char* ending) {
  throw exceptions::error(std::string("qel::serialization::impl::EnumConversionMaps<enum qel::event_routing::monitor::"
                                      "request_handling_phase>") +
                          ending);
}

void from_number(const Json::Value& json, request_handling_phase& phase) {
  if (!json.isNumeric()) throw_phase_error("::FromNumber: numeric value expected.");
  std::int32_t value = 0;
  serialization::FromJson(json, value);
  phase = static_cast<request_handling_phase>(value);
}

void from_string(const Json::Value& json, request_handling_phase& phase) {
  if (!json.isString()) throw_phase_error("::FromString: string value expected.");
  const auto& names = request_handling_phase_ConversionMaps::instance().name_to_value();
  const auto found = names.find(json.asString());
  if (found == names.end()) throw_phase_error("::FromString: unknown enum name.");
  phase = static_cast<request_handling_phase>(found->second);
}

}  // namespace

request_handling_phase_ConversionMaps::request_handling_phase_ConversionMaps() {
  add(0, "beforeHandling");
  add(1, "localHandlers");
  add(2, "allHandlers");
  add(3, "fallbackHandlers");
  add(4, "finished");
  add(5, "redirectionHandlers");
  add(6, "rpc");
}

const request_handling_phase_ConversionMaps& request_handling_phase_ConversionMaps::instance() {
  return phase_maps_singleton::instance();
}

void request_handling_phase_ConversionMaps::add(std::int32_t value, const std::string& name) {
  if (!value_to_name_.emplace(value, name).second) throw exceptions::fatal("Duplcate values are not supported");
  if (!name_to_value_.emplace(name, value).second) throw exceptions::fatal("Duplcate names are not supported");
}

Json::Value ToJson(const request_handling_phase& phase) {
  const auto value = static_cast<std::int32_t>(phase);
  Json::Value json(Json::objectValue);
  json["value"] = Json::Value(static_cast<Json::Int>(value));
  const auto& names = request_handling_phase_ConversionMaps::instance().value_to_name();
  if (const auto found = names.find(value); found != names.end()) json["name"] = found->second;
  return json;
}

void FromJson(const Json::Value& json, request_handling_phase& phase) {
  if (json.isNumeric()) return from_number(json, phase);
  if (json.isString()) return from_string(json, phase);
  if (!json.isObject()) throw_phase_error("::EnumFromJson: Object value expected.");
  if (const Json::Value* value = event_routing::detail::find_json_member(json, "value"))
    return from_number(*value, phase);
  if (const Json::Value* name = event_routing::detail::find_json_member(json, "name")) return from_string(*name, phase);
  throw_phase_error("::EnumFromJson: Neither 'value' nor 'name' is member of JSON value");
}

}  // namespace qel::event_routing::monitor
