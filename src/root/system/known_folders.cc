/*
 * Finds the standard Windows folders and the program's own path, and turns NT device paths into
 * drive-letter or UNC paths. get_known_folder asks the shell first and, if that fails, picks a
 * substitute by folder: a system call, an environment variable or the registry.
 * nt_path_to_dos_path settles special prefixes itself and sends other paths through two steps,
 * from device name to volume GUID path and from there to the volume's first mount point.
 * get_module_path relies on that conversion and falls back to GetModuleFileNameW.
 * fs_redirection_auto can switch off WOW64 file redirection for its own lifetime.
 */
#include "root/known_folders.h"

#include <memory>

#include "platform/errhandlingapi.h"
#include "platform/fileapi.h"
#include "platform/processthreadsapi.h"
#include "platform/psapi.h"
#include "platform/libloaderapi.h"
#include "platform/processenv.h"
#include "platform/shlobj.h"
#include "platform/sysinfoapi.h"
#include "platform/winerror.h"
#include "root/environment.h"
#include "root/exceptions.h"
#include "root/handles.h"
#include "root/file_errors.h"
#include "root/nocase.h"
#include "root/registry.h"
#include "root/strings.h"

namespace qel::files {
namespace p = qel::platform;
namespace {

// In characters: the longest extended Windows path, 32767, plus the terminator.
inline constexpr p::DWORD kModulePathBuffer = 32768;
inline constexpr const char* kKnownFolderMessage = "Unable to retrieve a path of the known folder ({})!";

bool starts_with_nocase(const std::wstring& text, std::wstring_view prefix) {
  return text.size() >= prefix.size() && nocase::compare(text, prefix, prefix.size()) == 0;
}

// A string value of HKEY_LOCAL_MACHINE; the registry's own errors (2 when missing) reach the
// callers, whose fallbacks handle them.
std::wstring read_machine_string(const std::wstring& subkey, const std::wstring& name) {
  return registry::get_string(registry::key_location(p::HKEY_LOCAL_MACHINE, subkey), name);
}

std::wstring program_folder(const wchar_t* variable, const wchar_t* value) {
  try {
    return environment::get_environment_variable(variable);
  } catch (const exceptions::error& e) {
    // Only a missing variable leads to the registry; other errors pass on to the caller.
    if (e.code() != static_cast<std::int32_t>(p::ERROR_ENVVAR_NOT_FOUND)) throw;
    return read_machine_string(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion", value);
  }
}

std::wstring system_folder(int csidl) {
  wchar_t buffer[p::MAX_PATH];
  // Bits 8 to 15 of a CSIDL are option flags: 0x8024 masked gives 0x24, CSIDL_WINDOWS. Anything
  // else is taken as the system folder, so callers must pass one of the two.
  const bool windows = (csidl & ~0xFF00) == p::CSIDL_WINDOWS;
  const p::UINT length = windows ? p::GetWindowsDirectoryW(buffer, p::MAX_PATH) : p::GetSystemDirectoryW(buffer, p::MAX_PATH);
  if (length == 0) exceptions::throw_last_error(kKnownFolderMessage, csidl);
  // With too small a buffer both calls return the size they need, terminator included: a path of
  // 260 characters gives 261.
  if (length > p::MAX_PATH) throw exceptions::error(static_cast<std::int32_t>(p::ERROR_MORE_DATA), kKnownFolderMessage, csidl);
  return std::wstring(buffer, length);
}

std::wstring shell_folder_or_variable(const wchar_t* name, const wchar_t* reference, int csidl) {
  try {
    return get_shell_folder_value(name);
  } catch (const std::exception&) {
    return expand_known_folder_variable(reference, csidl);
  }
}

}  // namespace

namespace {

// The device name of a volume name, followed by '\'; empty when it cannot be read.
std::wstring device_prefix(std::wstring volume) {
  if (!volume.empty() && volume.back() == L'\\') volume.pop_back();
  const std::wstring_view bare = volume.starts_with(L"\\\\?\\") ? std::wstring_view(volume).substr(4) : volume;
  wchar_t device[p::MAX_PATH];
  if (p::QueryDosDeviceW(std::wstring(bare).c_str(), device, p::MAX_PATH) == 0) return {};
  // The call can return several strings, of which the first is taken. The closing backslash keeps
  // \Device\HarddiskVolume1 from matching a path on \Device\HarddiskVolume10.
  return std::wstring(device) + L"\\";
}

// A buffer of that many characters that is not filled first: only what the call writes is read,
// and zeroing 128 KiB at each call faulted in 32 fresh pages.
std::unique_ptr<wchar_t[]> path_buffer() { return std::make_unique_for_overwrite<wchar_t[]>(kModulePathBuffer); }

std::wstring mapped_image_path() {
  const auto buffer = path_buffer();
  // Any address inside the image names its file: this function's own.
  auto* address = reinterpret_cast<void*>(&mapped_image_path);
  const p::DWORD length = p::K32GetMappedFileNameW(p::GetCurrentProcess(), address, buffer.get(), kModulePathBuffer);
  if (length == 0) detail::throw_last_error("Unable to retrieve the path of the module!");
  return nt_path_to_dos_path(std::wstring(buffer.get(), length));
}

}  // namespace

std::wstring get_module_path() {
  try {
    return mapped_image_path();
  } catch (const exceptions::error&) {
  }
  const auto buffer = path_buffer();
  const p::DWORD length = p::GetModuleFileNameW(nullptr, buffer.get(), kModulePathBuffer);
  if (length == 0) detail::throw_last_error("Unable to get the path of the module!");
  // A result equal to the buffer size means the path was cut off; a complete one is shorter.
  if (length == kModulePathBuffer) detail::throw_last_error("Unable to store the path of the module!");
  return std::wstring(buffer.get(), length);
}

std::wstring nt_path_to_dos_path(std::wstring path) {
  if (path.empty()) throw exceptions::error(static_cast<std::int32_t>(p::ERROR_INVALID_PARAMETER));
  // Network paths belong to no local volume, so they are settled before the lookup:
  // \Device\Mup\server\share\a.txt becomes \\server\share\a.txt.
  for (const wchar_t* prefix : {L"\\Device\\LanmanRedirector\\", L"\\Device\\Mup\\"}) {
    if (starts_with_nocase(path, prefix)) return root::replace_all(path, prefix, L"\\\\");
  }
  if (path.starts_with(L"\\SystemRoot\\"))
    return root::replace_all(path, L"\\SystemRoot\\", get_known_folder(p::CSIDL_WINDOWS) + L"/");
  // This is a label and not a path; the volume lookup would find no match and throw.
  if (path == L"WSL Process") return path;
  return volume_guid_path_to_dos_path(nt_path_to_volume_guid_path(path));
}

std::wstring nt_path_to_volume_guid_path(const std::wstring& path) {
  wchar_t volume[64];
  handles::volume_find_handle search{p::FindFirstVolumeW(volume, 64)};
  if (!search.valid()) detail::throw_last_error("Unable to enumerate volumes!");
  do {
    std::wstring name = volume;
    if (!name.empty() && name.back() == L'\\') name.pop_back();
    const std::wstring prefix = device_prefix(name);
    // A volume whose device name cannot be read is passed over. On a match,
    // \Device\HarddiskVolume3\a.txt becomes \\?\Volume{...}\a.txt.
    if (!prefix.empty() && starts_with_nocase(path, prefix)) {
      std::wstring result = path;
      return root::replace_all(result, prefix, name + L"\\");
    }
  } while (p::FindNextVolumeW(search.get(), volume, 64));
  const p::DWORD error = p::GetLastError();
  // Running out of volumes is the normal end of the search and is reported as path not found;
  // other errors keep their code.
  const auto code = static_cast<std::int32_t>(error == p::ERROR_NO_MORE_FILES ? p::ERROR_PATH_NOT_FOUND : error);
  throw exceptions::error(code, "Unable to convert NT path '{}' to a volume GUID path!", path);
}

std::wstring volume_guid_path_to_dos_path(const std::wstring& path) {
  // The search starts behind \\?\, so the first backslash found ends the volume name. It stays in
  // the prefix because the call below requires it.
  const auto end = path.size() > 4 ? path.find(L'\\', 4) : std::wstring::npos;
  const std::wstring prefix = end == std::wstring::npos ? std::wstring() : path.substr(0, end + 1);
  p::DWORD needed = 0;
  // Without a buffer the call only reports the length needed for the second one.
  p::GetVolumePathNamesForVolumeNameW(prefix.c_str(), nullptr, 0, &needed);
  std::wstring names(needed, L'\0');
  if (!p::GetVolumePathNamesForVolumeNameW(prefix.c_str(), names.data(), needed, &needed))
    detail::throw_last_error("Unable to retrieve volume paths for volume '{}'!", prefix);
  // The buffer holds a run of null-terminated names and c_str() yields the first, such as C:\. A
  // volume without a mount point gives an empty name, and the path keeps its GUID form.
  const std::wstring first = names.c_str();
  std::wstring result = path;
  if (!first.empty()) root::replace_all(result, prefix, first);
  return result;
}

std::wstring get_known_folder(int csidl) {
  wchar_t buffer[p::MAX_PATH];
  const p::HRESULT result = p::SHGetFolderPathW(nullptr, csidl, nullptr, p::SHGFP_TYPE_CURRENT, buffer);
  if (result == p::S_OK) return buffer;
  switch (csidl & ~0xFF00) {
    case p::CSIDL_WINDOWS:
    case p::CSIDL_SYSTEM: return system_folder(csidl);
    case p::CSIDL_PROGRAM_FILES: return get_program_files_folder();
    case p::CSIDL_PROGRAM_FILES_COMMON: return get_common_program_files_folder();
    case p::CSIDL_COMMON_APPDATA: return get_shell_folder_value(L"Common AppData");
    case p::CSIDL_APPDATA: return shell_folder_or_variable(L"AppData", L"%APPDATA%", csidl);
    case p::CSIDL_LOCAL_APPDATA: return shell_folder_or_variable(L"Local AppData", L"%LOCALAPPDATA%", csidl);
    default: throw exceptions::error(result, kKnownFolderMessage, csidl);
  }
}

std::wstring get_program_files_folder() { return program_folder(L"ProgramFiles", L"ProgramFilesDir"); }

std::wstring get_common_program_files_folder() { return program_folder(L"CommonProgramFiles", L"CommonFilesDir"); }

std::wstring get_shell_folder_value(const std::wstring& name) {
  return read_machine_string(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders", name);
}

std::wstring expand_known_folder_variable(const std::wstring& reference, int csidl) {
  wchar_t buffer[p::MAX_PATH] = {};
  const p::DWORD count = p::ExpandEnvironmentStringsW(reference.c_str(), buffer, p::MAX_PATH);
  if (count == 0 && p::GetLastError() != 0) exceptions::throw_last_error(kKnownFolderMessage, csidl);
  if (count > p::MAX_PATH) throw exceptions::error(static_cast<std::int32_t>(p::ERROR_MORE_DATA), kKnownFolderMessage, csidl);
  // Expansion leaves an undefined variable as written, so a leading % means that %APPDATA%, for
  // example, is not set.
  if (buffer[0] == L'%') throw exceptions::error(static_cast<std::int32_t>(p::ERROR_PATH_NOT_FOUND), kKnownFolderMessage, csidl);
  return buffer;
}

fs_redirection::~fs_redirection() = default;

fs_redirection_auto::fs_redirection_auto(bool disable) : enabled_(disable) {
  if (p::HMODULE kernel32 = p::GetModuleHandleW(L"kernel32.dll")) {
    disable_ = reinterpret_cast<disable_fn>(p::GetProcAddress(kernel32, "Wow64DisableWow64FsRedirection"));
    revert_ = reinterpret_cast<revert_fn>(p::GetProcAddress(kernel32, "Wow64RevertWow64FsRedirection"));
  }
  // Both functions must exist before redirection is turned off, or it could not be restored. The
  // setting belongs to the calling thread, so the object must be destroyed on the thread that
  // created it.
  if (disable && disable_ != nullptr && revert_ != nullptr) disabled_ = disable_(&saved_) != 0;
}

fs_redirection_auto::~fs_redirection_auto() {
  // Reverts only what the constructor really disabled, using the value saved then.
  if (enabled_ && disabled_) disabled_ = revert_(saved_) == 0;
}

}  // namespace qel::files
