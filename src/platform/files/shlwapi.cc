/*
 * Tests wide-character paths and names as text, without touching the file system. PathMatchSpecW
 * cuts a semicolon-separated list into patterns and tries them in order with wildcard_match,
 * stopping at the first that fits.
 */
#include "platform/shlwapi.h"

#include <cwctype>
#include <string_view>

#include "platform/files/wildcard.h"

namespace qel::platform {
namespace detail {
namespace {

bool same_char(wchar_t a, wchar_t b, bool exact) {
  return exact ? a == b : std::towlower(static_cast<wint_t>(a)) == std::towlower(static_cast<wint_t>(b));
}

}  // namespace

bool wildcard_match(std::wstring_view pattern, std::wstring_view name, bool exact) {
  if (pattern == L"*.*") return true;
  // Greedy match with one backtrack point: the last '*' seen.
  std::size_t p = 0, n = 0, star = std::wstring_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == L'*') {
      star = p++;
      resume = n;
    } else if (p < pattern.size() && (pattern[p] == L'?' || same_char(pattern[p], name[n], exact))) {
      ++p;
      ++n;
    } else if (star != std::wstring_view::npos) {
      // After a mismatch the last '*' swallows one more character and matching resumes behind it.
      // With "*ab" on "aab", 'b' fails against the second 'a', so p returns to 1, n becomes 1, and
      // "ab" then matches.
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == L'*') ++p;
  return p == pattern.size();
}

}  // namespace detail

BOOL PathIsRelativeW(LPCWSTR path) {
  if (path == nullptr || path[0] == L'\0') return TRUE;
  if (path[0] == L'\\' || path[0] == L'/') return FALSE;
  // path[0] is not NUL here, so path[1] can be read. "C:x" counts as not relative.
  return path[1] == L':' ? FALSE : TRUE;
}

BOOL PathMatchSpecW(LPCWSTR file, LPCWSTR pattern) {
  if (file == nullptr || pattern == nullptr) return FALSE;
  std::wstring_view rest(pattern);
  while (!rest.empty()) {
    const auto end = rest.find(L';');
    std::wstring_view pattern = rest.substr(0, end);
    rest = end == std::wstring_view::npos ? std::wstring_view() : rest.substr(end + 1);
    while (!pattern.empty() && pattern.front() == L' ') pattern.remove_prefix(1);
    // Empty pieces, as in "a;;b", are skipped. Leading spaces are gone by now, but trailing ones
    // still count.
    if (!pattern.empty() && detail::wildcard_match(pattern, file)) return TRUE;
  }
  return FALSE;
}

}  // namespace qel::platform
