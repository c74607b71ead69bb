/*
 * Turns names into printable ASCII and back. EscapeName() writes the mark and then each character,
 * so "a|b" becomes "*a%7c;b"; UnescapeName() reverses it and returns unmarked text unchanged.
 * Utf8SafeName() escapes only when it must.
 */
#include "app/escaped_name.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace qel::bugreport {
namespace {

bool is_escape_free(wchar_t c) { return c >= 0x20 && c <= 0x7E && c != L'%' && c != L'|'; }

// What UTF-8 can carry: U+DC80-U+DCFF (the stray bytes of a file name) and every other
// surrogate cannot, nor can anything above U+10FFFF.
bool is_scalar_value(wchar_t c) {
  // The cast makes a negative wchar_t a huge code, which the upper bound then rejects.
  const auto code = static_cast<std::uint32_t>(c);
  return code < 0xD800 || (code > 0xDFFF && code <= 0x10FFFF);
}

int hex_digit(wchar_t d) {
  if (d >= L'0' && d <= L'9') return d - L'0';
  if (d >= L'a' && d <= L'f') return d - L'a' + 10;
  return -1;
}

}  // namespace

std::string EscapeName(std::wstring_view name) {
  std::string text(1, static_cast<char>(kEscapeMark));
  for (const wchar_t c : name) {
    if (is_escape_free(c))
      text.push_back(static_cast<char>(c));
    else
      text += fmt::format("%{:x};", static_cast<std::uint32_t>(c));
  }
  return text;
}

std::wstring UnescapeName(std::wstring_view text) {
  if (text.empty() || text.front() != kEscapeMark) return std::wstring(text);
  std::wstring name;
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] != L'%') {
      name.push_back(text[i]);
      continue;
    }
    const std::size_t end = text.find(L';', i + 1);
    // More than eight digits would overflow the 32-bit code.
    if (end == std::wstring_view::npos || end == i + 1 || end - i - 1 > 8)
      throw std::invalid_argument("broken escape in a name");
    std::uint32_t code = 0;
    for (std::size_t j = i + 1; j < end; ++j) {
      const int digit = hex_digit(text[j]);
      if (digit < 0) throw std::invalid_argument("broken escape in a name");
      code = code << 4 | static_cast<std::uint32_t>(digit);
    }
    name.push_back(static_cast<wchar_t>(code));
    i = end;
  }
  return name;
}

std::wstring Utf8SafeName(const std::wstring& name) {
  // A name already starting with the mark is escaped too: "*x" becomes "**x", otherwise unescaping
  // would strip its own star.
  if ((name.empty() || name.front() != kEscapeMark) && std::all_of(name.begin(), name.end(), is_scalar_value))
    return name;
  const std::string escaped = EscapeName(name);
  // Widening byte by byte is correct only because the escaped form is pure ASCII.
  return std::wstring(escaped.begin(), escaped.end());
}

}  // namespace qel::bugreport
