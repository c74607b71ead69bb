// Private to the platform layer: wide Windows-shaped paths to native Linux paths and back.
#pragma once

#include <string>
#include <string_view>

#include "platform/windef.h"

namespace qel::platform::detail {

// UTF-8 native path: '\' becomes '/', a drive prefix ("C:") maps through the drive table
// (QEL_DRIVE_<LETTER>, default C: -> QEL_ROOT or "/"; other drives the same as C:).
std::string native_path(std::wstring_view path);

// The folder part of a native path ("." for a bare name, "/" for a name in the root).
std::string parent_of(const std::string& native);

// Copies `text` and a terminator into a caller's buffer of `size` characters, the Windows way:
// the length without the terminator when it fits, else the size needed including it (and
// nothing written).
DWORD copy_out(std::wstring_view text, LPWSTR buffer, DWORD size);

}  // namespace qel::platform::detail
