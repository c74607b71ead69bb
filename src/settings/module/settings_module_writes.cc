// The settings module's operations that change stores or list them: writes, deletes, the known
// stores, provider properties and enumeration. Writes and deletes are never sent as requests:
// in every mode they go through the proxy dispatch (the service proxy when it is usable, else
// the local store server).
#include "settings/module/settings_module.h"
#include "settings/property_error.h"
#include "settings/store_server/store_access.h"

namespace qel::settings {
namespace {

// A write's location: from the path and its physical location, with the write's check.
StoreRequest write_location(SettingsModule& module, const PropertyPath& path) {
  StoreRequest request(path, module.Paths().GetPhysicalPath(path));
  RequireSubstitutedSection(request.Section());
  return request;
}

StoreRequest ini_write_location(const wchar_t* file, const wchar_t* section, const wchar_t* key) {
  StoreRequest request(StoreType::IniFile, file, section, key);
  RequireSubstitutedSection(request.Section());
  return request;
}

// The path a provider operation uses: the path itself when its store is the provider, the path
// with the provider as its store when its store is the wildcard, none for any other store.
std::optional<PropertyPath> provider_path(const wchar_t* provider, const PropertyPath& path) {
  if (path.getStore() == provider) return path;
  if (path.getStore() != kProviderWildcard) return std::nullopt;
  return PropertyPath(path.GetStoreType(), provider, path.getSection(), path.getKey());
}

}  // namespace

// ---- Writes ----

template <typename T>
std::uint32_t SettingsModule::Write(const PropertyPath& path, const T& value) {
  return WriteViaProxy(*this, write_location(*this, path), value);
}

std::uint32_t SettingsModule::WriteProperty(const PropertyPath& path, const StringList& value) {
  return Write(path, value);
}
std::uint32_t SettingsModule::WriteProperty(const PropertyPath& path, const std::wstring& value) {
  return Write(path, value);
}
std::uint32_t SettingsModule::WriteProperty(const PropertyPath& path, std::int64_t value) { return Write(path, value); }
std::uint32_t SettingsModule::WriteProperty(const PropertyPath& path, std::int32_t value) { return Write(path, value); }
std::uint32_t SettingsModule::WriteProperty(const PropertyPath& path, const Blob& value) { return Write(path, value); }

std::uint32_t SettingsModule::WriteIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                                               const StringList& value) {
  return WriteViaProxy(*this, ini_write_location(file, section, key), value);
}
std::uint32_t SettingsModule::WriteIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                                               const std::wstring& value) {
  return WriteViaProxy(*this, ini_write_location(file, section, key), value);
}
std::uint32_t SettingsModule::WriteIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                                               std::int64_t value) {
  return WriteViaProxy(*this, ini_write_location(file, section, key), value);
}
std::uint32_t SettingsModule::WriteIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                                               const Blob& value) {
  return WriteViaProxy(*this, ini_write_location(file, section, key), value);
}

// ---- Deletes: no location check ----

std::uint32_t SettingsModule::RemoveProperty(const PropertyPath& path) {
  return DeleteViaProxy(*this, StoreRequest(path, Paths().GetPhysicalPath(path)));
}

std::uint32_t SettingsModule::RemoveIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key) {
  return DeleteViaProxy(*this, StoreRequest(StoreType::IniFile, file, section, key != nullptr ? key : L""));
}

// The known stores: 0 the settings ini file, 1 servers.def, 2 config.def, 3 "LocalMachine",
// 4 "CurrentUser"; any other number names no store (type 0).
std::pair<StoreType, std::wstring> SettingsModule::KnownStore(std::uint32_t number) {
  switch (number) {
    case 0:
      return {StoreType::Config, Paths().GetSettingsIniPath()};
    case 1:
      return {StoreType::Defaults, Paths().GetServersDefPath()};
    case 2:
      return {StoreType::Defaults, Paths().GetConfigDefPath()};
    case 3:
      return {StoreType::Registry, L"LocalMachine"};
    case 4:
      return {StoreType::Registry, L"CurrentUser"};
    default:
      return {StoreType::Unknown, L""};
  }
}

// An unknown store deletes nothing and answers 0.
std::uint32_t SettingsModule::RemoveKnownStoreProperty(std::uint32_t known_store, const wchar_t* section,
                                                       const wchar_t* key) {
  auto [type, store] = KnownStore(known_store);
  if (type == StoreType::Unknown) return result_code::success;
  return DeleteViaProxy(*this, StoreRequest(type, std::move(store), section, key != nullptr ? key : L""));
}

// ---- Enumeration ----

std::uint32_t SettingsModule::ListProperties(const PropertyPath& path, StringList& out) {
  std::vector<PropertyPath> found;
  const std::uint32_t status = EnumerateStoreProperties(*this, path, found);
  for (const PropertyPath& each : found) out.push_back(each.GetText());
  return status;
}

// ---- Provider properties ----

// The default first: without one nothing is read (3). A property that has no stored value
// keeps the default and answers 0.
template <typename T>
std::uint32_t SettingsModule::ReadProvider(const wchar_t* provider, const PropertyPath& path, T& out) {
  if (!defaults_map_.GetDefault(path, out)) return result_code::not_found;
  const std::optional<PropertyPath> target = provider_path(provider, path);
  if (!target) throw exceptions::property_error(87);
  const std::uint32_t status = dispatcher_.Read(*target, out);
  return status == result_code::not_found ? result_code::success : status;
}

std::uint32_t SettingsModule::ReadProviderProperty(const wchar_t* provider, const PropertyPath& path,
                                                   std::int32_t& out) {
  return ReadProvider(provider, path, out);
}
std::uint32_t SettingsModule::ReadProviderProperty(const wchar_t* provider, const PropertyPath& path,
                                                   std::wstring& out) {
  return ReadProvider(provider, path, out);
}

// A store that is neither the provider nor the wildcard is refused with 87, returned rather
// than raised, so nothing is logged.
template <typename T>
std::uint32_t SettingsModule::WriteProvider(const wchar_t* provider, const PropertyPath& path, const T& value) {
  const std::optional<PropertyPath> target = provider_path(provider, path);
  if (!target) return result_code::invalid_argument;
  return Write(*target, value);
}

std::uint32_t SettingsModule::WriteProviderProperty(const wchar_t* provider, const PropertyPath& path,
                                                    std::int32_t value) {
  return WriteProvider(provider, path, value);
}
std::uint32_t SettingsModule::WriteProviderProperty(const wchar_t* provider, const PropertyPath& path,
                                                    const std::wstring& value) {
  return WriteProvider(provider, path, value);
}

}  // namespace qel::settings
