// Test doubles of the settings storage: a recorder of reported changes, a store that records the
// calls that reach it and reports changes on demand, and an owner for the defaults.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "root/text.h"
#include "settings/settings_config.h"
#include "settings/storage/accessors/accessor.h"
#include "settings/storage/accessors/map_accessor.h"
#include "settings/storage/defaults_owner.h"
#include "settings/storage/property_cache.h"
#include "settings/storage/settings_lite.h"
#include "settings/storage/store_paths.h"
#include "settings/storage/values/value_conversions.h"

namespace qel::settings::testing {

// A value as the tests write it: "<kind>:<wide text>", "empty" for an empty value.
inline std::string shown_value(const settings_lite::Value& value) {
  if (value.index() == 0) return "empty";
  try {
    return std::to_string(value.index()) + ":" + root::to_narrow(settings_lite::to_wstring(value));
  } catch (const std::exception&) {
    return std::to_string(value.index()) + ":?";
  }
}

inline const char* shown_type(settings_accessor::ChangeType type) {
  switch (type) {
    case settings_accessor::ChangeType::added:
      return "added";
    case settings_accessor::ChangeType::modified:
      return "modified";
    default:
      return "removed";
  }
}

// Collects reports as "<type> <section>\<key> <value>" lines, in arrival order.
class ChangeRecorder {
 public:
  settings_accessor::ChangeCallback callback() {
    return [this](settings_accessor::ChangeType type, std::wstring_view section, std::wstring_view key,
                  const settings_lite::Value& value) {
      Add(std::string(shown_type(type)) + " " + root::to_narrow(section) + "\\" + root::to_narrow(key) + " " +
          shown_value(value));
    };
  }
  settings_lite::PathChangeCallback path_callback() {
    return [this](settings_accessor::ChangeType type, const settings_lite::PropertyPath& path,
                  const settings_lite::Value& value) {
      Add(std::string(shown_type(type)) + " " + root::to_narrow(path.getRawText()) + " " + shown_value(value));
    };
  }
  void Add(std::string line) {
    std::lock_guard lock(lock_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(lock_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

// An in-memory store that records the operations reaching it ("Read s\k", "Write s\k", ...)
// and reports any change a test asks for.
class RecordingAccessor : public settings_accessor::AccessorBase {
 public:
  RecordingAccessor() : AccessorBase(kRead | kWrite) {}

  std::optional<settings_lite::Value> Read(std::wstring_view section, std::wstring_view key) override {
    Record("Read", section, key);
    return store_.Read(section, key);
  }
  void Write(std::wstring_view section, std::wstring_view key, const settings_lite::Value& value) override {
    Record("Write", section, key);
    store_.Write(section, key, value);
  }
  void DeleteSection(std::wstring_view section) override {
    Record("DeleteSection", section, {});
    store_.DeleteSection(section);
  }
  void DeleteKey(std::wstring_view section, std::wstring_view key) override {
    Record("DeleteKey", section, key);
    store_.DeleteKey(section, key);
  }
  std::vector<std::wstring> Enumerate(std::wstring_view section) override {
    Record("Enumerate", section, {});
    return store_.Enumerate(section);
  }

  // Puts a value into the store without a report.
  void Put(std::wstring_view section, std::wstring_view key, const settings_lite::Value& value) {
    store_.Write(section, key, value);
  }
  void Fire(settings_accessor::ChangeType type, std::wstring_view section, std::wstring_view key,
            const settings_lite::Value& value) {
    notifyChange({type, std::wstring(section), std::wstring(key), value});
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(lock_);
    return calls_;
  }

 private:
  void Record(const char* what, std::wstring_view section, std::wstring_view key) {
    std::lock_guard lock(lock_);
    calls_.push_back(std::string(what) + " " + root::to_narrow(section) + "\\" + root::to_narrow(key));
  }

  settings_accessor::MapAccessor store_;  // never has a callback: reports come from Fire only
  std::mutex lock_;
  std::vector<std::string> calls_;
};

// Writes the two store folders into the process-wide settings configuration.
inline void ConfigureStoreFolders(const std::wstring& ini, const std::wstring& def) {
  SettingsConfig config = SettingsConfig::Load(SettingsConfig::kStorePaths);
  config.StorePathIni = ini;
  config.StorePathDef = def;
  config.StorePaths();
}

// The owner of the defaults and the store paths: a front end, optional plug-in defaults, an
// optional read cache and an optional path resolver.
class TestDefaultsOwner : public IDefaultsOwner {
 public:
  settings_lite::SettingsLite& GetFrontEnd() override { return front_end; }
  std::shared_ptr<const PluginDefaults> GetPluginDefaults() override { return plugin_defaults; }
  void WithReadCache(const std::function<void(PropertyCache*)>& use) override { use(cache.get()); }
  std::unique_ptr<IPathResolver> MakePathResolver() override { return resolver_factory ? resolver_factory() : nullptr; }

  settings_lite::SettingsLite front_end;
  std::shared_ptr<const PluginDefaults> plugin_defaults;
  std::unique_ptr<PropertyCache> cache;
  std::function<std::unique_ptr<IPathResolver>()> resolver_factory;
};

}  // namespace qel::settings::testing
