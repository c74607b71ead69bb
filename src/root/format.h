// The one way wide text reaches fmt: every wide argument of a narrow format string is converted
// to UTF-8 first and then formatted as a narrow string with the same specification, so widths
// and precisions count UTF-8 code units. Wide format strings are formatted as wide text and
// the result converted to UTF-8.
#pragma once

#include <fmt/format.h>
#include <fmt/xchar.h>

#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "root/text.h"

namespace qel::root {
namespace detail {

inline std::string narrow_arg(const std::wstring& s) { return to_narrow(s); }
inline std::string narrow_arg(std::wstring_view s) { return to_narrow(s); }
inline std::string narrow_arg(const wchar_t* s) { return s ? to_narrow(std::wstring_view(s)) : std::string(); }
inline std::string narrow_arg(wchar_t* s) { return narrow_arg(static_cast<const wchar_t*>(s)); }
template <typename T>
const T& narrow_arg(const T& value) {
  return value;
}

inline std::wstring wide_arg(const std::string& s) { return to_wide(s); }
inline std::wstring wide_arg(std::string_view s) { return to_wide(s); }
inline std::wstring wide_arg(const char* s) { return s ? to_wide(std::string_view(s)) : std::wstring(); }
template <typename T>
const T& wide_arg(const T& value) {
  return value;
}

}  // namespace detail

// Throws fmt::format_error for a malformed format string or specification.
template <typename... Args>
std::string format(std::string_view format_string, const Args&... args) {
  auto converted = std::make_tuple(detail::narrow_arg(args)...);
  return std::apply(
      [&](auto&... values) { return fmt::vformat(format_string, fmt::make_format_args(values...)); },
      converted);
}

template <typename... Args>
std::string format(std::wstring_view format_string, const Args&... args) {
  auto converted = std::make_tuple(detail::wide_arg(args)...);
  const std::wstring text = std::apply(
      [&](auto&... values) { return fmt::vformat(format_string, fmt::make_wformat_args(values...)); },
      converted);
  return to_narrow(text);
}

}  // namespace qel::root
