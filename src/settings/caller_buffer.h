// Caller buffers: a wchar_t buffer and its size in characters, into which the settings
// operations copy a text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qel::settings {

// Copies min(length, size - 1) characters of `text` and a NUL: 0 when the whole text fitted, else
// 122 (buffer too small) with the text cut. A size of 0 writes nothing and answers 122.
std::uint32_t CopyToCallerBuffer(std::wstring_view text, wchar_t* buffer, std::size_t size);

}  // namespace qel::settings
