// The settings module's face of the defaults: typed look-ups that log a missing default once,
// set and remove at run time, and the start-up fill from the built-in table and the product
// plug-in. The table itself belongs to the light front end.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>

#include "settings/paths/property_path.h"
#include "settings/settings_value.h"
#include "settings/storage/defaults_owner.h"

namespace qel::settings {

class DefaultsMap {
 public:
  explicit DefaultsMap(IDefaultsOwner& owner) : owner_(owner) {}

  // Adds every built-in row, then the plug-in's defaults. A duplicate fails with
  // property_error "attempted to add a default twice".
  void FillBuiltInDefaults();
  // The path text is parsed and its old spellings rewritten; the default is wide text.
  void AddDefault(const wchar_t* path, const wchar_t* text);
  void AddDefault(const std::wstring& path, const std::wstring& text);

  // True with the converted default; false, logged once per path text, when there is none or
  // it does not convert. An invalid path without a default: property_error 4317.
  bool GetDefault(const PropertyPath& path, std::wstring& out);
  bool GetDefault(const PropertyPath& path, std::int64_t& out);
  bool GetDefault(const PropertyPath& path, std::int32_t& out);

  // 0 when the path had no default, 183 when one was replaced. A cached read of the path is
  // refreshed when it came from the defaults.
  std::uint32_t SetDefault(const PropertyPath& path, const std::wstring& text);
  // 0 when a default was removed, 1168 when there was none. A cached read that came from the
  // defaults goes with it.
  std::uint32_t RemoveDefault(const PropertyPath& path);

 private:
  template <typename T, typename Convert>
  bool Lookup(const PropertyPath& path, T& out, Convert convert);
  void LogMissingOnce(const PropertyPath& path);
  void ApplyToCache(const PropertyPath& path, std::optional<settings_lite::Value> value, std::uint32_t change_type);

  IDefaultsOwner& owner_;
  std::shared_mutex logged_lock_;
  std::set<std::wstring> logged_missing_;  // only grows
};

}  // namespace qel::settings
