// Shell path helpers.
#pragma once

#include "platform/windef.h"

namespace qel::platform {

// TRUE when the name matches one of the ';'-separated wildcard patterns (leading blanks of a
// pattern ignored; '*', '?', "*.*" as in directory searches; case-insensitive). No PMSF_ flags.
BOOL PathMatchSpecW(LPCWSTR file, LPCWSTR pattern);

}  // namespace qel::platform
