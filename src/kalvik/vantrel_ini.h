// Reading one value of the in-house component's vantrel.ini.
#pragma once

#include <string>

namespace qel::kalvik::detail {

// The value of `key` in `section` (names compared without case), else `default_value` (also
// when the file cannot be read). The file is UTF-16LE with its byte-order mark or UTF-8.
std::wstring read_ini_string(const std::wstring& path, const std::wstring& section, const std::wstring& key,
                             const std::wstring& default_value);

}  // namespace qel::kalvik::detail
