// Known folders (shell folder identifiers). Each lives under QEL_ROOT, following the Linux
// file-system hierarchy (see README.md): program data in /var/lib, programs in /opt, the
// "Windows" folder in /var/lib/qel/windows, per-user folders in $HOME/.config and
// $HOME/.local/share.
#pragma once

#include "platform/windef.h"
#include "platform/winerror.h"

namespace qel::platform {

inline constexpr int CSIDL_APPDATA = 0x1A;
inline constexpr int CSIDL_LOCAL_APPDATA = 0x1C;
inline constexpr int CSIDL_COMMON_APPDATA = 0x23;
inline constexpr int CSIDL_WINDOWS = 0x24;
inline constexpr int CSIDL_SYSTEM = 0x25;
inline constexpr int CSIDL_PROGRAM_FILES = 0x26;
inline constexpr int CSIDL_PROFILE = 0x28;
inline constexpr int CSIDL_PROGRAM_FILESX86 = 0x2A;
inline constexpr int CSIDL_PROGRAM_FILES_COMMON = 0x2B;
inline constexpr int CSIDL_FLAG_DONT_VERIFY = 0x4000;
inline constexpr int CSIDL_FLAG_CREATE = 0x8000;
inline constexpr int CSIDL_FLAG_MASK = 0xFF00;

inline constexpr DWORD SHGFP_TYPE_CURRENT = 0;
inline constexpr DWORD SHGFP_TYPE_DEFAULT = 1;

// The folder of the identifier above into `path` (MAX_PATH characters); CSIDL_FLAG_CREATE
// creates it. Window and token are not used (there is one user's view). Another identifier
// is E_INVALIDARG; a failure is HRESULT_FROM_WIN32 of its error.
HRESULT SHGetFolderPathW(HANDLE window, int csidl, HANDLE token, DWORD flags, LPWSTR path);

}  // namespace qel::platform
