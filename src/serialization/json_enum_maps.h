// The JSON names of an enumeration: both directions between its 32-bit values and their names,
// built once per enumeration and kept as a lifetime singleton.
#pragma once

#include <json/value.h>

#include <concepts>
#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "lifetime/longevities.h"
#include "lifetime/singleton.h"

namespace qel::serialization {

// An enumeration with a JSON form declares beside itself, for argument-dependent lookup,
//   qel::serialization::enum_json_names<E> serialization_enum_names(E);
// giving its qualified name (such as "qel::event_routing::monitor::request_handling_phase") and
// its (value, name) pairs in the enumeration's order.
template <typename E>
struct enum_json_names {
  const char* qualified_name;
  std::vector<std::pair<E, const char*>> names;
};

namespace detail {
template <typename E>
concept json_enum = std::is_enum_v<E> && requires(E value) {
  { serialization_enum_names(value) } -> std::same_as<enum_json_names<E>>;
};
}  // namespace detail

namespace impl {

// The maps over 32-bit values; readers throw qel::exceptions::error texts that name the
// enumeration.
class enum_conversion_maps_base {
 public:
  const std::map<std::int32_t, std::string>& value_to_name() const { return value_to_name_; }
  const std::map<std::string, std::int32_t>& name_to_value() const { return name_to_value_; }

  // {"value": value} plus "name" when the value has one.
  Json::Value ToJson(std::int32_t value) const;
  // A number, a name, or an object with "value" or else "name". Where a number overflows, the
  // narrowed value has been stored before the error.
  void EnumFromJson(const Json::Value& json, std::int32_t& value) const;
  // Any 32-bit number, named or not.
  void FromNumber(const Json::Value& json, std::int32_t& value) const;
  void FromString(const Json::Value& json, std::int32_t& value) const;

 protected:
  explicit enum_conversion_maps_base(const char* qualified_name);
  // qel::exceptions::fatal on a value or a name given twice.
  void Add(std::int32_t value, const char* name);

 private:
  [[noreturn]] void Fail(const char* ending) const;

  std::string prefix_;  // "qel::serialization::impl::EnumConversionMaps<enum ...>"
  std::map<std::int32_t, std::string> value_to_name_;
  std::map<std::string, std::int32_t> name_to_value_;
};

template <typename E>
class EnumConversionMaps : public enum_conversion_maps_base {
  static_assert(sizeof(E) == sizeof(std::int32_t), "the JSON form holds a 32-bit enumeration");

 public:
  explicit EnumConversionMaps(const enum_json_names<E>& names = serialization_enum_names(E{}))
      : enum_conversion_maps_base(names.qualified_name) {
    for (const auto& [value, name] : names.names) Add(static_cast<std::int32_t>(value), name);
  }

  // Created by the first reader or writer; goes after every component of higher longevity.
  static const EnumConversionMaps& instance() {
    return lifetime::basic_singleton<EnumConversionMaps,
                                     lifetime::const_longevity_traits<lifetime::longevity::low_level>>::instance();
  }
};

}  // namespace impl

}  // namespace qel::serialization
