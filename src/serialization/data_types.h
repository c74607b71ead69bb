// The data classes of the program: numbers, byte vectors, strings, JSON and compounds, and the
// data of a type that this process does not know.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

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

template <typename T>
struct data_class;

// Signed and unsigned 8- to 64-bit integers, named by width ("int32", "uint64", ...).
template <typename T>
class IntegerData : public PodData<T> {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>);

 public:
  std::string GetTypeName() const override { return data_class<T>::name; }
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
  bool operator==(const unknown_data&) const = default;

  std::string type;
  std::vector<std::uint8_t> data;
};

// "struct qel::serialization::unknown_data".
std::string UnknownDataTypeName();

// The data class of each value type, and the name its creator is registered under.
template <typename T>
struct data_class {
  using type = SerializableData<T>;
};
#define QEL_SERIALIZATION_DATA_CLASS(value_type, data_type, registered_name) \
  template <>                                                                \
  struct data_class<value_type> {                                            \
    using type = data_type;                                                  \
    static constexpr const char* name = registered_name;                     \
  }
QEL_SERIALIZATION_DATA_CLASS(bool, PodData<bool>, "bool");
QEL_SERIALIZATION_DATA_CLASS(char, PodData<char>, "char");
QEL_SERIALIZATION_DATA_CLASS(float, PodData<float>, "float");
QEL_SERIALIZATION_DATA_CLASS(double, PodData<double>, "double");
QEL_SERIALIZATION_DATA_CLASS(long double, PodData<long double>, "long double");
QEL_SERIALIZATION_DATA_CLASS(signed char, IntegerData<signed char>, "int8");
QEL_SERIALIZATION_DATA_CLASS(short, IntegerData<short>, "int16");
QEL_SERIALIZATION_DATA_CLASS(int, IntegerData<int>, "int32");
QEL_SERIALIZATION_DATA_CLASS(std::int64_t, IntegerData<std::int64_t>, "int64");
QEL_SERIALIZATION_DATA_CLASS(unsigned char, IntegerData<unsigned char>, "uint8");
QEL_SERIALIZATION_DATA_CLASS(unsigned short, IntegerData<unsigned short>, "uint16");
QEL_SERIALIZATION_DATA_CLASS(unsigned int, IntegerData<unsigned int>, "uint32");
QEL_SERIALIZATION_DATA_CLASS(std::uint64_t, IntegerData<std::uint64_t>, "uint64");
QEL_SERIALIZATION_DATA_CLASS(std::vector<std::uint8_t>, blob_data_t, "binary");
QEL_SERIALIZATION_DATA_CLASS(std::string, string_data_t, "string");
QEL_SERIALIZATION_DATA_CLASS(std::wstring, wstring_data_t, "wstring");
QEL_SERIALIZATION_DATA_CLASS(Json::Value, json_data_t, "json");
#undef QEL_SERIALIZATION_DATA_CLASS

// The name under which data of value type T is created: the built-in word, or T's type text.
template <typename T>
std::string data_type_name() {
  if constexpr (requires { data_class<T>::name; }) {
    return data_class<T>::name;
  } else {
    return type_name<T>();
  }
}

template <typename T>
using data_class_t = typename data_class<T>::type;

}  // namespace qel::serialization
