/*
 * Parses the specifier of a text argument (fill, alignment, width, precision, optional 's') and
 * writes the text cut and padded to it. Parsing only records the argument index of a width or
 * precision given as "{}" or "{n}"; the number itself is fetched from the format context when the
 * text is written. Both writers share one layout calculation and differ in the unit they count:
 * UTF-8 bytes for narrow format strings, UTF-16 units for wide ones.
 */
#include "root/format.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <string>

#include "platform/unicode.h"

namespace qel::root::detail {
namespace {

template <typename Char>
bool is_align(Char c) {
  return c == '<' || c == '>' || c == '^';
}

// Units of the fill character that starts at `lead`: a UTF-8 sequence (1 for anything
// malformed), or one wide character.
std::size_t fill_length(char lead) {
  const auto byte = static_cast<unsigned char>(lead);
  if (byte >= 0xF0 && byte <= 0xF4) return 4;
  if (byte >= 0xE0) return byte <= 0xEF ? 3 : 1;
  if (byte >= 0xC2) return 2;
  return 1;
}
std::size_t fill_length(wchar_t) { return 1; }

template <typename Char>
const Char* parse_fill_align(const Char* it, const Char* end, text_spec<Char>& format_spec) {
  const std::size_t length = fill_length(*it);
  // The length test comes first: it keeps it[length] inside the specifier when the lead byte
  // promises more units than are left.
  if (static_cast<std::size_t>(end - it) > length && is_align(it[length])) {
    if (*it == '{' || *it == '}') throw fmt::format_error("invalid fill character '{'");
    format_spec.fill.assign(it, length);
    format_spec.align = static_cast<char>(it[length]);
    return it + length + 1;
  }
  if (is_align(*it)) format_spec.align = static_cast<char>(*it++);
  return it;
}

// Without a digit it stores 0 and returns `it` unchanged, which callers use to tell a missing
// number from a real 0.
template <typename Char>
const Char* parse_number(const Char* it, const Char* end, int& value) {
  long long number = 0;
  for (; it != end && *it >= '0' && *it <= '9'; ++it) {
    number = number * 10 + (*it - '0');
    // Testing after each digit keeps the sum far below the range of long long, however many digits
    // follow.
    if (number > std::numeric_limits<int>::max()) throw fmt::format_error("number is too big");
  }
  value = static_cast<int>(number);
  return it;
}

// "{}" or "{n}" inside a format specifier: the index of the argument that holds the value.
template <typename Char>
const Char* parse_dynamic(fmt::basic_format_parse_context<Char>& ctx, const Char* it, const Char* end, int& arg) {
  ++it;  // '{'
  if (it != end && *it == '}') {
    // Automatic indexes are handed out in reading order: the text takes its own first, then the
    // width, then the precision.
    arg = ctx.next_arg_id();
    return it + 1;
  }
  const Char* after = parse_number(it, end, arg);
  if (after == it || after == end || *after != '}') throw fmt::format_error("invalid format string");
  // Tells fmt that an explicit index is in use, so that it can reject a mix with automatic ones.
  ctx.check_arg_id(arg);
  return after + 1;
}

// Writes either `value` or `arg`, not both; resolve() later prefers the argument when its index is
// not negative.
template <typename Char>
const Char* parse_size(fmt::basic_format_parse_context<Char>& ctx, const Char* it, const Char* end, int& value,
                       int& arg) {
  if (it != end && *it == '{') return parse_dynamic(ctx, it, end, arg);
  return parse_number(it, end, value);
}

// Visitor that turns a width or precision argument into a number from 0 to the largest int. bool
// and the character types are integral in C++ but are refused like text.
struct dynamic_value {
  const char* what;
  template <typename T>
  long long operator()(T value) const {
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                  !std::is_same_v<T, wchar_t>) {
      if constexpr (std::is_signed_v<T>) {
        // Must precede the unsigned comparison below, where -1 would become a huge number and be
        // reported as too big instead of negative.
        if (value < 0) throw fmt::format_error(std::string("negative ") + what);
      }
      if (static_cast<unsigned long long>(value) > std::numeric_limits<int>::max())
        throw fmt::format_error("number is too big");
      return static_cast<long long>(value);
    } else {
      throw fmt::format_error(std::string(what) + " is not integer");
    }
  }
};

// A negative `arg` means that the specifier held the number itself, or none.
template <typename Context>
int resolve(Context& ctx, int value, int arg, const char* what) {
  if (arg < 0) return value;
  auto argument = ctx.arg(arg);
  if (!argument) throw fmt::format_error("argument not found");
  return static_cast<int>(fmt::visit_format_arg(dynamic_value{what}, argument));
}

// How many units of a text of `size` units are kept and how many fill characters go left and
// right of them.
struct layout {
  std::size_t kept;
  std::size_t left;
  std::size_t right;
};

// Precision is applied before width, so padding is measured against what is kept: "xyz" with
// ">4.1" keeps 1 unit and gets 3 fills on the left.
template <typename Char, typename Context>
layout lay_out(std::size_t size, const text_spec<Char>& format_spec, Context& ctx) {
  const int width = resolve(ctx, format_spec.width, format_spec.width_arg, "width");
  const int precision = resolve(ctx, format_spec.precision, format_spec.precision_arg, "precision");
  const std::size_t kept = precision >= 0 ? std::min(size, static_cast<std::size_t>(precision)) : size;
  // The comparison guards the subtraction, which would wrap around for text wider than the field.
  const std::size_t padding = static_cast<std::size_t>(width) > kept ? width - kept : 0;
  std::size_t left = 0;
  if (format_spec.align == '>') left = padding;
  // An odd fill goes right: 2 units centred in 5 leave 3, split into 1 and 2.
  if (format_spec.align == '^') left = padding / 2;
  return {kept, left, padding - left};
}

// `count` is in fill characters, not units, so a two-byte fill still counts as one column each
// time.
template <typename Out, typename Char>
Out put_fill(Out out, const std::basic_string<Char>& fill, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out = std::copy(fill.begin(), fill.end(), out);
  return out;
}

}  // namespace

