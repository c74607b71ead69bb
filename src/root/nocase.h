// Case-insensitive comparison behind every case-insensitive map of the system.
#pragma once

#include <cstddef>
#include <locale>
#include <string>
#include <string_view>

namespace qel::nocase {

// The classic ("C") locale, computed once per process.
const std::locale& classic_locale();

// Compares at most n characters. With the classic locale: the C runtime's "C"-locale folding
// (A-Z as a-z), returning the raw difference of the first differing folded characters. With
// another locale: -1 or 1 after the locale's toupper. Equal prefixes: 0 when n is within both
// lengths or the lengths are equal, else -1 (left shorter) or 1.
int compare(std::wstring_view left, std::wstring_view right, std::size_t n = std::wstring_view::npos,
            const std::locale& locale = classic_locale());

// Ordering for maps keyed by case-insensitive wide names.
struct less {
  using is_transparent = void;
  bool operator()(std::wstring_view left, std::wstring_view right) const {
    return compare(left, right) < 0;
  }
};

}  // namespace qel::nocase

namespace qel::root {

// Narrow form: bytes A-Z folded by adding 32 (classic locale) or both through toupper, compared
// as signed 8-bit values; -1, 0 or 1.
int compare_no_case(std::string_view left, std::string_view right,
                    const std::locale& locale = qel::nocase::classic_locale());

}  // namespace qel::root
