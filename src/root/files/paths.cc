/*
 * Works on paths purely as text, without asking the file system whether anything exists. Both '\'
 * and '/' count as separators on input, and a separator that has to be added is '/' except where
 * normalization finds only backslashes. The helpers in qel::root that trim edit the caller's
 * string and return the same reference, which lets combine_path nest them. combine_path and
 * path_join differ in what they do when both sides bring a separator: the first keeps both, the
 * second drops one.
 */
#include "root/paths.h"

#include <algorithm>
#include <vector>

namespace qel::files {

std::wstring get_parent_directory(std::wstring_view path) {
  // One trailing separator is ignored, so "/var/log/" gives "/var". "C:\" shrinks to "C:", has no
  // separator left and gives an empty result.
  if (!path.empty() && root::is_separator(path.back())) path.remove_suffix(1);
  const auto separator = path.find_last_of(L"\\/");
  if (separator == std::wstring_view::npos) return {};
  return std::wstring(path.substr(0, separator));
}

std::wstring get_file_name(std::wstring_view path) {
  const auto separator = path.find_last_of(L"\\/");
  return std::wstring(separator == std::wstring_view::npos ? path : path.substr(separator + 1));
}

std::wstring remove_trailing_separator(std::wstring_view path) {
  if (!path.empty() && root::is_separator(path.back())) path.remove_suffix(1);
  return std::wstring(path);
}

namespace {

// A drive prefix such as "C:" at the start of a path.
std::size_t drive_length(std::wstring_view path) {
  const bool letter = !path.empty() && ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z'));
  return letter && path.size() >= 2 && path[1] == L':' ? 2 : 0;
}

wchar_t joining_separator(std::wstring_view path) {
  const bool back = path.find(L'\\') != std::wstring_view::npos;
  const bool forward = path.find(L'/') != std::wstring_view::npos;
  // A path that mixes both kinds, such as "C:/d\e", comes out with '/' throughout.
  return back && !forward ? L'\\' : L'/';
}

}  // namespace

std::wstring normalize_lexically(std::wstring_view path) {
  const std::wstring_view drive = path.substr(0, drive_length(path));
  const std::wstring_view rest = path.substr(drive.size());
  // A rooted path cannot climb above its root, so leading ".." names are dropped there and kept in
  // a relative path.
  const bool rooted = !rest.empty() && root::is_separator(rest.front());
  std::vector<std::wstring_view> names;
  std::size_t start = 0;
  while (start < rest.size()) {
    std::size_t end = start;
    while (end < rest.size() && !root::is_separator(rest[end])) ++end;
    const std::wstring_view name = rest.substr(start, end - start);
    if (name == L"..") {
      // A kept ".." must not be cancelled by the next one: "../../l/.." pushes "..", ".." and "l",
      // then pops only "l" and gives "../..".
      if (!names.empty() && names.back() != L"..")
        names.pop_back();
      else if (!rooted)
        names.push_back(name);
    } else if (!name.empty() && name != L".") {
      names.push_back(name);
    }
    start = end + 1;
  }
  const wchar_t separator = joining_separator(path);
  std::wstring result(drive);
  if (rooted) result += separator;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) result += separator;
    result += names[i];
  }
  // "l/.." cancels to nothing and becomes ".", while an empty input stays empty.
  if (result.empty() && !path.empty()) result = L".";
  return result;
}

std::wstring combine_path(std::wstring_view base_text, std::wstring_view tail) {
  std::wstring base(base_text);
  root::trim_left(root::trim_right(base, L" \t"), L" \t");
  // The size check stops a lone quote from serving as both the opening and the closing one.
  const bool quoted = base.size() >= 2 && base.front() == L'"' && base.back() == L'"';
  if (quoted) base = base.substr(1, base.size() - 2);
  std::wstring result;
  if (base.empty()) {
    result = tail;
  } else {
    result = base;
    if (!tail.empty()) {
      if (!root::is_separator(base.back()) && !root::is_separator(tail.front())) result += L'/';
      result += tail;
    }
  }
  return quoted ? L'"' + result + L'"' : result;
}

}  // namespace qel::files

namespace qel::root {

std::wstring& trim_right(std::wstring& text, std::wstring_view set) {
  // When every character is in the set, npos + 1 wraps to 0 and the whole text is erased.
  text.erase(text.find_last_not_of(set) + 1);
  return text;
}

std::wstring& trim_left(std::wstring& text, std::wstring_view set) {
  text.erase(0, std::min(text.find_first_not_of(set), text.size()));
  return text;
}

std::wstring path_join(std::wstring_view first, std::wstring_view second) {
  std::wstring result;
  result.reserve(first.size() + second.size() + 2);
  result = first;
  // Returning here keeps second.front() below from reading an empty view.
  if (second.empty()) return result;
  if (!result.empty()) {
    const bool first_has = is_separator(result.back());
    const bool second_has = is_separator(second.front());
    if (first_has && second_has) second.remove_prefix(1);
    if (!first_has && !second_has) result += L'/';
  }
  result += second;
  return result;
}

}  // namespace qel::root
