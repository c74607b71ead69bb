// The JSON form of each kind of value and its reader: numbers, booleans, narrow and wide strings,
// byte blobs, JSON itself, tuples, pairs, sequences, optionals, enumerations and records. Readers
// throw qel::exceptions::error on a wrong shape; jsoncpp's own range errors pass through.
// Overloads for types of other namespaces are found where the type lives (argument-dependent
// lookup) or must be declared before this header.
#pragma once

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "root/exceptions.h"
#include "serialization/json_enum_maps.h"

namespace qel::serialization {

// The one process-wide JSON null, for members that are missing.
const Json::Value& NullJsonValue();

// A record names its members for JSON: `template <typename Self> static auto json_members(Self&
// self)` returns a std::tuple of json_member("name", self.field), one per field in order.
// json_member("name", self.field, value) gives the field `value` where its member is null or
// missing, in place of the field kind's own null rule.
template <typename M>
struct json_named_member {
  const char* name;
  M& value;
};
template <typename M, typename N>
struct json_named_member_or {
  const char* name;
  M& value;
  N if_null;
};
template <typename M>
json_named_member<M> json_member(const char* name, M& value) {
  return {name, value};
}
template <typename M, typename N>
json_named_member_or<M, N> json_member(const char* name, M& value, N if_null) {
  return {name, value, std::move(if_null)};
}

namespace detail {

using json_ignore_type = std::remove_cv_t<decltype(std::ignore)>;

template <typename T>
concept json_signed = std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, char> &&
                      !std::is_same_v<T, wchar_t> && !std::is_same_v<T, bool>;
template <typename T>
concept json_unsigned = std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, char> &&
                        !std::is_same_v<T, wchar_t> && !std::is_same_v<T, bool> && !std::is_same_v<T, char8_t> &&
                        !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t>;

// "qel::serialization::FromJson: <what>" with the code.
[[noreturn]] void throw_from_json(const char* what, std::int32_t code = -1);
// A number as the library's signed or unsigned 64-bit conversion; "Numeric value expected."
// for any other kind.
std::int64_t json_int64(const Json::Value& json);
std::uint64_t json_uint64(const Json::Value& json);
const Json::Value& json_element(const Json::Value& array, std::size_t index);
// The member of an object by its name, which may hold any byte; null when missing.
const Json::Value* find_member(const Json::Value& object, std::string_view name);
// The member of an object, or NullJsonValue when it is missing or the value is no object.
const Json::Value& json_member_of(const Json::Value& object, const char* name);

template <typename T>
concept json_record = requires(T& value) {
  T::json_members(value);
};

}  // namespace detail

void FromJson(const Json::Value& json, bool& value);
Json::Value ToJson(const bool& value);
// A signed 8-bit value whatever the compiler's char.
void FromJson(const Json::Value& json, char& value);
Json::Value ToJson(const char& value);
void FromJson(const Json::Value& json, float& value);
Json::Value ToJson(const float& value);
void FromJson(const Json::Value& json, double& value);
Json::Value ToJson(const double& value);
// Read and written as the 8-byte double.
void FromJson(const Json::Value& json, long double& value);
Json::Value ToJson(const long double& value);
void FromJson(const Json::Value& json, std::string& value);
Json::Value ToJson(const std::string& value);
// UTF-8 in JSON; invalid sequences are replaced, not reported.
void FromJson(const Json::Value& json, std::wstring& value);
Json::Value ToJson(const std::wstring& value);
void FromJson(const Json::Value& json, Json::Value& value);
Json::Value ToJson(const Json::Value& value);
// An unsigned number up to 255.
void FromJson(const Json::Value& json, std::byte& value);
Json::Value ToJson(const std::byte& value);
// Not read: only the enclosing array's size counts.
inline void FromJson(const Json::Value&, const detail::json_ignore_type&) {}
inline Json::Value ToJson(const detail::json_ignore_type&) { return Json::Value(); }

template <detail::json_signed T>
void FromJson(const Json::Value& json, T& value);
template <detail::json_signed T>
Json::Value ToJson(const T& value);
template <detail::json_unsigned T>
void FromJson(const Json::Value& json, T& value);
template <detail::json_unsigned T>
Json::Value ToJson(const T& value);
template <typename T>
void SeqContainerFromJson(const Json::Value& json, std::vector<T>& value);
template <typename T>
void FromJson(const Json::Value& json, std::vector<T>& value);
template <typename T>
Json::Value ToJson(const std::vector<T>& value);
template <typename T>
void FromJson(const Json::Value& json, std::optional<T>& value);
template <typename T>
Json::Value ToJson(const std::optional<T>& value);
template <typename... Ts>
void FromJson(const Json::Value& json, std::tuple<Ts...>& value);
template <typename... Ts>
Json::Value ToJson(const std::tuple<Ts...>& value);
template <typename A, typename B>
void FromJson(const Json::Value& json, std::pair<A, B>& value);
template <typename A, typename B>
Json::Value ToJson(const std::pair<A, B>& value);
template <detail::json_enum E>
void FromJson(const Json::Value& json, E& value);
template <detail::json_enum E>
Json::Value ToJson(const E& value);
template <detail::json_record R>
void FromJson(const Json::Value& json, R& value);
template <detail::json_record R>
Json::Value ToJson(const R& value);

// Narrowed after the 64-bit conversion; the narrowed value is stored before an overflow is thrown.
template <detail::json_signed T>
void FromJson(const Json::Value& json, T& value) {
  const std::int64_t wide = detail::json_int64(json);
  value = static_cast<T>(wide);
  if (static_cast<std::int64_t>(value) != wide) detail::throw_from_json("Numeric value overflow.");
}
template <detail::json_signed T>
Json::Value ToJson(const T& value) {
  return Json::Value(static_cast<Json::Int64>(value));
}
template <detail::json_unsigned T>
void FromJson(const Json::Value& json, T& value) {
  const std::uint64_t wide = detail::json_uint64(json);
  value = static_cast<T>(wide);
  if (static_cast<std::uint64_t>(value) != wide) detail::throw_from_json("Numeric value overflow.");
}
template <detail::json_unsigned T>
Json::Value ToJson(const T& value) {
  return Json::Value(static_cast<Json::UInt64>(value));
}

// Null clears the container; an array gives one entry per element.
template <typename T>
void SeqContainerFromJson(const Json::Value& json, std::vector<T>& value) {
  if (json.isNull()) {
    value.clear();
    return;
  }
  if (!json.isArray()) throw exceptions::error("qel::serialization::SeqContainerFromJson: Array value expected.");
  value.resize(json.size());
  for (std::size_t i = 0; i < value.size(); ++i) FromJson(detail::json_element(json, i), value[i]);
}
template <typename T>
void FromJson(const Json::Value& json, std::vector<T>& value) {
  SeqContainerFromJson(json, value);
}
template <typename T>
Json::Value ToJson(const std::vector<T>& value) {
  Json::Value json(Json::arrayValue);
  for (const T& element : value) json.append(ToJson(element));
  return json;
}

template <typename T>
void FromJson(const Json::Value& json, std::optional<T>& value) {
  if (json.isNull()) {
    value.reset();
    return;
  }
  value.emplace();
  FromJson(json, *value);
}
template <typename T>
Json::Value ToJson(const std::optional<T>& value) {
  return value ? ToJson(*value) : Json::Value();
}

template <typename... Ts>
void FromJson(const Json::Value& json, std::tuple<Ts...>& value) {
  if (!json.isArray()) detail::throw_from_json("Array value expected.");
  if (json.size() != sizeof...(Ts)) {
    detail::throw_from_json("Array size is not he same as tuple size.", static_cast<std::int32_t>(json.size()));
  }
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (FromJson(detail::json_element(json, I), std::get<I>(value)), ...);
  }
  (std::index_sequence_for<Ts...>{});
}
template <typename... Ts>
Json::Value ToJson(const std::tuple<Ts...>& value) {
  Json::Value json(Json::arrayValue);
  std::apply([&json](const auto&... element) { (json.append(ToJson(element)), ...); }, value);
  return json;
}

