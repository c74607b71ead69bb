// The data classes of the program: numbers, byte vectors, strings, JSON and compounds, and the
// data of a type that this process does not know.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include <json/value.h>

#include "serialization/binary_layout.h"
#include "serialization/data.h"
#include "serialization/streams.h"

namespace qel::serialization {

namespace detail {
// long double travels as the 8-byte double.
template <typename T>
using pod_wire_type = std::conditional_t<std::is_same_v<T, long double>, double, T>;
}  // namespace detail

// bool, char, float, double, long double: the value's bytes (a bool as 0 or 1).
template <typename T>
class PodData : public ConcreteData<T> {
 public:
  std::string GetTypeName() const override { return type_name<T>(); }

  void Serialize(const T& value, std::vector<std::uint8_t>& bytes) const override {
    using wire = detail::pod_wire_type<T>;
    const wire word = static_cast<wire>(value);
    bytes.resize(sizeof word);
    std::memcpy(bytes.data(), &word, sizeof word);
  }

  void Deserialize(T& value, const std::vector<std::uint8_t>& bytes) const override {
    using wire = detail::pod_wire_type<T>;
    if (bytes.size() != sizeof(wire)) {
      throw exceptions::error(
          detail::data_message("qel::serialization::PodData<", type_name<T>(), "::Deserialize: Invalid blob size."));
    }
    if constexpr (std::is_same_v<T, bool>) {
      value = bytes[0] != 0;  // any byte but 0 is true
    } else {
      wire word;
      std::memcpy(&word, bytes.data(), sizeof word);
      value = static_cast<T>(word);
    }
  }
};

namespace detail {
template <typename T>
constexpr const char* integer_type_name() {
  constexpr bool is_signed = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return is_signed ? "int8" : "uint8";
    case 2: return is_signed ? "int16" : "uint16";
    case 4: return is_signed ? "int32" : "uint32";
    default: return is_signed ? "int64" : "uint64";
  }
}
}  // namespace detail

// Signed and unsigned 8- to 64-bit integers, named by width ("int32", "uint64", ...).
template <typename T>
class IntegerData : public PodData<T> {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>);

 public:
  std::string GetTypeName() const override { return detail::integer_type_name<T>(); }
};

// "binary": the bytes themselves.
class blob_data_t : public ConcreteData<std::vector<std::uint8_t>> {
 public:
  std::string GetTypeName() const override;
  void Serialize(const std::vector<std::uint8_t>& value, std::vector<std::uint8_t>& bytes) const override;
  void Deserialize(std::vector<std::uint8_t>& value, const std::vector<std::uint8_t>& bytes) const override;
};

// "string": the UTF-8 bytes, no length, no terminator.
class string_data_t : public ConcreteData<std::string> {
 public:
  std::string GetTypeName() const override;
  void Serialize(const std::string& value, std::vector<std::uint8_t>& bytes) const override;
  void Deserialize(std::string& value, const std::vector<std::uint8_t>& bytes) const override;
};

// "wstring": UTF-16LE units, no length, no terminator; a last odd byte is ignored.
class wstring_data_t : public ConcreteData<std::wstring> {
 public:
  std::string GetTypeName() const override;
  void Serialize(const std::wstring& value, std::vector<std::uint8_t>& bytes) const override;
  void Deserialize(std::wstring& value, const std::vector<std::uint8_t>& bytes) const override;
};

// "json": the compact JSON text and its line feed.
class json_data_t : public ConcreteData<Json::Value> {
 public:
  std::string GetTypeName() const override;
  void Serialize(const Json::Value& value, std::vector<std::uint8_t>& bytes) const override;
  void Deserialize(Json::Value& value, const std::vector<std::uint8_t>& bytes) const override;
};

// A compound (tuple, pair, struct): its members one after the other; bytes after the last
// member are ignored.
template <typename T>
class SerializableData : public ConcreteData<T> {
 public:
  std::string GetTypeName() const override { return type_name<T>(); }

  void Serialize(const T& value, std::vector<std::uint8_t>& bytes) const override {
    std::vector<std::uint8_t> written;
    {
      out_blob_stream stream(written);
      serialization::Serialize(stream, value);
      stream.finish();
    }
    bytes = std::move(written);
  }

  void Deserialize(T& value, const std::vector<std::uint8_t>& bytes) const override {
    in_blob_ref_stream stream(bytes);
    serialization::Deserialize(stream, value);
  }
};

// Data that arrived under a type name with no creator in this process, kept to be passed on.
struct unknown_data {
  static constexpr const char* serialization_type_text = "struct qel::serialization::unknown_data";
  template <typename Self>
  static auto serialization_members(Self& self) {
    return std::tie(self.type, self.data);
  }

  std::string type;
  std::vector<std::uint8_t> data;
};

// "struct qel::serialization::unknown_data".
std::string UnknownDataTypeName();

// The data class of each value type.
template <typename T>
struct data_class {
  using type = SerializableData<T>;
};
template <>
struct data_class<bool> {
  using type = PodData<bool>;
};
template <>
struct data_class<char> {
  using type = PodData<char>;
};
template <>
struct data_class<float> {
  using type = PodData<float>;
};
template <>
struct data_class<double> {
  using type = PodData<double>;
};
template <>
struct data_class<long double> {
  using type = PodData<long double>;
};
#define QEL_SERIALIZATION_INTEGER_DATA(type_)          \
  template <>                                          \
  struct data_class<type_> {                           \
    using type = IntegerData<type_>;                   \
  }
QEL_SERIALIZATION_INTEGER_DATA(signed char);
QEL_SERIALIZATION_INTEGER_DATA(short);
QEL_SERIALIZATION_INTEGER_DATA(int);
QEL_SERIALIZATION_INTEGER_DATA(std::int64_t);
QEL_SERIALIZATION_INTEGER_DATA(unsigned char);
QEL_SERIALIZATION_INTEGER_DATA(unsigned short);
QEL_SERIALIZATION_INTEGER_DATA(unsigned int);
QEL_SERIALIZATION_INTEGER_DATA(std::uint64_t);
#undef QEL_SERIALIZATION_INTEGER_DATA
template <>
struct data_class<std::vector<std::uint8_t>> {
  using type = blob_data_t;
};
template <>
struct data_class<std::string> {
  using type = string_data_t;
};
template <>
struct data_class<std::wstring> {
  using type = wstring_data_t;
};
template <>
struct data_class<Json::Value> {
  using type = json_data_t;
};

template <typename T>
using data_class_t = typename data_class<T>::type;

}  // namespace qel::serialization
