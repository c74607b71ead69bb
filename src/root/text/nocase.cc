/*
 * Compares text without regard to case, by one of two routes. The classic locale folds only ASCII
 * letters, to lower case; another locale passes characters through the toupper of its ctype facet.
 * Characters between 'Z' and 'a', such as '_', therefore sort differently on the two routes.
 */
#include "root/nocase.h"

#include <algorithm>

namespace qel::nocase {
namespace {

wchar_t fold_c(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + 32) : c; }

// Called once the common part is equal: lengths count only if n reaches past the shorter text. For
// sizes 2 and 3, n = 2 gives 0 and n = 3 gives -1.
int length_order(std::size_t n, std::size_t left, std::size_t right) {
  if (n <= std::min(left, right) || left == right) return 0;
  return left < right ? -1 : 1;
}

}  // namespace

const std::locale& classic_locale() {
  static const std::locale classic = std::locale::classic();
  return classic;
}

int compare(std::wstring_view left, std::wstring_view right, std::size_t n, const std::locale& locale) {
  const std::size_t m = std::min({left.size(), right.size(), n});
  if (locale == classic_locale()) {
    for (std::size_t i = 0; i < m; ++i) {
      // The result is the difference itself, not just a sign: 'a' against 'Z' gives 97 - 122 =
      // -25.
      const int diff = static_cast<int>(fold_c(left[i])) - static_cast<int>(fold_c(right[i]));
      if (diff != 0) return diff;
      if (left[i] == L'\0') break;  // the C runtime's compare ends at a shared terminator
    }
  } else {
    const auto& ctype = std::use_facet<std::ctype<wchar_t>>(locale);
    for (std::size_t i = 0; i < m; ++i) {
      const wchar_t l = ctype.toupper(left[i]);
      const wchar_t r = ctype.toupper(right[i]);
      if (l != r) return l < r ? -1 : 1;
    }
  }
  return length_order(n, left.size(), right.size());
}

}  // namespace qel::nocase

namespace qel::root {

int compare_no_case(std::string_view left, std::string_view right, const std::locale& locale) {
  const std::size_t m = std::min(left.size(), right.size());
  const bool classic = locale == qel::nocase::classic_locale();
  const auto& ctype = std::use_facet<std::ctype<char>>(locale);
  for (std::size_t i = 0; i < m; ++i) {
    char l = left[i];
    char r = right[i];
    if (classic) {
      if (l >= 'A' && l <= 'Z') l = static_cast<char>(l + 32);
      if (r >= 'A' && r <= 'Z') r = static_cast<char>(r + 32);
    } else {
      l = ctype.toupper(l);
      r = ctype.toupper(r);
    }
    // Bytes from 0x80 up become negative and sort before ASCII, whether or not the platform's char
    // is signed.
    const auto sl = static_cast<signed char>(l);
    const auto sr = static_cast<signed char>(r);
    if (sl != sr) return sl < sr ? -1 : 1;
  }
  if (left.size() == right.size()) return 0;
  return left.size() < right.size() ? -1 : 1;
}

}  // namespace qel::root
