// The older layer's registry helpers. They return a Windows error code and never throw.
#pragma once

#include <cstdint>
#include <string>

#include "platform/winreg.h"

namespace qel::root {

// Opens (or, with a created-flag slot, creates) `subkey` under a root given as a handle or by
// one of the names "HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER", "HKEY_CLASSES_ROOT", "HKEY_USERS"
// (compared exactly; root_name is used when root is null). 87 for any other name, a missing
// subkey or a missing result slot.
std::uint32_t RegOpenKeyByName(platform::HKEY root, const wchar_t* root_name, const wchar_t* subkey,
                               platform::REGSAM access, platform::HKEY* result, bool* created = nullptr);

// A string value: a 520-byte first read and, on 234, one read of the reported size plus 2
// bytes; trailing zero characters dropped. 87 for a missing key or slot.
std::uint32_t RegQueryString(platform::HKEY key, const wchar_t* value_name, std::wstring* value);

// A DWORD value; 13 when the value is not 4 bytes.
std::uint32_t RegQueryDword(platform::HKEY key, const wchar_t* value_name, std::uint32_t* value);

}  // namespace qel::root
