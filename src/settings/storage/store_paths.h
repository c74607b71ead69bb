// Where each settings store physically lives. The store paths follow the process-wide settings
// configuration (the folders StorePathIni and StorePathDef), create and register with the front
// end the accessors of the stores they know (settings.ini, servers.def, the "wzdef://config"
// chain over config.def), one accessor factory per scheme for the others, and apply the
// configuration again whenever it changed.
//
// Folders are kept normalised: a file folder ends with "/" (or the "\" it was given with), a
// registry folder ("HKEY_...") and the marker ":none:" (no store there) with "\".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/winreg.h"
#include "settings/paths/property_path.h"
#include "settings/storage/accessors/accessor.h"
#include "settings/storage/storages.h"

namespace qel::settings_lite {
class SettingsLite;
}

namespace qel::settings_accessor {
class aggregating_accessor;
}

namespace qel::settings {

class IDefaultsOwner;

// A physical location that begins with this names no physical store: nothing is read there.
inline constexpr std::wstring_view kNoPhysicalStore = L":none:\\";

// The store types with a store name, as ModifyConfigStores hands the config-store list out.
using ConfigStoreList = std::vector<std::pair<StoreType, std::wstring>>;

class IStorePaths {
 public:
  virtual ~IStorePaths() = default;
  // The getters apply a changed configuration first; an empty answer is logged on "settings".
  virtual std::wstring GetIniStoreFolder() = 0;
  virtual std::wstring GetDefStoreFolder() = 0;
  // The location rules: the path resolver's answer, else the path registered for the store,
  // else by store type. property_error 13 "Property path points to an invalid location" for a
  // type without a location.
  virtual std::wstring GetPhysicalPath(const PropertyPath& path) = 0;
  // Registers a new accessor for the store unless the path is the one it has (registry paths
  // compared without case, file paths exactly). property_error 13 for a type without a scheme.
  virtual void SetStorePath(StoreType type, std::wstring_view store, std::wstring_view path) = 0;
  // Forgets the store's path, its accessor and its read-cache entries.
  virtual void RemoveStore(StoreType type, std::wstring_view store) = 0;
  // Applies the configuration again, changed or not.
  virtual void Reload() = 0;
  virtual void SetSecondaryStore(StoreType type, std::wstring_view store) = 0;
  virtual void ResetSecondaryStore() = 0;
  // An empty path of type 0 when there is none.
  virtual PropertyPath GetSecondaryStore() = 0;
  // Edits the stores of the "wzdef://config" chain, in order, then applies the configuration
  // again; the editor runs under the list's lock.
  virtual void ModifyConfigStores(const std::function<void(ConfigStoreList&)>& editor) = 0;
  virtual std::wstring GetSettingsIniPath() = 0;
  virtual std::wstring GetServersDefPath() = 0;
  virtual std::wstring GetConfigDefPath() = 0;
  virtual std::wstring_view GetSettingsIniName() = 0;
  virtual std::wstring_view GetServersDefName() = 0;
  virtual std::wstring_view GetConfigDefName() = 0;
};

// A product plug-in's own location rules, in place of those of the store paths.
class IPathResolver {
 public:
  virtual ~IPathResolver() = default;
  virtual std::wstring GetPhysicalPath(const PropertyPath& path) = 0;
  // Replaces the registration of the settings and servers stores and of the two ini factories.
  virtual void RefreshPredefinedLookup(std::wstring_view ini_folder, std::wstring_view def_folder) = 0;
};
// The plug-in's factory: takes the front end, returns a resolver the caller owns.
using PathResolverFactory = IPathResolver* (*)(settings_lite::SettingsLite& front_end);

// Makes ini accessors (read and write) on the file named by a store name in the folder, with
// the extension (without its dot) in place of any the name has. An absolute store name
// replaces the folder.
settings_lite::GenericAccessorFactory iniAccessorCreator(const std::wstring& folder, const std::wstring& extension);

// A registry path: the root name before the first "\" (HKEY_CLASSES_ROOT, HKEY_CURRENT_USER,
// HKEY_LOCAL_MACHINE, HKEY_USERS, HKEY_CURRENT_CONFIG, without case) and the subkey after it.
// property_error 13 without "\", 161 for another root name.
struct RegistryPath {
  platform::HKEY root = nullptr;
  std::wstring subkey;
};
RegistryPath ParseRegistryPath(std::wstring_view text);
// Whether the text begins with "HKEY_", without case.
bool IsRegistryPath(std::wstring_view text);

class BexalStorePaths final : public IStorePaths {
 public:
  // Applies the configuration and registers the scheme aliases "bexalcfg" and "bexaldef" and
  // the store alias "bexal5" of "wzcfg".
  explicit BexalStorePaths(IDefaultsOwner& owner);
  ~BexalStorePaths() override;
  BexalStorePaths(const BexalStorePaths&) = delete;
  BexalStorePaths& operator=(const BexalStorePaths&) = delete;

