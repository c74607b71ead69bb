// Raw reads and enumerations of the registry wrapper: written for keys that other processes
// change at the same time (bounded retries).
#include <algorithm>
#include <cstring>
#include <cwchar>

#include "platform/unicode.h"
#include "platform/winerror.h"
#include "root/registry.h"

namespace qel::registry {
namespace p = qel::platform;

namespace {

// Counts the reads into the sized buffer that find the value larger again; the first try into the
// stack buffer is not counted.
constexpr int max_growths = 5;
constexpr std::size_t max_value_attempts = 5;

using detail::location_of;

struct raw_bytes {
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
};

// The value's type and bytes: a first try into a stack buffer, then a buffer of the reported
// size, again while the value keeps growing.
template <std::size_t FirstTry>
raw_bytes query_raw(p::HKEY key, value_name_view name) {
  alignas(8) std::uint8_t first[FirstTry];
  p::DWORD type = 0, size = FirstTry;
  p::LSTATUS status = p::RegQueryValueExW(key, name.c_str(), nullptr, &type, first, &size);
  if (status == p::ERROR_SUCCESS) return {type, std::vector<std::uint8_t>(first, first + size)};
  // The status is not 0 here, so throw_on_error does throw, and the code below is reached with 234
  // alone.
  if (status != static_cast<p::LSTATUS>(p::ERROR_MORE_DATA))
    throw_on_error(status, L"Cannot query registry value size", nullptr, name.view());
  raw_bytes raw{type, {}};
  if (size == 0) return raw;
  for (int growths = 0;;) {
    // Each failed read has stored the newly needed size, so the buffer follows the value as it
    // grows.
    raw.data.resize(size);
    status = p::RegQueryValueExW(key, name.c_str(), nullptr, &type, raw.data.data(), &size);
    if (status != static_cast<p::LSTATUS>(p::ERROR_MORE_DATA)) break;
    if (++growths == max_growths)
      throw exceptions::registry_error("Cannot query registry data due to '{}' value changed too often", name.view());
  }
  throw_on_error(status, L"Cannot query registry value data", nullptr, name.view());
  // Taken from the last read, because another process may have replaced the value with one of
  // another type since the first try.
  raw.type = type;
  raw.data.resize(size);  // a value that shrank in between leaves no stale bytes
  return raw;
}

std::vector<char16_t> units_of(const std::vector<std::uint8_t>& bytes) {
  // An odd last byte is dropped: 5 bytes give 2 units. Copying avoids reading the byte buffer
  // through a char16_t pointer.
  std::vector<char16_t> units(bytes.size() / 2);
  if (!units.empty()) std::memcpy(units.data(), bytes.data(), units.size() * 2);
  return units;
}

}  // namespace

raw_value_view query_raw_value(const opened_key& key, value_name_view name) {
  raw_bytes raw = query_raw<128>(key.get(), name);
  return {raw.type, std::move(raw.data)};
}

raw_utf16_value query_raw_value(const opened_key& key, value_name_view name, utf16_units_t) {
  const raw_bytes raw = query_raw<256>(key.get(), name);
  return {raw.type, units_of(raw.data)};
}

raw_string_value query_raw_string(const opened_key& key, value_name_view name) {
  const raw_bytes raw = query_raw<256>(key.get(), name);
  const std::vector<char16_t> units = units_of(raw.data);
  // Trailing NULs are part of the result, and the type is not checked; get_string does both.
  return {raw.type, p::unicode::utf16_to_wide(std::u16string_view(units.data(), units.size()))};
}

// The key is taken by value, so an owned one is closed on return and on throw, while a borrowed
// one stays open.
multiple_values get_multiple_values(opened_key key, std::vector<p::VALENTW> entries) {
  multiple_values result{std::move(entries), std::vector<std::uint8_t>(4096)};
  const auto count = static_cast<p::DWORD>(result.entries.size());
  for (;;) {
    auto total = static_cast<p::DWORD>(result.buffer.size());
    const p::LSTATUS status = p::RegQueryMultipleValuesW(key.get(), result.entries.data(), count,
                                                         reinterpret_cast<p::LPWSTR>(result.buffer.data()), &total);
    if (status == static_cast<p::LSTATUS>(p::ERROR_MORE_DATA)) {
      // The call has stored the size it needs in total. The retry fills the entries anew, which
      // matters because resizing may move the buffer that their pointers refer to.
      result.buffer.resize(total);
      continue;
    }
    throw_on_error(status, L"Cannot query multiple values");
    // The entries point into the buffer's heap storage. Moving the result keeps them valid, but a
    // copy's entries would still point into the original's buffer.
    return result;
  }
}

std::vector<std::wstring> enum_subkeys(const key_vessel& key) {
  const opened_key opened = open_key(key, p::KEY_ENUMERATE_SUB_KEYS);
  std::vector<std::wstring> names;
  // Registry key names have at most 255 characters, so with the NUL each one fits and no retry for
  // longer names is needed.
  wchar_t name[256];
  for (p::DWORD index = 0;; ++index) {
    // Must be set again for each index: the call takes the capacity with the NUL and overwrites it
    // with the name's length without it.
    p::DWORD length = 256;
    const p::LSTATUS status = p::RegEnumKeyExW(opened.get(), index, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (status == static_cast<p::LSTATUS>(p::ERROR_NO_MORE_ITEMS)) return names;
    throw_on_error(status, L"Cannot enumerate subkeys", location_of(key));
    names.emplace_back(name, length);
  }
}

std::vector<ValueEntry> enum_value_names(const key_vessel& key) {
  const opened_key opened = open_key(key, p::KEY_QUERY_VALUE);
  std::vector<ValueEntry> entries;
  p::LSTATUS status = 0;
  // Each attempt measures the key and lists it from the start. Success, an empty key included, and
  // errors other than 259 and 234 leave the loop at once; after the fifth attempt the last status
  // is thrown.
  for (std::size_t attempt = 0; attempt < max_value_attempts; ++attempt) {
    p::DWORD count = 0, longest = 0;
    status = p::ERROR_SUCCESS;
    throw_on_error(p::RegQueryInfoKeyW(opened.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count,
                                       &longest, nullptr, nullptr, nullptr),
                   L"Cannot query key info to enumerate key value names", location_of(key));
    entries.clear();
    entries.reserve(count);
    root::stack_wstring<64> name;
    // The reported longest name does not count the NUL, hence the extra character.
    name.str().resize(longest + 1);
    for (p::DWORD index = 0; index < count; ++index) {
      p::DWORD length = longest + 1, type = 0;
      status = p::RegEnumValueW(opened.get(), index, name.str().data(), &length, nullptr, &type, nullptr, nullptr);
      if (status != p::ERROR_SUCCESS) break;
      // Value names are passed on as NUL-terminated text, so such a name could not be queried
      // later. A name of a, NUL, b has length 3 but wcslen 1 and is left out.
      if (std::wcslen(name.c_str()) != length) continue;  // an embedded NUL
      entries.push_back({std::wstring(name.c_str(), length), type});
    }
    // Values removed (259) or a longer name added (234) since the count: start again.
    if (status != static_cast<p::LSTATUS>(p::ERROR_NO_MORE_ITEMS) &&
        status != static_cast<p::LSTATUS>(p::ERROR_MORE_DATA))
      break;
  }
  throw_on_error(status, L"Cannot enumerate key value names", location_of(key));
  return entries;
}

std::vector<std::wstring> key::read_multi_string() const {
  const raw_utf16_value raw = query_raw_value(opened_key(handle_, false), value_name_, utf16_units);
  if (raw.type != p::REG_MULTI_SZ) throw exceptions::bad_type_queried(value_name_, p::REG_MULTI_SZ, raw.type);
  return detail::split_multi_string(raw.data);
}

namespace detail {

std::vector<std::wstring> split_multi_string(std::span<const char16_t> units) {
  const std::size_t n = units.size();
  // Also guarantees at least two units, so n - 1 below cannot wrap around for an empty span.
  if (std::count(units.begin(), units.end(), u'\0') < 2) return {};
  std::vector<std::wstring> texts;
  // For a, NUL, b, NUL, NUL (n = 5) the first pass ends at 1 and takes "a", the second ends at 3
  // and takes "b", and 3 + 2 >= 5 stops before the closing NUL becomes a text. Two NULs alone give
  // one empty text.
  for (std::size_t start = 0;;) {
    std::size_t end = start;
    while (end < n - 1 && units[end] != u'\0') ++end;  // the first NUL before the last unit
    texts.push_back(p::unicode::utf16_to_wide(std::u16string_view(units.data() + start, end - start)));
    if (end + 2 >= n) return texts;
    // Reached when end + 2 < n, so the next start still lies before the last unit.
    start = end + 1;
  }
}

}  // namespace detail
}  // namespace qel::registry
