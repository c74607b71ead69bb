// The binary layout of the members of a compound value: little-endian numbers, unsigned 32-bit
// counts, no header, no padding. Each kind of member has a Serialize and a Deserialize overload;
// compounds (tuples, pairs, structs that list their members) are their members one after the other.
#pragma once

#include <json/value.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <gsl/narrow>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "root/exceptions.h"
#include "serialization/json_text.h"
#include "serialization/streams.h"

namespace qel::serialization {

static_assert(std::endian::native == std::endian::little, "the layout is the memory form of a little-endian machine");

namespace detail {

// A count that does not fit 32 bits is refused (gsl::narrowing_error): a truncated count
// followed by every byte would make a blob that no reader can take apart.
inline std::uint32_t count_of(std::size_t count) { return gsl::narrow<std::uint32_t>(count); }

inline void write_count(out_stream_ifc& stream, std::size_t count) {
  const std::uint32_t value = count_of(count);
  stream.write(&value, sizeof value);
}

inline std::uint32_t read_count(in_stream_ifc& stream) {
  std::uint32_t value = 0;
  stream.read(&value, sizeof value);
  return value;
}

using ignore_type = std::remove_cv_t<decltype(std::ignore)>;

template <typename T>
concept plain_number = (std::is_integral_v<T> || std::is_floating_point_v<T>)&&!std::is_same_v<T, bool> &&
                       !std::is_same_v<T, long double> && !std::is_same_v<T, wchar_t>;

template <typename T>
concept lists_members = requires(T& value) {
  T::serialization_members(value);
};

template <typename T>
concept byte_like = std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::byte>;

template <typename T>
struct is_sequence : std::false_type {};
template <typename T>
struct is_sequence<std::vector<T>> : std::true_type {};
template <typename K, typename V>
struct is_sequence<std::map<K, V>> : std::true_type {};

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

template <typename T>
constexpr std::size_t min_encoded_size();

template <typename T>
struct min_members_size {
  static constexpr std::size_t value = 0;
};
template <typename... Ts>
struct min_members_size<std::tuple<Ts...>> {
  static constexpr std::size_t value = (std::size_t{0} + ... + min_encoded_size<std::remove_cvref_t<Ts>>());
};
template <typename A, typename B>
struct min_members_size<std::pair<A, B>> {
  static constexpr std::size_t value = min_encoded_size<A>() + min_encoded_size<B>();
};

// The fewest bytes an encoding of T takes; 0 for a kind whose layout is defined elsewhere (its
// readers then make elements only as they are read).
template <typename T>
constexpr std::size_t min_encoded_size() {
  if constexpr (std::is_same_v<T, bool>) {
    return 1;
  } else if constexpr (plain_number<T>) {
    return sizeof(T);
  } else if constexpr (std::is_same_v<T, long double>) {
    return sizeof(double);
  } else if constexpr (std::is_enum_v<T>) {
    return sizeof(std::uint32_t);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::wstring> ||
                       std::is_same_v<T, Json::Value> || is_sequence<T>::value) {
    return sizeof(std::uint32_t);  // the count
  } else if constexpr (is_optional<T>::value) {
    return 1;  // the presence byte
  } else if constexpr (lists_members<T>) {
    return min_members_size<decltype(T::serialization_members(std::declval<T&>()))>::value;
  } else {
    return min_members_size<T>::value;  // tuples and pairs; 0 for the rest
  }
}

// "Missing data" when the bytes left cannot hold `count` items of at least `each` bytes: a count
// that passes the check against the whole blob may still be far more than the rest can carry, and
// nothing is made for it.
inline void require_room(const in_stream_ifc& stream, std::uint32_t count, std::size_t each) {
  if (each != 0 && count > stream.remaining() / each) throw_missing_data();
}

}  // namespace detail

// Numbers and characters: their own width.
template <detail::plain_number T>
void Serialize(out_stream_ifc& stream, const T& value) {
  stream.write(&value, sizeof value);
}
template <detail::plain_number T>
void Deserialize(in_stream_ifc& stream, T& value) {
  stream.read(&value, sizeof value);
}

// One byte, 0 or 1; any other byte reads as true. The byte is compared, never copied into a bool.
inline void Serialize(out_stream_ifc& stream, const bool& value) {
  const std::uint8_t byte = value ? 1 : 0;
  stream.write(&byte, 1);
}
inline void Deserialize(in_stream_ifc& stream, bool& value) {
  std::uint8_t byte = 0;
  stream.read(&byte, 1);
  value = byte != 0;
}

// long double travels as the 8-byte double.
inline void Serialize(out_stream_ifc& stream, const long double& value) {
  const double narrow = static_cast<double>(value);
  stream.write(&narrow, sizeof narrow);
}
inline void Deserialize(in_stream_ifc& stream, long double& value) {
  double narrow = 0;
  stream.read(&narrow, sizeof narrow);
  value = narrow;
}

// An enumeration: its 32-bit value.
template <typename E>
requires std::is_enum_v<E>
void Serialize(out_stream_ifc& stream, const E& value) {
  static_assert(sizeof(E) <= 4, "an enumeration member travels as 32 bits");
  const auto word = static_cast<std::uint32_t>(static_cast<std::underlying_type_t<E>>(value));
  stream.write(&word, sizeof word);
}
template <typename E>
requires std::is_enum_v<E>
void Deserialize(in_stream_ifc& stream, E& value) {
  std::uint32_t word = 0;
  stream.read(&word, sizeof word);
  value = static_cast<E>(static_cast<std::underlying_type_t<E>>(word));
}

// Tuple elements of the type of std::ignore take no bytes.
inline void Serialize(out_stream_ifc&, const detail::ignore_type&) {}
inline void Deserialize(in_stream_ifc&, const detail::ignore_type&) {}

// u32 byte count, then the bytes.
void Serialize(out_stream_ifc& stream, const std::string& value);
// qel::exceptions::error "qel::serialization::Deserialize: Invalid string size: N" when the count
// exceeds the whole blob.
void Deserialize(in_stream_ifc& stream, std::string& value);
// u32 count of UTF-16 units, then the units (UTF-16LE whatever wchar_t is).
void Serialize(out_stream_ifc& stream, const std::wstring& value);
void Deserialize(in_stream_ifc& stream, std::wstring& value);

// The compact JSON text as a string member.
void Serialize(out_stream_ifc& stream, const Json::Value& value);
void Deserialize(in_stream_ifc& stream, Json::Value& value);

namespace detail {
[[noreturn]] void throw_invalid_container_size(std::uint32_t count);
[[noreturn]] void throw_invalid_map_size(std::uint32_t count);
}  // namespace detail

// Byte vectors: u32 count and the bytes in one block.
template <detail::byte_like B>
void SerializeSeqContainer(out_stream_ifc& stream, const std::vector<B>& value) {
  detail::write_count(stream, value.size());
  if (!value.empty()) stream.write(value.data(), value.size());
}
template <detail::byte_like B>
void DeserializeSeqContainer(in_stream_ifc& stream, std::vector<B>& value) {
  const std::uint32_t count = detail::read_count(stream);
  if (count > stream.size()) detail::throw_invalid_container_size(count);
  detail::require_room(stream, count, 1);
  value.resize(count);
  if (count != 0) stream.read(value.data(), count);
}

// Any other sequence: u32 count, then each element.
template <typename T>
void SerializeSeqContainer(out_stream_ifc& stream, const std::vector<T>& value) {
  detail::write_count(stream, value.size());
  for (const T& element : value) Serialize(stream, element);
}
template <typename T>
void DeserializeSeqContainer(in_stream_ifc& stream, std::vector<T>& value) {
  const std::uint32_t count = detail::read_count(stream);
  if (count > stream.size()) detail::throw_invalid_container_size(count);
  constexpr std::size_t each = detail::min_encoded_size<T>();
  if constexpr (each != 0) {
    detail::require_room(stream, count, each);
    value.resize(count);
    for (T& element : value) Deserialize(stream, element);
  } else {
    // No smallest encoding is known: the vector grows only with the elements actually read.
    value.clear();
    for (std::uint32_t i = 0; i < count; ++i) Deserialize(stream, value.emplace_back());
  }
}

template <typename T>
void Serialize(out_stream_ifc& stream, const std::vector<T>& value) {
  SerializeSeqContainer(stream, value);
}
template <typename T>
void Deserialize(in_stream_ifc& stream, std::vector<T>& value) {
  DeserializeSeqContainer(stream, value);
}

// One byte (1 when a value follows), then the value.
template <typename T>
void Serialize(out_stream_ifc& stream, const std::optional<T>& value) {
  Serialize(stream, value.has_value());
  if (value) Serialize(stream, *value);
}
template <typename T>
void Deserialize(in_stream_ifc& stream, std::optional<T>& value) {
  bool present = false;
  Deserialize(stream, present);
  if (!present) {
    value.reset();
    return;
  }
  T element{};
  Deserialize(stream, element);
  value = std::move(element);
}

// u32 entry count, then key and value of each entry; a repeated key keeps its first value.
template <typename K, typename V>
void Serialize(out_stream_ifc& stream, const std::map<K, V>& value) {
  detail::write_count(stream, value.size());
  for (const auto& [key, mapped] : value) {
    Serialize(stream, key);
    Serialize(stream, mapped);
  }
}
template <typename K, typename V>
void Deserialize(in_stream_ifc& stream, std::map<K, V>& value) {
  const std::uint32_t count = detail::read_count(stream);
  if (count > stream.size()) detail::throw_invalid_map_size(count);
  detail::require_room(stream, count, detail::min_encoded_size<K>() + detail::min_encoded_size<V>());
  value.clear();
  for (std::uint32_t i = 0; i < count; ++i) {
    K key{};
    V mapped{};
    Deserialize(stream, key);
    Deserialize(stream, mapped);
    value.emplace(std::move(key), std::move(mapped));
  }
}

// Compounds: their members in order, nothing around them.
template <typename... Ts>
void Serialize(out_stream_ifc& stream, const std::tuple<Ts...>& value) {
  std::apply([&stream](const auto&... members) { (Serialize(stream, members), ...); }, value);
}
template <typename... Ts>
void Deserialize(in_stream_ifc& stream, std::tuple<Ts...>& value) {
  std::apply([&stream](auto&... members) { (Deserialize(stream, members), ...); }, value);
}

template <typename A, typename B>
void Serialize(out_stream_ifc& stream, const std::pair<A, B>& value) {
  Serialize(stream, value.first);
  Serialize(stream, value.second);
}
template <typename A, typename B>
void Deserialize(in_stream_ifc& stream, std::pair<A, B>& value) {
  Deserialize(stream, value.first);
  Deserialize(stream, value.second);
}

// A struct lists its members: static auto serialization_members(Self& self) returning std::tie of
// the fields in declaration order.
template <detail::lists_members T>
void Serialize(out_stream_ifc& stream, const T& value) {
  Serialize(stream, T::serialization_members(value));
}
template <detail::lists_members T>
void Deserialize(in_stream_ifc& stream, T& value) {
  auto members = T::serialization_members(value);
  std::apply([&stream](auto&... member) { (Deserialize(stream, member), ...); }, members);
}

}  // namespace qel::serialization