  std::wstring GetIniStoreFolder() override;
  std::wstring GetDefStoreFolder() override;
  std::wstring GetPhysicalPath(const PropertyPath& path) override;
  void SetStorePath(StoreType type, std::wstring_view store, std::wstring_view path) override;
  void RemoveStore(StoreType type, std::wstring_view store) override;
  void Reload() override;
  void SetSecondaryStore(StoreType type, std::wstring_view store) override;
  void ResetSecondaryStore() override;
  PropertyPath GetSecondaryStore() override;
  void ModifyConfigStores(const std::function<void(ConfigStoreList&)>& editor) override;
  std::wstring GetSettingsIniPath() override;
  std::wstring GetServersDefPath() override;
  std::wstring GetConfigDefPath() override;
  std::wstring_view GetSettingsIniName() override { return settings_ini_name_; }
  std::wstring_view GetServersDefName() override { return L"servers.def"; }
  std::wstring_view GetConfigDefName() override { return L"config.def"; }

  // The settings service's typed readers consult it.
  std::optional<PropertyPath> GetSecondaryStoreOpt();

 private:
  struct Folders {
    std::wstring ini, def;
  };

  void RefreshIfConfigChanged(bool force);
  void ApplyConfiguration(const std::wstring& ini_text, const std::wstring& def_text);
  void RefreshPredefinedLookup(const Folders& previous);
  void RebuildConfigAggregate();
  std::shared_ptr<settings_accessor::AccessorBase> CreateStoreAccessor(StoreType type, std::wstring_view store);
  // The location rules without applying the configuration first.
  std::wstring PhysicalPathOf(const PropertyPath& path);
  // The values as they stand, empty ones logged.
  Folders CurrentFolders();
  std::wstring IniStoreFolder();
  std::wstring DefStoreFolder();
  std::wstring SettingsIniPath();
  std::wstring ServersDefPath();
  std::wstring ConfigDefPath();
  settings_lite::SettingsLite& FrontEnd();

  IDefaultsOwner& owner_;
  const std::wstring settings_ini_name_;
  std::mutex secondary_lock_;
  std::optional<PropertyPath> secondary_;  // under secondary_lock_
  std::mutex file_path_lock_;
  std::wstring settings_ini_path_, servers_def_path_, config_def_path_;
  std::mutex folder_lock_;
  Folders folders_;
  std::shared_mutex config_stores_lock_;
  std::vector<PropertyPath> config_stores_;
  std::shared_mutex lookup_lock_;
  std::map<std::pair<std::uint32_t, std::wstring>, std::wstring> lookup_;
  // Serialises the test for a changed configuration with its application (two threads that
  // both saw the change apply it once). Recursive: a subscriber told of a change while the
  // configuration is applied may read through the store paths on the same thread.
  std::recursive_mutex apply_lock_;
  std::wstring applied_ini_, applied_def_;                              // under apply_lock_
  std::shared_ptr<settings_accessor::aggregating_accessor> aggregate_;  // under apply_lock_
  std::unique_ptr<IPathResolver> resolver_;
};

}  // namespace qel::settings
