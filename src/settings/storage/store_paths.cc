#include "settings/storage/store_paths.h"

#include "kalvik/paths.h"
#include "log/log_client.h"
#include "platform/shlwapi.h"
#include "root/nocase.h"
#include "root/paths.h"
#include "settings/ini_name/settings_ini_name.h"
#include "settings/paths/registry_stores.h"
#include "settings/property_error.h"
#include "settings/settings_config.h"
#include "settings/storage/accessors/aggregating_accessor.h"
#include "settings/storage/accessors/map_accessor.h"
#include "settings/storage/defaults_owner.h"
#include "settings/storage/ini/ini_accessor.h"
#include "settings/storage/keys.h"
#include "settings/storage/property_cache.h"
#include "settings/storage/registry/registry_accessor.h"
#include "settings/storage/settings_lite.h"

#define QEL_SITE QEL_LOG_SITE("settings", "2E8B5C17")

namespace qel::settings {
namespace p = qel::platform;
using settings_accessor::AccessorBase;

namespace {

constexpr std::wstring_view kNoStore = L":none:";
// Compared with folders that went through normalized_folder, where the marker :none: has already
// gained its closing backslash.
constexpr std::wstring_view kNoStoreFolder = kNoPhysicalStore;
constexpr std::uint32_t kReadWrite = AccessorBase::kRead | AccessorBase::kWrite;

bool ends_with_separator(std::wstring_view folder) { return !folder.empty() && root::is_separator(folder.back()); }

// Registry folders and the marker end with "\", file folders with the separator they were
// given with, "/" when they had none.
std::wstring normalized_folder(std::wstring folder) {
  // An empty folder stays empty instead of becoming a lone separator, so that the getters can
  // still tell that nothing was configured.
  if (folder.empty()) return folder;
  if (IsRegistryPath(folder) || folder == kNoStore) {
    if (folder.back() != L'\\') folder += L'\\';
  } else if (!ends_with_separator(folder)) {
    folder += L'/';
  }
  return folder;
}

// Registry paths name keys, whose names ignore case; file paths name files, which do not here.
bool same_store_path(std::wstring_view left, std::wstring_view right) {
  if (IsRegistryPath(left)) return equal_no_case(left, right);
  return left == right;
}

// The file name with `extension` in place of the one it has.
std::wstring with_extension(std::wstring path, std::wstring_view extension) {
  const std::size_t name_start = path.find_last_of(L"\\/") == std::wstring::npos ? 0 : path.find_last_of(L"\\/") + 1;
  const std::size_t dot = path.rfind(L'.');
  // Only a dot inside the file name counts, and not one that starts it. With the extension ini,
  // C:/x/servers.def becomes C:/x/servers.ini, C:/a.b/store becomes C:/a.b/store.ini, and
  // C:/x/.hidden becomes C:/x/.hidden.ini.
  if (dot != std::wstring::npos && dot > name_start) path.erase(dot);
  return path + L"." + std::wstring(extension);
}

std::shared_ptr<AccessorBase> accessor_for_path(std::wstring_view path) {
  if (IsRegistryPath(path)) {
    RegistryPath location = ParseRegistryPath(path);
    return std::make_shared<settings_accessor::RegistryAccessor>(location.root, std::move(location.subkey));
  }
  return std::make_shared<settings_accessor::IniAccessor>(std::wstring(path), kReadWrite);
}

// The stores of a registry folder: the store name below the folder's key.
settings_lite::GenericAccessorFactory registry_folder_creator(const std::wstring& folder) {
  // The folder is parsed once, when the factory is built, so a malformed registry folder fails
  // while the configuration is applied and not at the first read of a store.
  RegistryPath location = ParseRegistryPath(folder);
  return [location = std::move(location)](std::wstring_view store) -> std::shared_ptr<AccessorBase> {
    return std::make_shared<settings_accessor::RegistryAccessor>(location.root,
                                                                 root::path_join(location.subkey, store));
  };
}

std::shared_ptr<AccessorBase> registry_store_accessor(std::wstring_view store) {
  return std::make_shared<settings_accessor::RegistryAccessor>(GetRegistryRoot(store), GetRegistryBaseKey(store));
}

// A copy taken under the lock; an empty one is logged after it.
std::wstring logged_copy(std::mutex& lock, const std::wstring& value, const char* message_when_empty) {
  std::unique_lock guard(lock);
  std::wstring copy = value;
  // Released before logging, so the lock is not held while the message is written.
  guard.unlock();
  if (copy.empty()) log::Stream(log::level::error, QEL_SITE) << message_when_empty;
  return copy;
}

}  // namespace

// Only the first five characters decide, in any letter case. A text such as hkey_other\x therefore
// counts as a registry path and is refused later, by ParseRegistryPath.
bool IsRegistryPath(std::wstring_view text) { return nocase::compare(text, L"HKEY_", 5) == 0; }

// The text is split at the first backslash: HKEY_CURRENT_USER\Software\App gives that root and the
// subkey Software\App. A root name without a backslash fails with 13, and a root that is not in
// the table with 161.
RegistryPath ParseRegistryPath(std::wstring_view text) {
  const std::size_t separator = text.find(L'\\');
  if (separator == std::wstring_view::npos) throw exceptions::property_error(13);
  const std::wstring_view root_name = text.substr(0, separator);
  static const std::pair<const wchar_t*, p::HKEY> kRoots[] = {{L"HKEY_CLASSES_ROOT", p::HKEY_CLASSES_ROOT},
                                                              {L"HKEY_CURRENT_USER", p::HKEY_CURRENT_USER},
                                                              {L"HKEY_LOCAL_MACHINE", p::HKEY_LOCAL_MACHINE},
                                                              {L"HKEY_USERS", p::HKEY_USERS},
                                                              {L"HKEY_CURRENT_CONFIG", p::HKEY_CURRENT_CONFIG}};
  for (const auto& [name, key] : kRoots)
    if (equal_no_case(root_name, name)) return {key, std::wstring(text.substr(separator + 1))};
  throw exceptions::property_error(161);
}

settings_lite::GenericAccessorFactory iniAccessorCreator(const std::wstring& folder, const std::wstring& extension) {
  return [folder, extension](std::wstring_view store) -> std::shared_ptr<AccessorBase> {
    const std::wstring name(store);
    // A relative store name is placed below the folder, while an absolute one is used as it is and
    // ignores the folder. The extension is put on in both cases.
    const std::wstring path = p::PathIsRelativeW(name.c_str()) ? root::path_join(folder, name) : name;
    return std::make_shared<settings_accessor::IniAccessor>(with_extension(path, extension), kReadWrite);
  };
}

BexalStorePaths::BexalStorePaths(IDefaultsOwner& owner)
    : owner_(owner), settings_ini_name_(GetSettingsIniFileName()), resolver_(owner.MakePathResolver()) {
  config_stores_.emplace_back(StoreType::Defaults, L"config");
  // Forced, because the applied texts are still empty at this point and an empty configuration
  // would otherwise look as if it had been applied already.
  RefreshIfConfigChanged(true);
  settings_lite::SettingsLite& front_end = FrontEnd();
  front_end.AddSchemeAlias(L"bexalcfg", L"wzcfg");
  front_end.AddSchemeAlias(L"bexaldef", L"wzdef");
  front_end.AddLocationAlias(L"wzcfg", L"bexal5", L"settings");
}

BexalStorePaths::~BexalStorePaths() = default;

settings_lite::SettingsLite& BexalStorePaths::FrontEnd() { return owner_.GetFrontEnd(); }

// Mended: the test and the application of a changed configuration were not serialised, so two
// threads could apply it at the same time.
void BexalStorePaths::RefreshIfConfigChanged(bool force) {
  // Held until the new configuration is fully applied. Code called from here uses the getters
  // without Get, since the Get forms would come back to this function and ask for the same lock.
  std::lock_guard lock(apply_lock_);
  const SettingsConfig config = SettingsConfig::Load(SettingsConfig::kStorePaths);
  // The configured texts are compared, not the folders derived from them. An empty text that was
  // replaced by a fallback folder therefore still counts as unchanged next time.
  if (!force && config.StorePathIni == applied_ini_ && config.StorePathDef == applied_def_) return;
  ApplyConfiguration(config.StorePathIni, config.StorePathDef);
}

void BexalStorePaths::ApplyConfiguration(const std::wstring& ini_text, const std::wstring& def_text) {
  // Taken before folders_ is overwritten, so that RefreshPredefinedLookup can tell which of the
  // two folders really changed.
  const Folders previous = [this] {
    std::lock_guard lock(folder_lock_);
    return folders_;
  }();
  std::wstring ini = ini_text;
  if (ini.empty()) {
    log::Stream(log::level::info, QEL_SITE)
        << "paths.ini_store configuration is empty, settings ini store folder to qel::kalvik::GetDataDirectory.";
    // The fallback is held only in the local; applied_ini_ later receives the configured text,
    // which is still empty.
    ini = kalvik::GetDataDirectory();
  }
  std::wstring def = def_text;
  if (def.empty()) {
    // Mended: a program folder that cannot be determined (no installed product) made the store
    // paths, and with them the settings module, impossible to build; the def stores are off.
    try {
      def = kalvik::JoinPath(kalvik::GetProgramDirectory(), L"Setup");
    } catch (const exceptions::error& e) {
      log::LogException(log::level::error, QEL_SITE, e, "No def store folder: the def stores are disabled");
      // The marker takes the place of a folder, so the rest of the function runs as usual and the
      // def parts of RefreshPredefinedLookup are skipped.
      def = kNoStore;
    }
  }
  const Folders current{normalized_folder(std::move(ini)), normalized_folder(std::move(def))};
  {
    std::lock_guard lock(folder_lock_);
    folders_ = current;
  }
  {
    std::lock_guard lock(file_path_lock_);
    if (!current.def.empty()) {
      // The folder already ends with a separator, so the names are simply appended: a configured
      // D:/defs gives D:/defs/servers.def.
      servers_def_path_ = current.def + L"servers.def";
      config_def_path_ = current.def + L"config.def";
    }
    if (!current.ini.empty())
      settings_ini_path_ = current.ini + (IsRegistryPath(current.ini) ? std::wstring(L"settings") : settings_ini_name_);
  }
  // Remembered exactly as configured, empty texts included, for the comparison in
  // RefreshIfConfigChanged.
  applied_ini_ = ini_text;
  applied_def_ = def_text;
  RefreshPredefinedLookup(previous);
}

void BexalStorePaths::RefreshPredefinedLookup(const Folders& previous) {
  const Folders current = CurrentFolders();
  settings_lite::SettingsLite& front_end = FrontEnd();
  if (resolver_) {
    // A resolver supplied by the owner takes over the predefined stores completely, so the two
    // branches below serve only an owner without one.
    resolver_->RefreshPredefinedLookup(current.ini, current.def);
  } else {
    // An unchanged folder is left alone, because setting a factory again would drop every generic
    // accessor of the scheme. At construction the previous folders are empty, so a configured
    // folder always counts as changed.
    if (current.ini != kNoStoreFolder && current.ini != previous.ini) {
      // The settings store is registered by its full path, because its file name comes from
      // GetSettingsIniFileName and need not be what the factory would derive from the store name.
      SetStorePath(StoreType::Config, L"settings", SettingsIniPath());
      front_end.SetGenericAccessor(L"wzcfg", IsRegistryPath(current.ini) ? registry_folder_creator(current.ini)
                                                                         : iniAccessorCreator(current.ini, L"ini"));
    }
    if (current.def != kNoStoreFolder && current.def != previous.def) {
      SetStorePath(StoreType::Defaults, L"servers", ServersDefPath());
      front_end.SetGenericAccessor(L"wzdef", iniAccessorCreator(current.def, L"def"));
    }
  }
  // Done even when the def folder is the same, since ModifyConfigStores counts on a forced refresh
  // to bring its new list into effect.
  if (current.def != kNoStoreFolder) RebuildConfigAggregate();
  // Registry stores named by a path are read on demand; nobody follows their changes.
  front_end.SetGenericAccessor(L"registry", [](std::wstring_view store) {
    std::shared_ptr<AccessorBase> accessor = registry_store_accessor(store);
    accessor->StopWatching();
    return accessor;
  });
}

void BexalStorePaths::RebuildConfigAggregate() {
  auto aggregate = std::make_shared<settings_accessor::aggregating_accessor>();
  std::wstring children;
  {
    std::shared_lock lock(config_stores_lock_);
    // The children are added in the order of the list, each with a new accessor of its own, and
    // the log line names them in that order.
    for (const PropertyPath& store : config_stores_) {
      aggregate->AddAccessor(CreateStoreAccessor(store.GetStoreType(), store.getStore()));
      if (!children.empty()) children += L", ";
      children += std::to_wstring(static_cast<std::uint32_t>(store.GetStoreType())) + L"://" +
                  std::wstring(store.getStore()) + L" (" + PhysicalPathOf(store) + L")";
    }
  }
  log::Stream(log::level::debug, QEL_SITE) << "Aggregating accessor for wzdef://config from: " << children;
  FrontEnd().storages().addLocationStorage(L"wzdef", L"config", aggregate);
  // Needs the new aggregate and the old one together, so it has to run before aggregate_ is
  // replaced. The first build has no old one and skips it.
  if (aggregate_) Refresh(*aggregate, *aggregate_);
  aggregate_ = std::move(aggregate);
}

std::shared_ptr<AccessorBase> BexalStorePaths::CreateStoreAccessor(StoreType type, std::wstring_view store) {
  switch (type) {
    case StoreType::Config:
    case StoreType::Defaults:
      // The path is resolved without a refresh, as this runs while a refresh is in progress.
      return std::make_shared<settings_accessor::IniAccessor>(PhysicalPathOf(PropertyPath(type, store)), kReadWrite);
    case StoreType::Registry:
      return registry_store_accessor(store);
    case StoreType::Memory:
      // A memory store starts empty each time the aggregate is rebuilt, since nothing is copied
      // from the old accessor here.
      return std::make_shared<settings_accessor::MapAccessor>();
    default:
      throw exceptions::property_error(87, L"Invalid store specified");
  }
}

std::wstring BexalStorePaths::GetPhysicalPath(const PropertyPath& path) {
  RefreshIfConfigChanged(false);
  return PhysicalPathOf(path);
}

std::wstring BexalStorePaths::PhysicalPathOf(const PropertyPath& path) {
  // The resolver, when there is one, answers alone. Without it a path set through SetStorePath
  // wins over the one derived from the folder: with D:/ini/ configured, the Config store user is
  // D:/ini/user.ini unless the table says otherwise.
  if (resolver_) return resolver_->GetPhysicalPath(path);
  const auto type = static_cast<std::uint32_t>(path.GetStoreType());
  {
    std::shared_lock lock(lookup_lock_);
    const auto found = lookup_.find({type, std::wstring(path.getStore())});
    if (found != lookup_.end()) return found->second;
  }
  switch (path.GetStoreType()) {
    case StoreType::Config:
      return IniStoreFolder() + std::wstring(path.getStore()) + L".ini";
    case StoreType::Defaults:
      if (path.getStore() == L"config") return ConfigDefPath();
      return DefStoreFolder() + std::wstring(path.getStore()) + L".def";
    case StoreType::Registry:
    case StoreType::Memory:
      // These stores have no file, so the store name itself is the answer.
      return std::wstring(path.getStore());
    default:
      throw exceptions::property_error(13, L"Property path points to an invalid location");
  }
}

void BexalStorePaths::SetStorePath(StoreType type, std::wstring_view store, std::wstring_view path) {
  const std::wstring scheme(GetSchemeName(type));  // an unknown type changes nothing
  {
    std::unique_lock lock(lookup_lock_);
    auto [entry, inserted] = lookup_.try_emplace({static_cast<std::uint32_t>(type), std::wstring(store)});
    // The same path again changes nothing, which keeps the accessor in use and its state. A new
    // entry starts with an empty path, so inserted is tested first and the comparison is made only
    // for entries that were there before.
    if (!inserted && same_store_path(entry->second, path)) return;
    entry->second = std::wstring(path);
  }
  // The table lock is free again here, so making the accessor and registering it does not hold up
  // threads that resolve paths.
  FrontEnd().storages().addLocationStorage(scheme, store, accessor_for_path(path));
}

void BexalStorePaths::RemoveStore(StoreType type, std::wstring_view store) {
  {
    std::unique_lock lock(lookup_lock_);
    // A store that was never set leaves the front end and the cache untouched.
    if (lookup_.erase({static_cast<std::uint32_t>(type), std::wstring(store)}) == 0) return;
  }
  FrontEnd().storages().removeLocationStorage(GetSchemeName(type), store);
  const PropertyPath store_level(type, store);
  // Values cached from the removed store would otherwise still be served. The path names only type
  // and store, so the erase is asked for at store level, and an owner without a cache passes null.
  owner_.WithReadCache([&store_level](PropertyCache* cache) {
    if (cache != nullptr) cache->Erase(store_level);
  });
}

// Applies the configuration even if its texts are the same, which also rebuilds the aggregate.
void BexalStorePaths::Reload() { RefreshIfConfigChanged(true); }

// Mended: the secondary store was read and replaced from several threads without a lock.
void BexalStorePaths::SetSecondaryStore(StoreType type, std::wstring_view store) {
  // Built before the lock is taken, so a path that cannot be made throws with the old secondary
  // store still in place.
  PropertyPath secondary(type, store);
  std::lock_guard lock(secondary_lock_);
  secondary_ = std::move(secondary);
}

void BexalStorePaths::ResetSecondaryStore() {
  std::lock_guard lock(secondary_lock_);
  secondary_.reset();
}

PropertyPath BexalStorePaths::GetSecondaryStore() {
  std::lock_guard lock(secondary_lock_);
  // Without a secondary store the answer is an empty path; GetSecondaryStoreOpt tells that case
  // apart by an empty optional.
  return secondary_ ? *secondary_ : PropertyPath();
}

std::optional<PropertyPath> BexalStorePaths::GetSecondaryStoreOpt() {
  std::lock_guard lock(secondary_lock_);
  return secondary_;
}

void BexalStorePaths::ModifyConfigStores(const std::function<void(ConfigStoreList&)>& editor) {
  {
    std::unique_lock lock(config_stores_lock_);
    ConfigStoreList stores;
    for (const PropertyPath& store : config_stores_) stores.emplace_back(store.GetStoreType(), store.getStore());
    // The editor works on a copy of types and names while the list is locked exclusively, so it
    // must not call anything that reads the list, such as Reload. If it throws, the old list stays
    // as it was.
    editor(stores);
    std::vector<PropertyPath> rebuilt;
    for (const auto& [type, name] : stores) rebuilt.emplace_back(type, name);
    config_stores_ = std::move(rebuilt);
  }
  // Called after the list lock is released, because the rebuild takes that lock itself. It is
  // forced, since the configured texts have not changed and an ordinary refresh would return
  // early.
  RefreshIfConfigChanged(true);
}

BexalStorePaths::Folders BexalStorePaths::CurrentFolders() { return {IniStoreFolder(), DefStoreFolder()}; }

std::wstring BexalStorePaths::IniStoreFolder() {
  // An empty result is logged and still returned, so callers must be ready for an empty folder.
  return logged_copy(
      folder_lock_, folders_.ini,
      "Accessing IniStore path that was not configured. Use paths.ini_store value via SetConfiguration().");
}

std::wstring BexalStorePaths::DefStoreFolder() {
  return logged_copy(
      folder_lock_, folders_.def,
      "Accessing DefStore path that was not configured. Use paths.def_store value via SetConfiguration().");
}

std::wstring BexalStorePaths::SettingsIniPath() {
  return logged_copy(file_path_lock_, settings_ini_path_, "Accessing SettingsIni path that was not configured.");
}

std::wstring BexalStorePaths::ServersDefPath() {
  return logged_copy(file_path_lock_, servers_def_path_, "Accessing ServersDef path that was not configured.");
}

// Reads without a refresh because the rebuild of the aggregate itself comes here through
// PhysicalPathOf when it opens the config store.
std::wstring BexalStorePaths::ConfigDefPath() {
  return logged_copy(file_path_lock_, config_def_path_, "Accessing ConfigDef path that was not configured.");
}

std::wstring BexalStorePaths::GetIniStoreFolder() {
  // May replace accessors in the front end before the answer is given, if the configuration has
  // changed since the last call.
  RefreshIfConfigChanged(false);
  return IniStoreFolder();
}

std::wstring BexalStorePaths::GetDefStoreFolder() {
  RefreshIfConfigChanged(false);
  return DefStoreFolder();
}

std::wstring BexalStorePaths::GetSettingsIniPath() {
  RefreshIfConfigChanged(false);
  return SettingsIniPath();
}

std::wstring BexalStorePaths::GetServersDefPath() {
  RefreshIfConfigChanged(false);
  return ServersDefPath();
}

std::wstring BexalStorePaths::GetConfigDefPath() {
  // Resolves the change first, so the path returned belongs to the def folder now configured and
  // not to the one before it.
  RefreshIfConfigChanged(false);
  return ConfigDefPath();
}

}  // namespace qel::settings
