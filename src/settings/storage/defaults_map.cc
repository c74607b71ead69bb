#include "settings/storage/defaults_map.h"

#include <array>
#include <mutex>

#include "log/log_client.h"
#include "root/exceptions.h"
#include "settings/storage/property_cache.h"
#include "settings/storage/settings_lite.h"
#include "settings/storage/values/value_conversions.h"

#define QEL_SITE QEL_LOG_SITE("settings", "DEFA0017")

namespace qel::settings {
namespace {

struct BuiltInDefault {
  const wchar_t* path;
  const wchar_t* text;
};

// The rows this program's settings need; in table order.
constexpr std::array kBuiltInDefaults{
    BuiltInDefault{L"wzcfg://settings/Common/AccountUID", L""},
    BuiltInDefault{L"wzcfg://settings/Common/AccountUserID", L""},
};

}  // namespace

void DefaultsMap::FillBuiltInDefaults() {
  for (const auto& row : kBuiltInDefaults) AddDefault(row.path, row.text);
  if (const auto plugin = owner_.GetPluginDefaults())
    for (const auto& [path, text] : *plugin) AddDefault(path, text);
}

void DefaultsMap::AddDefault(const wchar_t* path, const wchar_t* text) {
  AddDefault(std::wstring(path), std::wstring(text));
}

void DefaultsMap::AddDefault(const std::wstring& path, const std::wstring& text) {
  PropertyPath parsed(path);
  ReplaceCompanySpecificPath(parsed);
  owner_.GetFrontEnd().defaults().AddOnce(parsed, settings_lite::Value(text));
}

template <typename T, typename Convert>
bool DefaultsMap::Lookup(const PropertyPath& path, T& out, Convert convert) {
  try {
    if (const auto value = owner_.GetFrontEnd().defaults().Find(path)) {
      out = convert(*value);
      return true;
    }
  } catch (const exceptions::error&) {
    // A default that does not convert counts as missing.
  }
  LogMissingOnce(path);
  return false;
}

void DefaultsMap::LogMissingOnce(const PropertyPath& path) {
  const std::wstring& text = path.GetText();  // 4317 for an invalid path
  {
    std::shared_lock lock(logged_lock_);
    if (logged_missing_.contains(text)) return;
  }
  log::Stream(log::level::debug, QEL_SITE) << L"Property '" << text << L"' has no entry in defaults map.";
  std::unique_lock lock(logged_lock_);
  logged_missing_.insert(text);
}

bool DefaultsMap::GetDefault(const PropertyPath& path, std::wstring& out) {
  return Lookup(path, out, [](const settings_lite::Value& v) { return settings_lite::to_wstring(v); });
}

bool DefaultsMap::GetDefault(const PropertyPath& path, std::int64_t& out) {
  return Lookup(path, out, [](const settings_lite::Value& v) { return settings_lite::to_int64(v); });
}

bool DefaultsMap::GetDefault(const PropertyPath& path, std::int32_t& out) {
  return Lookup(path, out, [](const settings_lite::Value& v) { return settings_lite::to_int32(v); });
}

void DefaultsMap::ApplyToCache(const PropertyPath& path, std::optional<settings_lite::Value> value,
                               std::uint32_t change_type) {
  if (!IsCachedAndWatchedType(path.GetStoreType())) return;
  owner_.WithReadCache([&](PropertyCache* cache) {
    if (cache == nullptr) return;
    // A new default announces nothing: the change entry is dropped.
    PropertyCache::Update(PropertyChange{0, path, std::move(value), source_tag::defaults, change_type}, cache);
  });
}

// The cache learns of a change only once the defaults hold it: a read that starts after the
// cache moved on must find the new default.
std::uint32_t DefaultsMap::SetDefault(const PropertyPath& path, const std::wstring& text) {
  settings_lite::Value value(text);
  const bool inserted = owner_.GetFrontEnd().defaults().Set(path, value);
  ApplyToCache(path, std::move(value), 1);
  return inserted ? 0 : 183;
}

std::uint32_t DefaultsMap::RemoveDefault(const PropertyPath& path) {
  const bool removed = owner_.GetFrontEnd().defaults().Remove(path);
  // A cached read that came from the removed default must not be served any longer.
  ApplyToCache(path, std::nullopt, 2);
  return removed ? 0 : 1168;
}

}  // namespace qel::settings
