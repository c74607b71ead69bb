/*
 * Reads the format specifier of a text argument and writes the text padded and cut to it. The work
 * has two phases: parse_text_spec fills a text_spec while fmt parses the format string, and
 * format_text applies it when the argument is written. A width or precision taken from another
 * argument is stored as an index in the first phase and looked up in the second, when the values
 * are available. Malformed specifiers and unsuitable values throw fmt::format_error.
 */
#include "root/format.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <string>

namespace qel::root::detail {
namespace {

bool is_align(char c) { return c == '<' || c == '>' || c == '^'; }

// Bytes of the UTF-8 sequence that starts with `lead` (1 for anything malformed).
std::size_t sequence_length(char lead) {
  // Plain char may be signed, and then bytes from 0x80 up would compare as negative.
  const auto byte = static_cast<unsigned char>(lead);
  if (byte >= 0xF0 && byte <= 0xF4) return 4;
  if (byte >= 0xE0) return byte <= 0xEF ? 3 : 1;
  if (byte >= 0xC2) return 2;
  return 1;
}

const char* parse_fill_align(const char* it, const char* end, text_spec& spec) {
  // The caller has checked that `it` is not at the end.
  const std::size_t fill_length = sequence_length(*it);
  // A fill is looked for first, so "<>5" means fill '<' and align '>'. Only when no alignment
  // follows the first character is that character itself tried as the alignment, as in "<5".
  if (static_cast<std::size_t>(end - it) > fill_length && is_align(it[fill_length])) {
    if (*it == '{' || *it == '}') throw fmt::format_error("invalid fill character '{'");
    spec.fill.assign(it, fill_length);
    spec.align = it[fill_length];
    return it + fill_length + 1;
  }
  if (is_align(*it)) spec.align = *it++;
  return it;
}

const char* parse_number(const char* it, const char* end, int& value) {
  long long number = 0;
  for (; it != end && *it >= '0' && *it <= '9'; ++it) {
    number = number * 10 + (*it - '0');
    // Checking after each digit keeps the value far below the limit of long long, however many
    // digits follow.
    if (number > std::numeric_limits<int>::max()) throw fmt::format_error("number is too big");
  }
  // Without digits the value becomes 0 and the pointer does not move; callers detect a missing
  // number by the pointer.
  value = static_cast<int>(number);
  return it;
}

// "{}" or "{n}" inside a specification: the index of the argument that holds the value.
const char* parse_dynamic(fmt::format_parse_context& ctx, const char* it, const char* end, int& arg) {
  ++it;  // '{'
  if (it != end && *it == '}') {
    // An automatic index. fmt refuses to mix these with the explicit ones checked below.
    arg = ctx.next_arg_id();
    return it + 1;
  }
  const char* after = parse_number(it, end, arg);
  if (after == it || after == end || *after != '}') throw fmt::format_error("invalid format string");
  ctx.check_arg_id(arg);
  return after + 1;
}

const char* parse_size(fmt::format_parse_context& ctx, const char* it, const char* end, int& value, int& arg) {
  if (it != end && *it == '{') return parse_dynamic(ctx, it, end, arg);
  return parse_number(it, end, value);
}

struct dynamic_value {
  const char* what;
  template <typename T>
  long long operator()(T value) const {
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>) {
      if constexpr (std::is_signed_v<T>) {
        if (value < 0) throw fmt::format_error(std::string("negative ") + what);
      }
      // Comparing as unsigned keeps a huge unsigned 64-bit value from turning negative and
      // passing.
      if (static_cast<unsigned long long>(value) > std::numeric_limits<int>::max())
        throw fmt::format_error("number is too big");
      return static_cast<long long>(value);
    } else {
      throw fmt::format_error(std::string(what) + " is not integer");
    }
  }
};

int resolve(fmt::format_context& ctx, int value, int arg, const char* what) {
  // A negative index means the specifier held a literal or nothing, so a precision of -1 passes
  // through as "no limit".
  if (arg < 0) return value;
  auto argument = ctx.arg(arg);
  if (!argument) throw fmt::format_error("argument not found");
  return static_cast<int>(fmt::visit_format_arg(dynamic_value{what}, argument));
}

void put_fill(fmt::format_context::iterator& out, const std::string& fill, std::size_t count) {
  // One repeat of the fill counts as one unit of padding even when it has several bytes. `out` is
  // a reference, so the caller goes on writing after the fill.
  for (std::size_t i = 0; i < count; ++i) out = std::copy(fill.begin(), fill.end(), out);
}

}  // namespace

const char* parse_text_spec(fmt::format_parse_context& ctx, text_spec& spec) {
  const char* it = ctx.begin();
  const char* end = ctx.end();
  if (it != end && *it != '}') it = parse_fill_align(it, end, spec);
  // This runs after the fill, so "0>5" is accepted with '0' as the fill, while "05" is refused.
  if (it != end && std::string_view("+- #0").find(*it) != std::string_view::npos)
    throw fmt::format_error("format specifier requires numeric argument");
  it = parse_size(ctx, it, end, spec.width, spec.width_arg);
  if (it != end && *it == '.') {
    // Remembers where the precision must start; if parsing does not move past it, the '.' stood
    // alone.
    const char* digits = ++it;
    it = parse_size(ctx, it, end, spec.precision, spec.precision_arg);
    if (it == digits) throw fmt::format_error("missing precision specifier");
  }
  if (it != end && *it == 's') ++it;
  if (it != end && *it != '}' && std::isalpha(static_cast<unsigned char>(*it)))
    throw fmt::format_error("invalid type specifier");
  return require_closing_brace(ctx, it);
}

fmt::format_context::iterator format_text(std::string_view text, const text_spec& spec,
                                          fmt::format_context& ctx) {
  const int width = resolve(ctx, spec.width, spec.width_arg, "width");
  const int precision = resolve(ctx, spec.precision, spec.precision_arg, "precision");
  if (precision >= 0) text = text.substr(0, static_cast<std::size_t>(precision));
  // The comparison keeps the subtraction from wrapping when the text is longer than the width.
  // Centred "ab" in width 7 has padding 5: 2 fills go left and 3 go right.
  const std::size_t padding = static_cast<std::size_t>(width) > text.size() ? width - text.size() : 0;
  std::size_t left = 0;
  if (spec.align == '>') left = padding;
  if (spec.align == '^') left = padding / 2;
  auto out = ctx.out();
  put_fill(out, spec.fill, left);
  out = std::copy(text.begin(), text.end(), out);
  put_fill(out, spec.fill, padding - left);
  return out;
}

}  // namespace qel::root::detail
