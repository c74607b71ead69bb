// Shell path helpers.
#pragma once

#include "platform/windef.h"

namespace qel::platform {

// TRUE when the name matches one of the ';'-separated wildcard patterns (leading blanks of a
// pattern ignored; '*', '?', "*.*" as in directory searches; case-insensitive). No PMSF_ flags.
BOOL PathMatchSpecW(LPCWSTR file, LPCWSTR pattern);

// FALSE for a path that starts at a root: a leading '\' or '/' (native paths) or a drive
// prefix "X:"; TRUE for anything else, the empty path and null included.
BOOL PathIsRelativeW(LPCWSTR path);

}  // namespace qel::platform
