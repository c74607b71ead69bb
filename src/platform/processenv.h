// Environment variables of the process (the real Linux environment; names are case-sensitive).
#pragma once

#include "platform/windef.h"

namespace qel::platform {

// Returns the length without the terminator when the value fits in `size` characters, else the
// size needed including the terminator; 0 with 203 when the variable does not exist.
DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);
// value == nullptr removes the variable.
BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value);
// Replaces every %NAME% by its value; unknown names and a lone '%' are kept as written.
// Returns the characters needed including the terminator (the text is written only when it
// fits); 0 with 87 for bad arguments.
DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size);

}  // namespace qel::platform

namespace qel::platform {

// getcwd(3): the length without terminator, or the size needed with it when the buffer is too
// small (nothing written then).
DWORD GetCurrentDirectoryW(DWORD size, LPWSTR buffer);

}  // namespace qel::platform
