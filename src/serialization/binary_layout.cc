/*
 * Implements the string, wide string and JSON members of the layout, each a count followed by its
 * content, and the exceptions for impossible counts. A reader takes the count, compares it with
 * the whole blob and then with the bytes left, and only then allocates. JSON goes through the
 * string overloads and so shares their checks.
 */
#include "serialization/binary_layout.h"

#include "root/text.h"

namespace qel::serialization {
namespace detail {

void throw_invalid_container_size(std::uint32_t count) {
  throw exceptions::error("qel::serialization::DeserializeSeqContainer: Invalid container size: {}", count);
}

void throw_invalid_map_size(std::uint32_t count) {
  throw exceptions::error("qel::serialization::Deserialize: Invalid container size: {}", count);
}

namespace {
[[noreturn]] void throw_invalid_string_size(std::uint32_t count) {
  throw exceptions::error("qel::serialization::Deserialize: Invalid string size: {}", count);
}
}  // namespace

}  // namespace detail

void Serialize(out_stream_ifc& stream, const std::string& value) {
  detail::write_count(stream, value.size());
  if (!value.empty()) stream.write(value.data(), value.size());
}

void Deserialize(in_stream_ifc& stream, std::string& value) {
  const std::uint32_t count = detail::read_count(stream);
  if (count > stream.size()) detail::throw_invalid_string_size(count);
  // In a 7-byte blob a count of 4 passes the check above, but only 3 bytes are left, so it stops
  // here before resize() allocates.
  detail::require_room(stream, count, 1);
  value.resize(count);
  if (count != 0) stream.read(value.data(), count);
}

void Serialize(out_stream_ifc& stream, const std::wstring& value) {
  const std::string units = root::to_utf16le(value);
  // Counts units, not characters: U+1F600 is 4 bytes and counts as 2.
  detail::write_count(stream, units.size() / 2);
  if (!units.empty()) stream.write(units.data(), units.size());
}

void Deserialize(in_stream_ifc& stream, std::wstring& value) {
  const std::uint32_t count = detail::read_count(stream);
  // The count is in units and the blob's size in bytes, as the readers have always compared.
  if (count > stream.size()) detail::throw_invalid_string_size(count);
  detail::require_room(stream, count, 2);
  std::string units(std::size_t{count} * 2, '\0');
  if (count != 0) stream.read(units.data(), units.size());
  value = root::from_utf16le(units);
}

void Serialize(out_stream_ifc& stream, const Json::Value& value) { Serialize(stream, detail::write_json_text(value)); }

void Deserialize(in_stream_ifc& stream, Json::Value& value) {
  std::string text;
  // Reads the whole text before parsing, so a short blob is reported as missing data, not as bad
  // JSON.
  Deserialize(stream, text);
  detail::read_json_text(text.data(), text.data() + text.size(), value);
}

}  // namespace qel::serialization
