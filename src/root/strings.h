// Small text utilities: splitting, replacing, hexadecimal, printf-style wide formatting, GUIDs.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windef.h"

namespace qel::root {

// Pieces between any of the delimiter characters, appended to `out`. Empty pieces are dropped
// unless keep_empty; with unique, a piece already in `out` (exact match) is dropped.
void split(std::wstring_view text, std::wstring_view delimiters, std::vector<std::wstring>& out,
           bool keep_empty = false, bool unique = false);
std::vector<std::wstring> split(std::wstring_view text, std::wstring_view delimiters, bool keep_empty = false,
                                bool unique = false);

// Every non-overlapping occurrence, left to right; replacement text is never searched again.
std::wstring& replace_all(std::wstring& text, std::wstring_view search, std::wstring_view replacement);
std::string& replace_all(std::string& text, std::string_view search, std::string_view replacement);

// Lower-case hexadecimal with `separator` between bytes.
std::string to_hex(const void* bytes, std::size_t count, std::string_view separator = {});
// Pairs of hexadecimal digits separated by `separator`; a length that does not fit gives an
// empty vector; a non-hexadecimal digit throws std::invalid_argument.
std::vector<std::uint8_t> from_hex(std::wstring_view text, std::wstring_view separator = {});

// printf with the Windows C runtime's wide conventions: %s and %c take wide text, %S/%hs/%C/%hc
// narrow UTF-8; %ld is 32-bit, %I64d/%lld 64-bit, %Id/%zd pointer-sized; %p gives 16 upper-case
// hexadecimal digits. `out` is replaced by the text, or emptied when nothing was written or
// the format has an error (%n, an unknown conversion).
void sprintf(std::wstring& out, const wchar_t* format, ...);

// The same with an argument list. With text_convention::narrow_printf the bare %s and %c take
// narrow UTF-8 text and %S and %C wide text, as the narrow printf functions read them.
enum class text_convention { wide_printf, narrow_printf };
void vsprintf(std::wstring& out, const wchar_t* format, va_list args, text_convention convention);

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case, no braces.
std::wstring guid_to_string(const qel::platform::GUID& guid);

}  // namespace qel::root

namespace qel::root::detail {
// Appends one piece of a split; an empty piece only when `keep_empty` is set.
void split_push_piece(std::vector<std::string>& out, std::string_view piece, bool keep_empty);
}  // namespace qel::root::detail

namespace qel::string {

// Narrow split at any of the delimiter bytes (no unique option).
void split_any_of(std::string_view text, std::string_view delimiters, std::vector<std::string>& out,
                  bool keep_empty = false);
// The same into a new vector: every piece between delimiters and the one after the last; the
// empty text kept gives one empty piece.
std::vector<std::string> split(std::string_view text, std::string_view delimiters, bool keep_empty);

}  // namespace qel::string

namespace qel::settings_accessor {

// Standard base64 with '=' padding; a length that is not a multiple of 4 gives nothing;
// characters outside the alphabet count as 255 and are not rejected.
std::vector<std::uint8_t> base64_decode(const wchar_t* text, std::size_t length);

}  // namespace qel::settings_accessor
