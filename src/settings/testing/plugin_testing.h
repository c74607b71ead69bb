// Test support for the settings configuration's product plug-in: entries put into process
// storage as another module of the process would, and a scope that registers a load function.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <mutex>
#include <string>

#include "platform/heapapi.h"
#include "root/strings.h"
#include "root/text.h"
#include "settings/settings_config.h"
#include "storage/process_storage.h"

namespace qel::settings::testing {

// Puts a process-heap copy of the text (or null) under the key and frees the text it replaces.
inline void PutConfigText(const std::string& key, const wchar_t* value) {
  namespace p = qel::platform;
  wchar_t* copy = nullptr;
  if (value != nullptr) {
    const std::size_t length = std::wcslen(value);
    copy = static_cast<wchar_t*>(process_storage::allocate(p::GetProcessHeap(), (length + 1) * sizeof(wchar_t)));
    std::copy_n(value, length + 1, copy);
  }
  process_storage::block& storage = process_storage::get_storage_block();
  std::lock_guard guard(storage.lock);
  wchar_t* previous = process_storage::get<wchar_t*>(key.c_str());
  process_storage::set<wchar_t*>(key.c_str(), copy);
  process_storage::deallocate(p::GetProcessHeap(), previous);
}

// The 16 digits of a function's address, its bytes in memory order: one piece of a function list.
template <typename Function>
std::wstring HexOfFunction(Function function) {
  const auto address = reinterpret_cast<std::uint64_t>(function);
  return root::to_wide(root::to_hex(&address, sizeof(address)));
}

inline std::string PluginLoadKey() {
  return "qel::settings::SettingsConfig::ProductPluginLoadFn" + detail::ModuleKeySuffix();
}
inline std::string PluginUnloadKey() {
  return "qel::settings::SettingsConfig::ProductPluginUnloadFn" + detail::ModuleKeySuffix();
}

// Registers `load` as this module's product plug-in while it lives.
class ScopedProductPlugin {
 public:
  explicit ScopedProductPlugin(ProductPluginLoadFunction load) {
    PutConfigText(PluginLoadKey(), HexOfFunction(load).c_str());
  }
  ~ScopedProductPlugin() { PutConfigText(PluginLoadKey(), nullptr); }
  ScopedProductPlugin(const ScopedProductPlugin&) = delete;
  ScopedProductPlugin& operator=(const ScopedProductPlugin&) = delete;
};

}  // namespace qel::settings::testing
