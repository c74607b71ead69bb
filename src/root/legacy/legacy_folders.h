// The older layer's configuration folders: read from the product's registry key and the
// environment, checked on disk, with defaults beside the running program.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/windef.h"
#include "root/legacy/legacy_library.h"

namespace qel::root {

// count >= 1: every non-null name exists as a file in the folder; 0: the folder exists; < 0:
// the folder exists or is created (CreateFolderWithSddl) and exists afterwards.
bool CheckFolder(const std::wstring& folder, const wchar_t* const* names, int count, const wchar_t* security);

// 1 when created, -1 when it already existed, 0 on failure. The security text is applied only
// when the product's journal tracker device opens, which never happens on Linux (see
// OpenDevice), so folders get the default permissions.
int CreateFolderWithSddl(const std::wstring& folder, const wchar_t* security);

// The registry value `value_name` under `key` (trimmed, normalised; with a sub-folder name it
// must pass CheckFolder), else default + sub-folder, else the default alone, else empty.
std::wstring ResolveFolder(const wchar_t* value_name, const std::wstring& key, const std::wstring& default_folder,
                           const wchar_t* subfolder, const wchar_t* const* names, int count, const wchar_t* security);

// Every configuration folder that is still empty, then the data sub-folders.
void ResolveFolders(legacy_configuration& configuration);
void ResolveDataSubfolders(legacy_configuration& configuration, const std::wstring& key);

struct settings_location {
  std::wstring location;  // a file, or a key under the product key
  bool in_registry = false;
};
settings_location GetSettingsLocation(const legacy_configuration& configuration);

// The path of a module (null: the executable), in short form when asked (Linux paths have no
// short form: the same path); the file must exist. 0 or the error.
std::uint32_t GetModulePath(platform::HMODULE module, bool short_form, std::wstring* path);

// The Windows folder and the system's Windows folder of the platform layer.
std::wstring windows_folder();
std::wstring system_windows_folder();

void close_folder_security_device();
void forget_folder_security_decision();

namespace detail {

// What the folder resolution reads of the system; tests replace members.
struct legacy_system {
  // String and DWORD values under HKEY_LOCAL_MACHINE (64-bit view); nullopt when missing.
  std::function<std::optional<std::wstring>(const std::wstring& key, const wchar_t* value)> machine_string;
  std::function<std::optional<std::uint32_t>(const std::wstring& key, const wchar_t* value)> machine_dword;
  std::function<bool(const std::wstring& key)> machine_key_exists;
  // 1 a file, 2 a directory, 0 missing.
  std::function<int(const std::wstring& path)> path_kind;
  // true when created; false with the error in *code (183 when it existed).
  std::function<bool(const std::wstring& path, std::uint32_t* code)> create_directory;
  std::function<std::wstring()> executable_path;
  std::function<std::wstring()> current_folder;
};
legacy_system& system_access();
// Back to the real system; forgets the once-per-process settings decisions.
void reset_system_access();

}  // namespace detail
}  // namespace qel::root
