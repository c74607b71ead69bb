/*
 * Reads and writes the JSON forms of the basic types and holds the name lookup behind every
 * enumeration. Readers check the JSON type before they convert, because the accessors of JsonCpp
 * would turn one type into another without complaint. Wrong types are reported through
 * throw_from_json or, for enumerations, through Fail, which puts the enumeration's name in front.
 */
#include "serialization/json_forms.h"

#include "root/text.h"

namespace qel::serialization {

// A function-local static is created once, on first use, even with several threads; the reference
// can therefore be handed out in place of a missing member.
const Json::Value& NullJsonValue() {
  static const Json::Value null;
  return null;
}

namespace detail {

void throw_from_json(const char* what, std::int32_t code) {
  const std::string message = std::string("qel::serialization::FromJson: ") + what;
  throw exceptions::error(code, message.c_str());
}

// The fraction of a real number is dropped, so 5.7 gives 5. A number outside the signed 64-bit
// range makes asInt64 throw JsonCpp's own exception.
std::int64_t json_int64(const Json::Value& json) {
  if (!json.isNumeric()) throw_from_json("Numeric value expected.");
  return json.asInt64();
}

// A negative number does not wrap around: asUInt64 throws for it.
std::uint64_t json_uint64(const Json::Value& json) {
  if (!json.isNumeric()) throw_from_json("Numeric value expected.");
  return json.asUInt64();
}

const Json::Value& json_element(const Json::Value& array, std::size_t index) {
  // The const operator[] gives JSON null for an index past the end and does not grow the array.
  return array[static_cast<Json::ArrayIndex>(index)];
}

// Passing both ends means the name needs no terminating zero. A member that holds JSON null gives
// a pointer to it, while a missing one gives nullptr.
const Json::Value* find_member(const Json::Value& object, std::string_view name) {
  return object.find(name.data(), name.data() + name.size());
}

// Missing members, null members and values that are no object look alike to the caller. The check
// comes first because find accepts only objects and null. The result may point into the object and
// must not outlive it.
const Json::Value& json_member_of(const Json::Value& object, const char* name) {
  if (!object.isObject()) return NullJsonValue();
  const Json::Value* member = find_member(object, name);
  return member != nullptr ? *member : NullJsonValue();
}

}  // namespace detail

void FromJson(const Json::Value& json, bool& value) {
  // Numbers are refused, although asBool would accept 1 as true.
  if (!json.isBool()) detail::throw_from_json("Boolean value expected.");
  value = json.asBool();
}
Json::Value ToJson(const bool& value) { return Json::Value(value); }

// Going through signed char gives the same numbers whether the platform's char is signed or not.
void FromJson(const Json::Value& json, char& value) {
  signed char narrow = 0;
  try {
    FromJson(json, narrow);
  } catch (...) {
    // Whatever the inner reader stored before its error is passed on, as on success; if it stored
    // nothing, value becomes 0.
    value = static_cast<char>(narrow);
    throw;
  }
  value = static_cast<char>(narrow);
}
// The byte 0xE9 is written as -23 on every platform, since 233 - 256 = -23.
Json::Value ToJson(const char& value) { return Json::Value(static_cast<Json::Int64>(static_cast<signed char>(value))); }

void FromJson(const Json::Value& json, float& value) {
  if (!json.isNumeric()) detail::throw_from_json("Numeric value expected.");
  value = json.asFloat();
}
// Widening to double is exact, so reading the number back gives the same float.
Json::Value ToJson(const float& value) { return Json::Value(static_cast<double>(value)); }

void FromJson(const Json::Value& json, double& value) {
  if (!json.isNumeric()) detail::throw_from_json("Numeric value expected.");
  value = json.asDouble();
}
Json::Value ToJson(const double& value) { return Json::Value(value); }

// JSON numbers are held as double, so digits beyond that precision are lost in both directions. An
// error leaves value as it was.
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

// Unlike the char reader, this one leaves value untouched on an error, because narrow is dropped
// when the inner call throws.
void FromJson(const Json::Value& json, std::byte& value) {
  unsigned char narrow = 0;
  FromJson(json, narrow);
  value = std::byte{narrow};
}
Json::Value ToJson(const std::byte& value) { return ToJson(std::to_integer<unsigned char>(value)); }

namespace impl {

enum_conversion_maps_base::enum_conversion_maps_base(const char* qualified_name)
    : prefix_(std::string("qel::serialization::impl::EnumConversionMaps<enum ") + qualified_name + ">") {}

// emplace keeps an existing entry, so a repeat is detected and nothing is overwritten. A repeated
// name fails after its value was stored; as the maps are filled in a constructor, the throw
// discards them whole.
void enum_conversion_maps_base::Add(std::int32_t value, const char* name) {
  if (!value_to_name_.emplace(value, name).second) throw exceptions::fatal("Duplcate values are not supported");
  if (!name_to_value_.emplace(name, value).second) throw exceptions::fatal("Duplcate names are not supported");
}

void enum_conversion_maps_base::Fail(const char* ending) const { throw exceptions::error(prefix_ + ending); }

Json::Value enum_conversion_maps_base::ToJson(std::int32_t value) const {
  Json::Value json(Json::objectValue);
  // The number is written even for named values, and the reader prefers it, so a renamed entry
  // still reads back correctly.
  json["value"] = value;
  const auto name = value_to_name_.find(value);
  if (name != value_to_name_.end()) json["name"] = name->second;
  return json;
}

// The order of the tests decides which form wins: {"value":1,"name":"finished"} gives 1, and
// "name" is not even looked at.
void enum_conversion_maps_base::EnumFromJson(const Json::Value& json, std::int32_t& value) const {
  if (json.isNumeric()) return FromNumber(json, value);
  if (json.isString()) return FromString(json, value);
  if (!json.isObject()) Fail("::EnumFromJson: Object value expected.");
  if (const Json::Value* number = detail::find_member(json, "value")) return FromNumber(*number, value);
  if (const Json::Value* name = detail::find_member(json, "name")) return FromString(*name, value);
  Fail("::EnumFromJson: Neither 'value' nor 'name' is member of JSON value");
}

void enum_conversion_maps_base::FromNumber(const Json::Value& json, std::int32_t& value) const {
  // Needed although plain numbers were already checked by the caller: the member "value" may hold
  // anything. It also makes the error name the enumeration.
  if (!json.isNumeric()) Fail("::FromNumber: numeric value expected.");
  serialization::FromJson(json, value);
}

void enum_conversion_maps_base::FromString(const Json::Value& json, std::int32_t& value) const {
  if (!json.isString()) Fail("::FromString: string value expected.");
  // The match is exact, so "Finished" does not find "finished"; value is assigned only after a
  // hit.
  const auto found = name_to_value_.find(json.asString());
  if (found == name_to_value_.end()) Fail("::FromString: unknown enum name.");
  value = found->second;
}

}  // namespace impl

}  // namespace qel::serialization
