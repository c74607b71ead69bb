// The one way wide text reaches fmt: every wide argument of a narrow format string is converted
// to UTF-8 first and then formatted as a narrow string with the same format specifier. Text
// arguments of narrow format strings (narrow or converted) are padded and cut by UTF-8 code
// units, not by the display width fmt would estimate, so "{:7}" gives 7 bytes at least. Wide
// format strings are formatted as wide text, their text arguments padded and cut by UTF-16
// units (a character beyond U+FFFF counts twice, as in the UTF-16 text Windows formats), and the
// result converted to UTF-8.
#pragma once

#include <fmt/format.h>
#include <fmt/xchar.h>

#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "root/text.h"

namespace qel::root::detail {

// A text argument of a narrow format string, measured in UTF-8 code units; `converted` owns the
// bytes of a wide argument.
struct utf8_view {
  std::string_view text;
};
struct utf8_converted {
  std::string text;
};
// A text argument of a wide format string, measured in UTF-16 code units as Windows counts it.
struct utf16_text {
  std::wstring text;
};

// The format specifier of a text argument: [[fill]align][width]['.'precision]['s'], where width and
// precision may come from other arguments ("{}" or "{n}").
template <typename Char>
struct text_spec {
  std::basic_string<Char> fill = std::basic_string<Char>(1, Char(' '));
  char align = '<';
  int width = 0;
  int width_arg = -1;
  int precision = -1;
  int precision_arg = -1;
};

// The error text of a format specifier that does not end with '}'.
inline constexpr const char* missing_brace = "Missing '}' in format string.";

// fmt hands an empty range without storage to the formatter of a "{}" field; any other empty
// range is a format specifier cut off at the end of the format string.
template <typename ParseContext>
constexpr bool is_default_field(const ParseContext& ctx) {
  return ctx.begin() == ctx.end() && ctx.begin() == nullptr;
}

template <typename ParseContext>
constexpr auto require_closing_brace(const ParseContext& ctx, typename ParseContext::iterator it) {
  if (is_default_field(ctx)) return it;
  if (it == ctx.end() || *it != '}') throw fmt::format_error(missing_brace);
  return it;
}

// Defined for char and wchar_t.
template <typename Char>
const Char* parse_text_spec(fmt::basic_format_parse_context<Char>& ctx, text_spec<Char>& format_spec);
fmt::format_context::iterator format_text(std::string_view utf8, const text_spec<char>& format_spec,
                                          fmt::format_context& ctx);
fmt::wformat_context::iterator format_text(std::wstring_view text, const text_spec<wchar_t>& format_spec,
                                           fmt::wformat_context& ctx);

template <typename Char>
struct text_formatter {
  text_spec<Char> format_spec;
  auto parse(fmt::basic_format_parse_context<Char>& ctx) {
    if (is_default_field(ctx)) return ctx.begin();
    return parse_text_spec(ctx, format_spec);
  }
};

inline utf8_converted narrow_arg(const std::wstring& s) { return {to_narrow(s)}; }
inline utf8_converted narrow_arg(std::wstring_view s) { return {to_narrow(s)}; }
inline utf8_converted narrow_arg(const wchar_t* s) {
  return {s ? to_narrow(std::wstring_view(s)) : std::string()};
}
inline utf8_converted narrow_arg(wchar_t* s) { return narrow_arg(static_cast<const wchar_t*>(s)); }
inline utf8_view narrow_arg(const std::string& s) { return {s}; }
inline utf8_view narrow_arg(std::string_view s) { return {s}; }
inline utf8_view narrow_arg(const char* s) { return {s ? std::string_view(s) : std::string_view()}; }
inline utf8_view narrow_arg(char* s) { return narrow_arg(static_cast<const char*>(s)); }
template <typename T>
const T& narrow_arg(const T& value) {
  return value;
}

inline utf16_text wide_arg(const std::string& s) { return {to_wide(s)}; }
inline utf16_text wide_arg(std::string_view s) { return {to_wide(s)}; }
inline utf16_text wide_arg(const char* s) { return {s ? to_wide(std::string_view(s)) : std::wstring()}; }
inline utf16_text wide_arg(const std::wstring& s) { return {s}; }
inline utf16_text wide_arg(std::wstring_view s) { return {std::wstring(s)}; }
inline utf16_text wide_arg(const wchar_t* s) { return {s ? std::wstring(s) : std::wstring()}; }
inline utf16_text wide_arg(wchar_t* s) { return wide_arg(static_cast<const wchar_t*>(s)); }
template <typename T>
const T& wide_arg(const T& value) {
  return value;
}

}  // namespace qel::root::detail

template <>
struct fmt::formatter<qel::root::detail::utf8_view> : qel::root::detail::text_formatter<char> {
  auto format(const qel::root::detail::utf8_view& value, format_context& ctx) const {
    return qel::root::detail::format_text(value.text, format_spec, ctx);
  }
};

template <>
struct fmt::formatter<qel::root::detail::utf8_converted> : qel::root::detail::text_formatter<char> {
  auto format(const qel::root::detail::utf8_converted& value, format_context& ctx) const {
    return qel::root::detail::format_text(value.text, format_spec, ctx);
  }
};

template <>
struct fmt::formatter<qel::root::detail::utf16_text, wchar_t> : qel::root::detail::text_formatter<wchar_t> {
  auto format(const qel::root::detail::utf16_text& value, wformat_context& ctx) const {
    return qel::root::detail::format_text(value.text, format_spec, ctx);
  }
};

namespace qel::root {

// Throws fmt::format_error for a malformed format string or format specifier.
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
      [&](auto&... values) {
        return fmt::vformat(fmt::wstring_view(format_string.data(), format_string.size()),
                            fmt::make_wformat_args(values...));
      },
      converted);
  return to_narrow(text);
}

}  // namespace qel::root
