// The running program's file as the crash guard needs it: its full path and the last element
// of a path.
#pragma once

#include <string>

#include "platform/windef.h"

namespace qel::crashguard::detail {

// The executable's full path, at most 260 characters; empty when it cannot be read or does
// not fit (a cut path would name another file), with the system error in `error` when given.
std::wstring ExecutablePath(platform::DWORD* error = nullptr);

// The last element of a path, after the last "\" or "/"; the whole text without either.
std::wstring FileNameOf(const std::wstring& path);

}  // namespace qel::crashguard::detail
