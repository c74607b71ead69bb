// qel::root::sprintf: printf with the wide conventions of the Windows C runtime, on any C library.
//
// Each conversion is taken apart here and its argument fetched with the type Windows gives it:
// %s and %c take wide text and %hs/%S/%hc/%C narrow (UTF-8) text; "long" (%ld) is 32-bit;
// %I64 and %ll are 64-bit, %I, %z, %t and %j pointer-sized; %L is the 8-byte double; %p prints
// 16 upper-case hexadecimal digits. Only the single converted value is then given to the C
// library, so neither glibc's "long" nor its locale-dependent narrow-to-wide conversion shows.
// %n and unknown conversions are errors, which give an empty result.
#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <optional>
#include <string>

#include "root/strings.h"
#include "root/text.h"

namespace qel::root {
namespace {

enum class size_class { normal, narrow, wide, half, quarter, wide64, pointer };

struct conversion {
  std::wstring flags;
  std::optional<int> width;
  std::optional<int> precision;
  size_class size = size_class::normal;
  wchar_t type = 0;
};

// Widths and precisions saturate here: a larger one in a format string (or a '*' argument)
// would only ask for gigabytes of padding, and beyond INT_MAX it overflowed.
constexpr int kLargestField = 1 << 20;

int read_number(const wchar_t*& p) {
  int value = 0;
  while (*p >= L'0' && *p <= L'9') value = std::min(value * 10 + (*p++ - L'0'), kLargestField);
  return value;
}

// A negative '*' width stays negative (left alignment), its size saturated like any other.
std::optional<int> read_size(const wchar_t*& p, va_list& args) {
  if (*p == L'*') {
    ++p;
    const int value = va_arg(args, int);
    return value < 0 ? std::max(value, -kLargestField) : std::min(value, kLargestField);
  }
  if (*p >= L'0' && *p <= L'9') return read_number(p);
  return std::nullopt;
}

size_class read_length(const wchar_t*& p) {
  auto starts = [&p](const wchar_t* prefix) {
    const std::size_t n = std::wcslen(prefix);
    if (std::wcsncmp(p, prefix, n) != 0) return false;
    p += n;
    return true;
  };
  if (starts(L"I64") || starts(L"ll")) return size_class::wide64;
  if (starts(L"I32")) return size_class::normal;
  if (starts(L"hh")) return size_class::quarter;
  if (starts(L"I") || starts(L"z") || starts(L"t") || starts(L"j")) return size_class::pointer;
  if (starts(L"h")) return size_class::half;
  if (starts(L"l") || starts(L"w")) return size_class::wide;
  if (starts(L"L")) return size_class::normal;
  return size_class::normal;
}

// The conversion after a '%'; p ends on its type character.
conversion read_conversion(const wchar_t*& p, va_list& args) {
  conversion c;
  while (*p && std::wcschr(L"-+ #0", *p)) c.flags.push_back(*p++);
  c.width = read_size(p, args);
  if (c.width && *c.width < 0) {  // a negative '*' width means left alignment
    c.flags.push_back(L'-');
    c.width = -*c.width;
  }
  if (*p == L'.') {
    ++p;
    c.precision = read_size(p, args).value_or(0);
    if (*c.precision < 0) c.precision.reset();
  }
  c.size = read_length(p);
  c.type = *p;
  return c;
}

// One value through the C library with the conversion's flags, width and precision.
template <typename T>
void append_c(std::wstring& out, const conversion& c, const wchar_t* length, wchar_t type, T value) {
  std::wstring conversion = L"%" + c.flags;
  if (c.width) conversion += std::to_wstring(*c.width);
  if (c.precision) conversion += L"." + std::to_wstring(*c.precision);
  conversion += length;
  conversion.push_back(type);
  std::wstring buffer(64 + static_cast<std::size_t>(c.width.value_or(0)) + c.precision.value_or(0), L'\0');
  for (;;) {
    const int written = std::swprintf(buffer.data(), buffer.size(), conversion.c_str(), value);
    if (written >= 0) {
      out.append(buffer.data(), static_cast<std::size_t>(written));
      return;
    }
    buffer.resize(buffer.size() * 2);
  }
}

// An integer argument read with the size Windows gives its conversion, widened to 64 bits.
template <typename Long, typename Int, typename Short, typename Char>
Long read_integer(const conversion& c, va_list& args) {
  switch (c.size) {
    case size_class::wide64:
    case size_class::pointer:
      return va_arg(args, Long);
    case size_class::half:
      return static_cast<Short>(va_arg(args, Int));
    case size_class::quarter:
      return static_cast<Char>(va_arg(args, Int));
    default:
      return va_arg(args, Int);
  }
}

// Text arguments: the precision counts characters of the argument's own form (bytes of narrow
// text), then the converted text is padded to the width.
void append_text(std::wstring& out, const conversion& c, va_list& args, bool narrow) {
  std::wstring text;
  if (narrow) {
    const char* s = va_arg(args, const char*);
    if (s == nullptr) s = "(null)";
    const std::size_t n = c.precision ? strnlen(s, static_cast<std::size_t>(*c.precision)) : std::strlen(s);
    text = to_wide(s, n, 65001);
  } else {
    const wchar_t* s = va_arg(args, const wchar_t*);
    if (s == nullptr) s = L"(null)";
    const std::size_t n = c.precision ? wcsnlen(s, static_cast<std::size_t>(*c.precision)) : std::wcslen(s);
    text.assign(s, n);
  }
  conversion padded = c;
  padded.precision.reset();
  append_c(out, padded, L"l", L's', text.c_str());
}

void append_char(std::wstring& out, const conversion& c, va_list& args, bool narrow) {
  const int value = va_arg(args, int);
  const std::wstring text =
      narrow ? to_wide(std::string(1, static_cast<char>(value))) : std::wstring(1, static_cast<wchar_t>(value));
  conversion padded = c;
  padded.precision.reset();
  append_c(out, padded, L"l", L's', text.c_str());
}

// Narrow text: %hs, %S and %C unless 'l' or 'w' makes them wide; wide: %s, %c, %ls, %ws. The
// narrow functions swap the meaning of the bare letters: %s and %c narrow, %S and %C wide.
bool is_narrow_text(const conversion& c, text_convention convention) {
  if (c.size == size_class::half) return true;
  if (c.size == size_class::wide) return false;
  const bool upper = c.type == L'S' || c.type == L'C';
  return convention == text_convention::wide_printf ? upper : !upper;
}

// Appends one conversion; false for %n and unknown conversions.
bool append_conversion(std::wstring& out, const conversion& c, va_list& args, text_convention convention) {
  switch (c.type) {
    case L'd':
    case L'i':
      append_c(out, c, L"ll", c.type, read_integer<long long, int, short, signed char>(c, args));
      return true;
    case L'u':
    case L'o':
    case L'x':
    case L'X':
      append_c(out, c, L"ll", c.type,
               read_integer<unsigned long long, unsigned, unsigned short, unsigned char>(c, args));
      return true;
    case L'e':
    case L'E':
    case L'f':
    case L'F':
    case L'g':
    case L'G':
    case L'a':
    case L'A':
      append_c(out, c, L"", c.type, va_arg(args, double));
      return true;
    case L's':
    case L'S':
      append_text(out, c, args, is_narrow_text(c, convention));
      return true;
    case L'c':
    case L'C':
      append_char(out, c, args, is_narrow_text(c, convention));
      return true;
    case L'p': {
      conversion pointer = c;
      pointer.precision = 16;
      append_c(out, pointer, L"ll", L'X',
               static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(va_arg(args, void*))));
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

void vsprintf(std::wstring& out, const wchar_t* format, va_list args, text_convention convention) {
  std::wstring text;
  va_list rest;
  va_copy(rest, args);
  bool ok = format != nullptr;
  for (const wchar_t* p = format; ok && *p; ++p) {
    if (*p != L'%') {
      text.push_back(*p);
    } else if (p[1] == L'%') {
      text.push_back(*++p);
    } else {
      ++p;
      const conversion c = read_conversion(p, rest);
      ok = c.type != 0 && append_conversion(text, c, rest, convention);
    }
  }
  va_end(rest);
  if (!ok) text.clear();
  out = std::move(text);
}

void sprintf(std::wstring& out, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  vsprintf(out, format, args, text_convention::wide_printf);
  va_end(args);
}

}  // namespace qel::root