// Reads the parts in their fixed order and returns the position that require_closing_brace
// accepts. Any part may be absent.
template <typename Char>
const Char* parse_text_spec(fmt::basic_format_parse_context<Char>& ctx, text_spec<Char>& format_spec) {
  const Char* it = ctx.begin();
  const Char* end = ctx.end();
  if (it != end && *it != '}') it = parse_fill_align(it, end, format_spec);
  // Has to run before the width is read, or the 0 of "05" would pass as a leading digit.
  if (it != end && (*it == '+' || *it == '-' || *it == ' ' || *it == '#' || *it == '0'))
    throw fmt::format_error("format specifier requires numeric argument");
  it = parse_size(ctx, it, end, format_spec.width, format_spec.width_arg);
  if (it != end && *it == '.') {
    const Char* digits = ++it;
    it = parse_size(ctx, it, end, format_spec.precision, format_spec.precision_arg);
    // No progress since the dot means neither digits nor a nested "{}" followed it.
    if (it == digits) throw fmt::format_error("missing precision specifier");
  }
  if (it != end && *it == 's') ++it;
  // The range test keeps std::isalpha to arguments it is defined for; a plain char above 127 may
  // be negative. Other stray characters are left to the brace check.
  if (it != end && *it != '}' && *it >= 0 && *it < 128 && std::isalpha(static_cast<int>(*it)))
    throw fmt::format_error("invalid type specifier");
  return require_closing_brace(ctx, it);
}

// The template body is visible only in this source file, so both character types are instantiated
// here for callers elsewhere to link to.
template const char* parse_text_spec(fmt::basic_format_parse_context<char>&, text_spec<char>&);
template const wchar_t* parse_text_spec(fmt::basic_format_parse_context<wchar_t>&, text_spec<wchar_t>&);

fmt::format_context::iterator format_text(std::string_view utf8, const text_spec<char>& format_spec,
                                          fmt::format_context& ctx) {
  const layout l = lay_out(utf8.size(), format_spec, ctx);
  auto out = put_fill(ctx.out(), format_spec.fill, l.left);
  out = std::copy_n(utf8.begin(), l.kept, out);
  return put_fill(out, format_spec.fill, l.right);
}

// A cut through a surrogate pair leaves its high half, which the final conversion to UTF-8
// turns into U+FFFD, as it would the UTF-16 text.
fmt::wformat_context::iterator format_text(std::wstring_view text, const text_spec<wchar_t>& format_spec,
                                           fmt::wformat_context& ctx) {
  // Counting happens in UTF-16 because one wide character may stand for two units: U+1F600 in a
  // width of 3 gets one fill, not two.
  const std::u16string units = qel::platform::unicode::wide_to_utf16(text);
  const layout l = lay_out(units.size(), format_spec, ctx);
  auto out = put_fill(ctx.out(), format_spec.fill, l.left);
  const std::wstring kept = qel::platform::unicode::utf16_to_wide(std::u16string_view(units).substr(0, l.kept));
  out = std::copy(kept.begin(), kept.end(), out);
  return put_fill(out, format_spec.fill, l.right);
}

}  // namespace qel::root::detail
