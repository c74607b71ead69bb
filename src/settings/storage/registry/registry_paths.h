// Paths inside a registry store, shared by its accessor, change detection and watch thread:
// relative to the store key, "\" between levels in the registry and "/" in the settings model;
// the store key itself is the empty path.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/winreg.h"
#include "root/registry.h"

namespace qel::settings_accessor::registry_paths {

// What the watch opens each key with: values, subkeys and notifications, 64-bit view.
inline constexpr std::uint32_t kWatchAccess =
    platform::KEY_QUERY_VALUE | platform::KEY_ENUMERATE_SUB_KEYS | platform::KEY_NOTIFY | platform::KEY_WOW64_64KEY;

inline std::wstring replaced(std::wstring_view text, wchar_t from, wchar_t to) {
  std::wstring result(text);
  std::replace(result.begin(), result.end(), from, to);
  return result;
}
inline std::wstring subkey_of(std::wstring_view section) { return replaced(section, L'/', L'\\'); }
inline std::wstring section_of(std::wstring_view subkey) { return replaced(subkey, L'\\', L'/'); }

// Exactly one "\" between path and name; none after the empty path.
inline std::wstring join(std::wstring_view path, std::wstring_view name) {
  std::wstring joined(path);
  if (!joined.empty()) joined += L'\\';
  joined += name;
  return joined;
}

// An open key the operation borrows and never closes.
inline registry::key_vessel held(platform::HKEY key) { return registry::opened_key(key, false); }

}  // namespace qel::settings_accessor::registry_paths
