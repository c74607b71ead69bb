/*
 * Converts settings values to registry types and bytes and back, and hashes the bytes. Writing
 * visits the value's variant once and fills one byte vector; hashing a value runs that same
 * conversion first, so a change to the layout changes the hashes with it. The functions share no
 * state.
 */
#include "settings/storage/registry/registry_values.h"

#include <xxhash.h>

#include <gsl/narrow>
#include <string>
#include <utility>

#include "root/exceptions.h"
#include "root/text.h"

namespace qel::settings_accessor {
namespace p = qel::platform;
using settings_lite::Value;

namespace {

// Shifting puts the lowest byte first whatever the host's byte order: 0x01020304 becomes 04 03 02
// 01.
template <typename T>
void append_little_endian(std::vector<std::uint8_t>& bytes, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void append_text_and_nul(std::vector<std::uint8_t>& bytes, std::wstring_view text) {
  const std::string units = root::to_utf16le(text);
  bytes.insert(bytes.end(), units.begin(), units.end());
  bytes.insert(bytes.end(), {0, 0});
}

registry_data multi_string_data(const settings_lite::StringList& texts) {
  registry_data data{p::REG_MULTI_SZ, {}};
  // Without this return an empty list would come out as the closing NUL alone, two bytes instead
  // of none.
  if (texts.empty()) return data;
  for (const auto& text : texts) append_text_and_nul(data.bytes, text);
  data.bytes.insert(data.bytes.end(), {0, 0});
  return data;
}

}  // namespace

registry_data to_registry_data(const Value& value) {
  registry_data data = std::visit(
      []<typename T>(const T& v) -> registry_data {
        registry_data out;
        if constexpr (std::is_same_v<T, std::monostate>) {
          throw exceptions::error(50, L"settings_lite cannot write std::monostate to registry");
        } else if constexpr (std::is_same_v<T, std::string>) {
          throw exceptions::error(50, L"settings_lite cannot write ANSI strings to registry");
        } else if constexpr (std::is_same_v<T, bool>) {
          out.type = p::REG_DWORD;
          append_little_endian(out.bytes, std::uint32_t{v ? 1u : 0u});
        } else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::uint32_t>) {
          out.type = p::REG_DWORD;
          // The cast keeps the bits: -1 is stored as FF FF FF FF and parse_raw gives it back as
          // 4294967295.
          append_little_endian(out.bytes, static_cast<std::uint32_t>(v));
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
          out.type = p::REG_QWORD;
          append_little_endian(out.bytes, static_cast<std::uint64_t>(v));
        } else if constexpr (std::is_same_v<T, std::wstring>) {
          out.type = p::REG_SZ;
          append_text_and_nul(out.bytes, v);
        } else if constexpr (std::is_same_v<T, settings_lite::StringList>) {
          out = multi_string_data(v);
        } else {
          out = {p::REG_BINARY, v};
        }
        return out;
      },
      value.variant());
  (void)gsl::narrow<std::uint32_t>(data.bytes.size());
  // The narrowing above is there for its throw; its result is dropped.
  return data;
}

// Signedness and bool do not survive a round trip: true is written as a 32-bit 1 and comes back as
// unsigned 1.
Value parse_raw(const registry::custom_raw_value_view& raw) {
  (void)gsl::narrow<std::uint32_t>(raw.data.size());
  // Taken by exchange, not a move: g++ 12 (-O2) takes a moved-from text in the variant for a
  // delete of a stack object.
  return registry::visit_raw_value(raw, [](auto& kind) { return Value(std::exchange(kind, {})); });
}

std::uint64_t hash_data(std::span<const std::uint8_t> data) { return XXH64(data.data(), data.size(), 0); }

// Only the bytes count, not the type, so true and a 32-bit 1 hash alike. Throws whatever
// to_registry_data throws.
std::uint64_t hash_value(const Value& value) { return hash_data(to_registry_data(value).bytes); }

}  // namespace qel::settings_accessor