template <typename A, typename B>
void FromJson(const Json::Value& json, std::pair<A, B>& value) {
  if (!json.isArray()) detail::throw_from_json("Array value expected.");
  if (json.size() != 2) detail::throw_from_json("Array size should be exactly 2.");
  FromJson(detail::json_element(json, 0), value.first);
  FromJson(detail::json_element(json, 1), value.second);
}
template <typename A, typename B>
Json::Value ToJson(const std::pair<A, B>& value) {
  Json::Value json(Json::arrayValue);
  json.append(ToJson(value.first));
  json.append(ToJson(value.second));
  return json;
}

// A number, a name, or an object with "value" or "name" (EnumConversionMaps' rules).
template <detail::json_enum E>
void FromJson(const Json::Value& json, E& value) {
  std::int32_t raw = static_cast<std::int32_t>(value);
  try {
    impl::EnumConversionMaps<E>::instance().EnumFromJson(json, raw);
  } catch (...) {
    value = static_cast<E>(raw);
    throw;
  }
  value = static_cast<E>(raw);
}
template <detail::json_enum E>
Json::Value ToJson(const E& value) {
  return impl::EnumConversionMaps<E>::instance().ToJson(static_cast<std::int32_t>(value));
}

namespace detail {
template <typename M>
void read_member(const Json::Value& json, const json_named_member<M>& member) {
  FromJson(json_member_of(json, member.name), member.value);
}
template <typename M, typename N>
void read_member(const Json::Value& json, const json_named_member_or<M, N>& member) {
  const Json::Value& element = json_member_of(json, member.name);
  if (element.isNull()) {
    member.value = member.if_null;
  } else {
    FromJson(element, member.value);
  }
}
}  // namespace detail

// A record never fails for not being an object: every member then reads as null.
template <detail::json_record R>
void FromJson(const Json::Value& json, R& value) {
  std::apply([&json](const auto&... member) { (detail::read_member(json, member), ...); }, R::json_members(value));
}
template <detail::json_record R>
Json::Value ToJson(const R& value) {
  Json::Value json(Json::objectValue);
  std::apply([&json](const auto&... member) { ((json[member.name] = ToJson(member.value)), ...); },
             R::json_members(value));
  return json;
}

}  // namespace qel::serialization
