#include "serialization/json_forms.h"

#include "root/text.h"

namespace qel::serialization {

const Json::Value& NullJsonValue() {
  static const Json::Value null;
  return null;
}

namespace detail {

void throw_from_json(const char* what, std::int32_t code) {
  const std::string message = std::string("qel::serialization::FromJson: ") + what;
  throw exceptions::error(code, message.c_str());
}

std::int64_t json_int64(const Json::Value& json) {
  if (!json.isNumeric()) throw_from_json("Numeric value expected.");
  return json.asInt64();
}

std::uint64_t json_uint64(const Json::Value& json) {
  if (!json.isNumeric()) throw_from_json("Numeric value expected.");
  return json.asUInt64();
}

const Json::Value& json_element(const Json::Value& array, std::size_t index) {
  return array[static_cast<Json::ArrayIndex>(index)];
}

}  // namespace detail

void FromJson(const Json::Value& json, bool& value) {
  if (!json.isBool()) detail::throw_from_json("Boolean value expected.");
  value = json.asBool();
}
Json::Value ToJson(const bool& value) { return Json::Value(value); }

void FromJson(const Json::Value& json, char& value) {
  signed char narrow = 0;
  try {
    FromJson(json, narrow);
  } catch (...) {
    value = static_cast<char>(narrow);
    throw;
  }
  value = static_cast<char>(narrow);
}
Json::Value ToJson(const char& value) { return Json::Value(static_cast<Json::Int64>(static_cast<signed char>(value))); }

void FromJson(const Json::Value& json, float& value) {
  if (!json.isNumeric()) detail::throw_from_json("Numeric value expected.");
  value = json.asFloat();
}
Json::Value ToJson(const float& value) { return Json::Value(static_cast<double>(value)); }

void FromJson(const Json::Value& json, double& value) {
  if (!json.isNumeric()) detail::throw_from_json("Numeric value expected.");
  value = json.asDouble();
}
Json::Value ToJson(const double& value) { return Json::Value(value); }

void FromJson(const Json::Value& json, long double& value) {
  double wire = 0;
  FromJson(json, wire);
  value = wire;
}
Json::Value ToJson(const long double& value) { return Json::Value(static_cast<double>(value)); }

void FromJson(const Json::Value& json, std::string& value) {
  if (!json.isString()) detail::throw_from_json("String value expected.");
  value = json.asString();
}
Json::Value ToJson(const std::string& value) { return Json::Value(value); }

void FromJson(const Json::Value& json, std::wstring& value) {
  if (!json.isString()) detail::throw_from_json("String value expected.");
  value = root::to_wide(json.asString());
}
Json::Value ToJson(const std::wstring& value) { return Json::Value(root::to_narrow(value)); }

void FromJson(const Json::Value& json, Json::Value& value) { value = json; }
Json::Value ToJson(const Json::Value& value) { return value; }

}  // namespace qel::serialization
