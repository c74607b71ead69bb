/*
 * Finds system folders and the program's own image, and turns kernel device paths into ordinary
 * ones. A folder lookup asks the shell first and, when that does not give S_OK, picks a fallback
 * by folder number: the system directory calls, an environment variable or a machine registry
 * value. The registry step now always throws error 2, so a fallback that ends there fails and one
 * with a variable behind it goes on to that. Lookups report failure by throwing, while the
 * redirection guard at the end only records whether it took effect.
 */
#include "root/known_folders.h"

#include "platform/errhandlingapi.h"
#include "platform/libloaderapi.h"
#include "platform/processenv.h"
#include "platform/shlobj.h"
#include "platform/sysinfoapi.h"
#include "platform/winerror.h"
#include "root/environment.h"
#include "root/exceptions.h"
#include "root/file_errors.h"
#include "root/nocase.h"
#include "root/strings.h"

namespace qel::files {
namespace p = qel::platform;
namespace {

inline constexpr p::DWORD kModulePathBuffer = 32768;
inline constexpr const char* kKnownFolderMessage = "Unable to retrieve a path of the known folder ({})!";

bool starts_with_nocase(const std::wstring& text, std::wstring_view prefix) {
  return text.size() >= prefix.size() && nocase::compare(text, prefix, prefix.size()) == 0;
}

// The registry's string reader arrives with the registry component; until then every value
// of HKEY_LOCAL_MACHINE reads as missing (2), which the callers' fallbacks handle.
std::wstring read_machine_string(const std::wstring& subkey, const std::wstring& name) {
  throw exceptions::error(static_cast<std::int32_t>(p::ERROR_FILE_NOT_FOUND), "Unable to read value '{}' of key '{}'!",
                          name, subkey);
}

// The environment variable wins. Only "variable not found" leads on to the registry value, and
// other errors pass through unchanged. While the registry reader throws, a caller without the
// variable therefore sees error 2, not the environment's own code.
std::wstring program_folder(const wchar_t* variable, const wchar_t* value) {
  try {
    return environment::get_environment_variable(variable);
  } catch (const exceptions::error& e) {
    if (e.code() != static_cast<std::int32_t>(p::ERROR_ENVVAR_NOT_FOUND)) throw;
    return read_machine_string(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion", value);
  }
}

// Both directory calls return the length without the terminator when the path fits and the needed
// size with it when it does not. A result above MAX_PATH thus means the buffer holds no usable
// path, and it must be rejected before the string is built from that length.
std::wstring system_folder(int csidl) {
  wchar_t buffer[p::MAX_PATH];
  const bool windows = (csidl & ~0xFF00) == p::CSIDL_WINDOWS;
  const p::UINT length = windows ? p::GetWindowsDirectoryW(buffer, p::MAX_PATH) : p::GetSystemDirectoryW(buffer, p::MAX_PATH);
  if (length == 0) throw exceptions::error(detail::last_error(), kKnownFolderMessage, csidl);
  if (length > p::MAX_PATH) throw exceptions::error(static_cast<std::int32_t>(p::ERROR_MORE_DATA), kKnownFolderMessage, csidl);
  return std::wstring(buffer, length);
}

// The catch is wide on purpose of the fallback: whatever standard exception the registry read ends
// with, the variable is tried, and its error is the one the caller sees.
std::wstring shell_folder_or_variable(const wchar_t* name, const wchar_t* reference, int csidl) {
  try {
    return get_shell_folder_value(name);
  } catch (const std::exception&) {
    return expand_known_folder_variable(reference, csidl);
  }
}

}  // namespace

std::wstring get_module_path() {
  // Linux has no kernel device paths for mapped images (the first way of the Windows build);
  // the module file name is the one way.
  std::wstring buffer(kModulePathBuffer, L'\0');
  const p::DWORD length = p::GetModuleFileNameW(nullptr, buffer.data(), kModulePathBuffer);
  if (length == 0) detail::throw_last_error("Unable to get the path of the module!");
  // A truncated name is reported by a return value equal to the buffer size, so a full buffer
  // counts as failure and not as a path of that length.
  if (length == kModulePathBuffer) detail::throw_last_error("Unable to store the path of the module!");
  buffer.resize(length);
  return buffer;
}

// The tests run from the network prefixes to the general case, and the first match returns.
// "\Device\Mup\srv\share\x" becomes "\\srv\share\x" because the prefix gives way to two
// backslashes. The network prefixes are matched without regard to case, "\SystemRoot\" exactly.
// What matches nothing goes to the volume lookup, which here throws error 3.
std::wstring nt_path_to_dos_path(std::wstring path) {
  if (path.empty()) throw exceptions::error(static_cast<std::int32_t>(p::ERROR_INVALID_PARAMETER));
  for (const wchar_t* prefix : {L"\\Device\\LanmanRedirector\\", L"\\Device\\Mup\\"}) {
    if (starts_with_nocase(path, prefix)) return root::replace_all(path, prefix, L"\\\\");
  }
  if (path.starts_with(L"\\SystemRoot\\"))
    return root::replace_all(path, L"\\SystemRoot\\", get_known_folder(p::CSIDL_WINDOWS) + L"/");
  if (path == L"WSL Process") return path;
  return volume_guid_path_to_dos_path(nt_path_to_volume_guid_path(path));
}

std::wstring nt_path_to_volume_guid_path(const std::wstring& path) {
  // Linux mounts have no kernel device names, so no volume can match.
  throw exceptions::error(static_cast<std::int32_t>(p::ERROR_PATH_NOT_FOUND),
                          "Unable to convert NT path '{}' to a volume GUID path!", path);
}

std::wstring volume_guid_path_to_dos_path(const std::wstring& path) {
  // Without mount paths for volume names the path keeps its \\?\Volume{GUID}\ form.
  return path;
}

std::wstring get_known_folder(int csidl) {
  wchar_t buffer[p::MAX_PATH];
  const p::HRESULT result = p::SHGetFolderPathW(nullptr, csidl, nullptr, p::SHGFP_TYPE_CURRENT, buffer);
  if (result == p::S_OK) return buffer;
  // The mask clears bits 8 to 15, where callers may add CSIDL flags: 0x8024 is looked up as 0x24,
  // the Windows folder. The unmasked number is still passed on for the error messages.
  switch (csidl & ~0xFF00) {
    case p::CSIDL_WINDOWS:
    case p::CSIDL_SYSTEM: return system_folder(csidl);
    case p::CSIDL_PROGRAM_FILES: return get_program_files_folder();
    case p::CSIDL_PROGRAM_FILES_COMMON: return get_common_program_files_folder();
    // There is no variable behind this one, so an error of the registry read reaches the caller.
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
  if (count == 0 && p::GetLastError() != 0) throw exceptions::error(detail::last_error(), kKnownFolderMessage, csidl);
  if (count > p::MAX_PATH) throw exceptions::error(static_cast<std::int32_t>(p::ERROR_MORE_DATA), kKnownFolderMessage, csidl);
  // Expansion leaves an unknown variable's name as it stands, so a leading percent sign means
  // nothing was substituted: an unset APPDATA comes back as "%APPDATA%" and must not be taken for
  // a path.
  if (buffer[0] == L'%') throw exceptions::error(static_cast<std::int32_t>(p::ERROR_PATH_NOT_FOUND), kKnownFolderMessage, csidl);
  return buffer;
}

fs_redirection::~fs_redirection() = default;

fs_redirection_auto::fs_redirection_auto(bool disable) : enabled_(disable) {
  if (p::HMODULE kernel32 = p::GetModuleHandleW(L"kernel32.dll")) {
    disable_ = reinterpret_cast<disable_fn>(p::GetProcAddress(kernel32, "Wow64DisableWow64FsRedirection"));
    revert_ = reinterpret_cast<revert_fn>(p::GetProcAddress(kernel32, "Wow64RevertWow64FsRedirection"));
  }
  // Redirection is turned off only when the way back was found too; otherwise the thread would be
  // left with it off after the scope. The call stores in saved_ what the revert needs.
  if (disable && disable_ != nullptr && revert_ != nullptr) disabled_ = disable_(&saved_) != 0;
}

fs_redirection_auto::~fs_redirection_auto() {
  // A set disabled_ implies that both entry points were found, so revert_ is not null here. The
  // flag stays set if the revert fails.
  if (enabled_ && disabled_) disabled_ = revert_(saved_) == 0;
}

}  // namespace qel::files
