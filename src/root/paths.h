// Text operations on paths (no system calls). Separators are '\' and '/' wherever a path is
// split or trimmed; joins insert '/', the native separator.
#pragma once

#include <string>
#include <string_view>

namespace qel::files {

// The folder part: one trailing separator ignored, then everything before the last separator
// ("C:\a\b\" gives "C:\a"; "C:\" and a bare name give "").
std::wstring get_parent_directory(std::wstring_view path);

// The file-name part: everything after the last separator, the whole path when it has none
// ("C:\a\b.txt" and "a/b.txt" give "b.txt"; a trailing separator gives "").
std::wstring get_file_name(std::wstring_view path);

// The path without one trailing separator.
std::wstring remove_trailing_separator(std::wstring_view path);

// The same path spelt one way, by text alone (links are not followed): runs of separators become
// one, "." names go, ".." removes the name before it (at the root it goes; a relative path keeps
// the ".." it cannot climb), and no separator trails. A leading drive ("C:") is never climbed
// over. The names are joined by the path's own separator when it has one kind only, else by '/'.
// "a//b/./c/../" gives "a/b", "/../x" gives "/x", "a/.." gives ".", "C:\d\" gives "C:\d".
std::wstring normalize_lexically(std::wstring_view path);

// Base and tail joined, keeping quotes: blanks and tabs trimmed from base; a quoted base loses
// its quotes, which then surround the whole result. '/' is inserted only when neither side has
// a separator at the seam (two separators are both kept). The tail is used as given.
std::wstring combine_path(std::wstring_view base, std::wstring_view tail);

}  // namespace qel::files

namespace qel::root {

// Removes every trailing character that is in `set`; returns `text`.
std::wstring& trim_right(std::wstring& text, std::wstring_view set);
// Removes every leading character that is in `set`; returns `text`.
std::wstring& trim_left(std::wstring& text, std::wstring_view set);

// First and second joined with one separator at the seam: one leading separator of second is
// dropped when first ends with one; '/' is inserted when neither has one. An empty part gives
// the other unchanged.
std::wstring path_join(std::wstring_view first, std::wstring_view second);

inline bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

}  // namespace qel::root
