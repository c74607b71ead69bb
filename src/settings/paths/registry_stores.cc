/*
 * Maps a registry store name to a root key and a base subkey in two separate lookups that share no
 * state; a full location needs both.
 */
#include "settings/paths/registry_stores.h"

#include "kalvik/paths.h"
#include "settings/property_error.h"

namespace qel::settings {

platform::HKEY GetRegistryRoot(std::wstring_view store) {
  if (store == L"LocalMachine" || store == L"ControlSet") return platform::HKEY_LOCAL_MACHINE;
  if (store == L"CurrentUser") return platform::HKEY_CURRENT_USER;
  if (store == L"ClassesRoot") return platform::HKEY_CLASSES_ROOT;
  throw exceptions::property_error(87, L"Invalid registry store string");
}

std::wstring GetRegistryBaseKey(std::wstring_view store) {
  if (store == L"ControlSet") return L"SYSTEM\\CurrentControlSet";
  if (store == L"ClassesRoot") return kalvik::GetPersistentStorageName();
  // Reached for "LocalMachine" and "CurrentUser", and for an unknown name, which only
  // GetRegistryRoot rejects.
  return kalvik::GetCompanyRegistryKey();
}

}  // namespace qel::settings
