// Unicode codecs shared by the layer and the root library. wchar_t holds one code point.
// UTF-16 byte forms (what Windows keeps in files, the registry and messages) are explicit
// little-endian byte strings with surrogate pairs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qel::platform::unicode {

inline constexpr char32_t replacement = 0xFFFD;

// UTF-8 to code points; each maximal malformed part (bad lead byte, cut-off sequence, overlong
// form, encoded surrogate, value beyond U+10FFFF) becomes one U+FFFD.
std::wstring utf8_to_wide(std::string_view text);
// Code points to UTF-8; lone surrogates and values beyond U+10FFFF become U+FFFD.
std::string wide_to_utf8(std::wstring_view text);

// File names and paths, which are bytes on Linux and need not be UTF-8: each byte of a
// malformed sequence becomes one of U+DC80-U+DCFF, and those turn back into the same byte, so
// every name on disk round-trips (as Linux tools do it). Other lone surrogates and values
// beyond U+10FFFF become U+FFFD on the way out.
std::wstring path_to_wide(std::string_view native);
std::string wide_to_path(std::wstring_view wide);

// Code points to UTF-16 units (surrogate pairs above U+FFFF) and back; an unpaired surrogate
// unit is kept as its own code point when reading, as Windows does with such strings.
std::u16string wide_to_utf16(std::wstring_view text);
std::wstring utf16_to_wide(std::u16string_view units);

// UTF-16LE bytes; an odd trailing byte is ignored.
std::string wide_to_utf16le(std::wstring_view text);
std::wstring utf16le_to_wide(std::string_view bytes);

}  // namespace qel::platform::unicode
