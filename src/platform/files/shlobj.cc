/*
 * Maps CSIDL numbers onto Linux directories and returns them as wide strings. One switch turns the
 * number into a path under the configured root; the two directory calls use it with fixed numbers,
 * while SHGetFolderPathW takes the caller's number, can create the folder and reports through
 * HRESULT instead of the last error.
 */
#include "platform/shlobj.h"

#include <sys/stat.h>

#include <optional>
#include <string>

#include "platform/config.h"
#include "platform/detail/faults.h"
#include "platform/detail/paths.h"
#include "platform/detail/posix.h"
#include "platform/errhandlingapi.h"
#include "platform/sysinfoapi.h"
#include "platform/unicode.h"
#include "platform/winerror.h"

namespace qel::platform {
namespace {

std::string home() { return config::setting("HOME").value_or("/root"); }

// Flag bits are masked off first, so CSIDL_APPDATA | CSIDL_FLAG_CREATE picks the same folder as
// CSIDL_APPDATA. A number outside the switch gives nullopt.
std::optional<std::string> known_folder(int csidl) {
  switch (csidl & ~CSIDL_FLAG_MASK) {
    case CSIDL_APPDATA: return config::under_root(home() + "/.config");
    case CSIDL_LOCAL_APPDATA: return config::under_root(home() + "/.local/share");
    case CSIDL_PROFILE: return config::under_root(home());
    case CSIDL_COMMON_APPDATA: return config::under_root("/var/lib");
    case CSIDL_WINDOWS: return config::under_root("/var/lib/qel/windows");
    case CSIDL_SYSTEM: return config::under_root("/var/lib/qel/windows/system32");
    case CSIDL_PROGRAM_FILES:
    case CSIDL_PROGRAM_FILESX86: return config::under_root("/opt");
    case CSIDL_PROGRAM_FILES_COMMON: return config::under_root("/opt/common");
    default: return std::nullopt;
  }
}

// Works from the top down because mkdir makes one level at a time: "/var/lib" gives "/var", then
// the whole path once find returns npos. It stops at the first failure, whose errno the caller
// converts.
bool make_folders(const std::string& path) {
  for (std::size_t pos = 1; pos != std::string::npos;) {
    pos = path.find('/', pos + 1);
    if (::mkdir(path.substr(0, pos).c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// The optional is dereferenced unchecked, so csidl must be a number the switch in known_folder
// lists.
UINT folder_into(int csidl, LPWSTR buffer, UINT size) {
  return detail::copy_out(unicode::utf8_to_wide(*known_folder(csidl)), buffer, size);
}

}  // namespace

HRESULT SHGetFolderPathW(HANDLE, int csidl, HANDLE, DWORD flags, LPWSTR path) {
  const auto folder = known_folder(csidl);
  if (!folder || path == nullptr || flags > SHGFP_TYPE_DEFAULT) return E_INVALIDARG;
  if (auto error = detail::injected_failure("SHGetFolderPathW", *folder)) return HRESULT_FROM_WIN32(*error);
  // Without the create flag the path is returned even if no such folder exists.
  if ((csidl & CSIDL_FLAG_CREATE) && !make_folders(*folder)) return HRESULT_FROM_WIN32(detail::win32_error_from_errno(errno));
  if (detail::copy_out(unicode::utf8_to_wide(*folder), path, MAX_PATH) >= MAX_PATH)
    return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
  return S_OK;
}

UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size) {
  if (auto error = detail::injected_failure("GetWindowsDirectoryW")) return detail::fail_with(*error), 0;
  return folder_into(CSIDL_WINDOWS, buffer, size);
}

UINT GetSystemDirectoryW(LPWSTR buffer, UINT size) {
  if (auto error = detail::injected_failure("GetSystemDirectoryW")) return detail::fail_with(*error), 0;
  return folder_into(CSIDL_SYSTEM, buffer, size);
}

}  // namespace qel::platform
