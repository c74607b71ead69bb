// The typed reads of the settings module. A client (mode bit 2 without bit 1) sends each read as
// a request to whoever serves the settings; any other mode answers it in this process, in a fixed
// order: the read cache, the constant override key "<store>.<section>.const" of the secondary
// store, the store itself, the fallback key "<store>.<section>" of the secondary store.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "settings/property_path.h"

namespace qel::settings {

class SettingsModule;

class PropertyDispatcher {
 public:
  explicit PropertyDispatcher(SettingsModule& module) : module_(module) {}
  PropertyDispatcher(const PropertyDispatcher&) = delete;
  PropertyDispatcher& operator=(const PropertyDispatcher&) = delete;

  // 0 with the value in `out`; 3 not found; 87 when a store read lacks a store, section or key;
  // the status of a client reply; a store's error code. Exceptions reach the caller.
  std::uint32_t Read(const PropertyPath& path, std::int32_t& out);
  std::uint32_t Read(const PropertyPath& path, std::int64_t& out);
  std::uint32_t Read(const PropertyPath& path, std::wstring& out);
  std::uint32_t Read(const PropertyPath& path, std::vector<std::wstring>& out);
  std::uint32_t Read(const PropertyPath& path, std::vector<std::uint8_t>& out);

 private:
  template <typename T>
  std::uint32_t ReadTyped(const PropertyPath& path, T& out);
  template <typename T>
  std::uint32_t SendRead(const PropertyPath& path, T& out);
  template <typename T>
  bool LookUpCache(const PropertyPath& path, T& out, std::uint32_t& status);
  template <typename T>
  void UpdateCache(const PropertyPath& path, const T& out, std::uint32_t status, std::uint32_t tag);
  // The secondary store's key for P's store and section: 3 without one or for a path of
  // another type than 1; `tag` becomes `found_tag` when it answers 0.
  template <typename T>
  std::uint32_t LookUpKey(const PropertyPath& path, std::wstring_view section_format, std::uint32_t found_tag,
                          std::uint32_t& tag, T& out);
  // The store read of one location; 3 for a location without a physical store.
  template <typename T>
  std::uint32_t ReadLocation(const PropertyPath& path, T& out);

  SettingsModule& module_;
};

}  // namespace qel::settings
