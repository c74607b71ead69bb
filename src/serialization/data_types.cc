/*
 * Converts blobs, strings, wide strings and JSON to and from their top-level bytes. None of them
 * writes a length, so the whole byte vector is one value. Serialize replaces the old content of
 * the output instead of appending to it.
 */
#include "serialization/data_types.h"

#include "root/text.h"
#include "serialization/json_text.h"

namespace qel::serialization {
namespace detail {

// With "qel::serialization::PodData<", "int" and "::Deserialize: Invalid blob size." the text is
// "qel::serialization::PodData<int>::Deserialize: Invalid blob size."; close_angle supplies the
// closing bracket.
std::string data_message(const char* class_prefix, const std::string& rendering, const char* rest) {
  return class_prefix + close_angle(rendering) + rest;
}

// The byte is static, so the address stays valid after the call and can stand for the start of an
// empty blob.
const std::uint8_t* empty_blob_address() {
  static const std::uint8_t empty = 0;
  return &empty;
}

}  // namespace detail

std::string blob_data_t::GetTypeName() const { return "binary"; }

void blob_data_t::Serialize(const std::vector<std::uint8_t>& value, std::vector<std::uint8_t>& bytes) const {
  bytes = value;
}

void blob_data_t::Deserialize(std::vector<std::uint8_t>& value, const std::vector<std::uint8_t>& bytes) const {
  value = bytes;
}

std::string string_data_t::GetTypeName() const { return "string"; }

void string_data_t::Serialize(const std::string& value, std::vector<std::uint8_t>& bytes) const {
  bytes.assign(value.begin(), value.end());
}

void string_data_t::Deserialize(std::string& value, const std::vector<std::uint8_t>& bytes) const {
  // The range sets the length, so zero bytes inside the text are kept.
  value.assign(bytes.begin(), bytes.end());
}

std::string wstring_data_t::GetTypeName() const { return "wstring"; }

void wstring_data_t::Serialize(const std::wstring& value, std::vector<std::uint8_t>& bytes) const {
  const std::string units = root::to_utf16le(value);
  bytes.assign(units.begin(), units.end());
}

void wstring_data_t::Deserialize(std::wstring& value, const std::vector<std::uint8_t>& bytes) const {
  // from_utf16le ignores a last odd byte.
  value = root::from_utf16le(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string json_data_t::GetTypeName() const { return "json"; }

void json_data_t::Serialize(const Json::Value& value, std::vector<std::uint8_t>& bytes) const {
  const std::string text = detail::write_json_text(value);
  bytes.assign(text.begin(), text.end());
}

void json_data_t::Deserialize(Json::Value& value, const std::vector<std::uint8_t>& bytes) const {
  // The reader gets both ends of the range because the bytes have no terminator.
  const auto* text = reinterpret_cast<const char*>(bytes.data());
  detail::read_json_text(text, text + bytes.size(), value);
}

std::string UnknownDataTypeName() { return type_name<unknown_data>(); }

}  // namespace qel::serialization
