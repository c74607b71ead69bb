// The escaped form of a name, for the places where a name must travel as plain text although it
// need not be: the status file (single bytes) and the names in a body and its metadata (UTF-8),
// where a file name that is not UTF-8 carries U+DC80-U+DCFF for its stray bytes.
#pragma once

#include <string>
#include <string_view>

namespace qel::bugreport {

// The first character of every escaped name. Windows allows no '*' in a file name, so names of
// older status files never start with it; a name that does is always escaped.
inline constexpr wchar_t kEscapeMark = L'*';

// The mark, then printable ASCII other than '%' and '|' as it is and every other character as
// '%', its code in lower-case hexadecimal and ';'. ASCII only (so valid UTF-8), one form per name,
// and two names never share one.
std::string EscapeName(std::wstring_view name);

// The name back from its escaped form; text that does not start with the mark is a name as it
// stands. A '%' without hexadecimal digits and ';' after it is std::invalid_argument.
std::wstring UnescapeName(std::wstring_view text);

// A name the service reads as UTF-8 (the entry names of a body and the metadata's file list):
// the name itself when every character is a Unicode scalar value and it does not start with the
// mark, else its escaped form.
std::wstring Utf8SafeName(const std::wstring& name);

}  // namespace qel::bugreport
