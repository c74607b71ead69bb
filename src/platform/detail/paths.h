// Private to the platform layer: wide Windows-shaped paths to native Linux paths.
#pragma once

#include <string>
#include <string_view>

#include "platform/windef.h"

namespace qel::platform::detail {

// UTF-8 native path: '\' becomes '/', a drive prefix ("C:") maps through the drive table
// (QEL_DRIVE_<LETTER>, default C: -> QEL_ROOT or "/"; other drives the same as C:).
std::string native_path(std::wstring_view path);

}  // namespace qel::platform::detail
