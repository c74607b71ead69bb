// Walking all values of a key with one multiple-value query, and turning raw values into the
// wrapper's kinds. The data comes from other programs: nothing here trusts a length.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "root/registry.h"
#include "root/text.h"

namespace qel::registry {
namespace p = qel::platform;

namespace {

// Little-endian, zero-extended when the data is shorter than the number.
template <typename T>
T little_endian_number(std::span<const std::uint8_t> data) {
  T value = 0;
  // Never reads past the data or past T: six bytes for a 32-bit number use four, and no bytes give
  // 0.
  const std::size_t count = std::min(sizeof(T), data.size());
  // Widened before the shift, because a byte would be shifted as an int, too narrow for the upper
  // half of a 64-bit number.
  for (std::size_t i = 0; i < count; ++i) value |= static_cast<T>(data[i]) << (8 * i);
  return value;
}

// An odd last byte is dropped, so three bytes decode as one unit. NULs inside the text stay.
std::wstring text_without_trailing_nuls(std::span<const std::uint8_t> data) {
  std::wstring text =
      root::from_utf16le(std::string_view(reinterpret_cast<const char*>(data.data()), data.size() & ~std::size_t{1}));
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  return text;
}

std::vector<std::wstring> multi_string_texts(std::span<const std::uint8_t> data) {
  std::vector<char16_t> units(data.size() / 2);
  // Copied because the bytes need not be aligned for char16_t.
  if (!units.empty()) std::memcpy(units.data(), data.data(), units.size() * 2);
  return detail::split_multi_string(units);
}

}  // namespace

bool is_custom_value_type(std::uint32_t type) {
  switch (type) {
    case p::REG_SZ:
    case p::REG_BINARY:
    case p::REG_DWORD:
    case p::REG_MULTI_SZ:
    case p::REG_QWORD:
      return true;
    default:
      return false;
  }
}

// Returns false only when a listed value vanished; stopping early or finding nothing to visit
// gives true. The visitor must copy data it wants to keep.
bool walk_all_values_custom(const key_vessel& key, const std::function<bool(const custom_raw_value_view&)>& visitor) {
  const opened_key opened = open_key(key, p::KEY_QUERY_VALUE);
  std::vector<ValueEntry> listed = enum_value_names(borrow(opened));
  std::erase_if(listed, [](const ValueEntry& entry) { return !is_custom_value_type(entry.type); });
  if (listed.empty()) return true;
  std::vector<p::VALENTW> entries;
  entries.reserve(listed.size());
  // Each entry points into a name owned by listed, which must stay unchanged until the walk ends.
  for (ValueEntry& entry : listed) entries.push_back({entry.name.data(), 0, 0, 0});
  multiple_values values;
  // open_key stands outside this try, so a missing key still throws to the caller.
  try {
    values = get_multiple_values(opened_key(opened.get(), false), std::move(entries));
  } catch (const exceptions::key_not_exists&) {
    return false;  // a value vanished after the listing
  }
  for (std::size_t i = 0; i < values.entries.size(); ++i) {
    const p::VALENTW& entry = values.entries[i];
    if (!is_custom_value_type(entry.ve_type)) continue;  // its type changed after the listing
    const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(entry.ve_valueptr),
                                             entry.ve_valuelen);
    // The name is taken by position, so entries and listed must keep the same order and length.
    if (!visitor({listed[i].name, entry.ve_type, data})) break;
  }
  return true;
}

namespace detail {

raw_value_kind decode_raw_value(std::uint32_t type, std::span<const std::uint8_t> data) {
  switch (type) {
    case p::REG_DWORD:
      return little_endian_number<std::uint32_t>(data);
    case p::REG_QWORD:
      return little_endian_number<std::uint64_t>(data);
    case p::REG_SZ:
      return text_without_trailing_nuls(data);
    case p::REG_MULTI_SZ:
      return multi_string_texts(data);
    // Other types, REG_EXPAND_SZ included, come back as an unchanged copy of their bytes.
    default:
      return std::vector<std::uint8_t>(data.begin(), data.end());
  }
}

}  // namespace detail
}  // namespace qel::registry
