// Private to the platform layer: the shell's wildcard match shared by directory searches and
// PathMatchSpecW.
#pragma once

#include <string_view>

namespace qel::platform::detail {

// '*' matches any run of characters, '?' one character; "*.*" matches every name, with or
// without a dot. Case-insensitive unless `exact`.
bool wildcard_match(std::wstring_view pattern, std::wstring_view name, bool exact = false);

}  // namespace qel::platform::detail
