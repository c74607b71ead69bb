/*
 * Converts settings values by visiting their variant and picking a branch for the held kind at
 * compile time. Text goes through one digit parser for both character widths, numbers through a
 * checked narrowing and blobs through little-endian or UTF-16LE helpers. The comparison is built
 * on these public conversions and turns their errors into false. The stored text form sits on top,
 * adding list joining and base64. In the numeric conversions bool is tested before the integral
 * kinds, because it counts as one of them.
 */
#include "settings/storage/values/value_conversions.h"

#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

#include "root/exceptions.h"
#include "root/strings.h"
#include "root/text.h"
#include "settings/storage/values/string_list.h"

namespace qel::settings_lite {
namespace {

constexpr std::int32_t kInvalidDatatype = 1804;
constexpr std::int32_t kNotSupported = 50;

// Being noreturn lets the last branch of each conversion call this without returning a value of
// the target kind.
[[noreturn]] void unsupported() { throw exceptions::error(kInvalidDatatype, ""); }

// The source as the messages print it: text as UTF-8, numbers in decimal.
std::string shown(const std::string& text) { return text; }
std::string shown(const std::wstring& text) { return root::to_narrow(text); }
template <typename N>
requires std::is_integral_v<N> std::string shown(N number) { return std::to_string(number); }

// Uses the error constructor without a code, so these failures read as -1. The source appears in
// the message, as in "cannot convert value 'abc' to int32: parse error".
template <typename Source>
[[noreturn]] void fail(const Source& source, const char* target, const char* what) {
  throw exceptions::error(root::format("cannot convert value '{}' to {}: {}", shown(source), target, what));
}

// A number read from text: leading blanks skipped, one sign, the longest run of ASCII digits;
// whatever follows is ignored. Text units are compared as numbers, so a narrow byte and a wide
// unit read alike and a character beyond the ASCII range is never a digit or a blank.
struct ParsedNumber {
  bool negative = false;
  bool overflow = false;  // more than 64 bits of magnitude
  // The digits without their sign. Once overflow is set this has wrapped and must not be used.
  std::uint64_t magnitude = 0;
};

// The range covers tab, line feed, vertical tab, form feed and carriage return. It does not depend
// on the locale.
bool is_blank(std::uint32_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Gives nothing when no digit follows the blanks and the sign. The text " -12abc" gives negative
// with magnitude 12; the caller applies the sign and checks the range of its own target.
template <typename Text>
std::optional<ParsedNumber> parse_number(const Text& text) {
  ParsedNumber number;
  std::size_t i = 0;
  const auto unit = [&](std::size_t at) {
    // The step through the unsigned type of the same width keeps a narrow byte such as 0xE9 at
    // 233. Casting a negative char directly would sign-extend it.
    return static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<typename Text::value_type>>(text[at]));
  };
  while (i < text.size() && is_blank(unit(i))) ++i;
  // The increment inside the comparison consumes either sign, but just one: in "+-5" the scan then
  // meets "-" where a digit is needed and the parse fails.
  if (i < text.size() && (unit(i) == '+' || unit(i) == '-')) number.negative = unit(i++) == '-';
  const std::size_t first_digit = i;
  for (; i < text.size() && unit(i) >= '0' && unit(i) <= '9'; ++i) {
    const std::uint64_t digit = unit(i) - '0';
    // Tests before multiplying, while the result can still be trusted. With magnitude
    // 1844674407370955161 a next digit 5 still fits and gives the largest 64-bit number; a 6 sets
    // the flag. The loop goes on, but the flag is never cleared.
    if (number.magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) number.overflow = true;
    number.magnitude = number.magnitude * 10 + digit;
  }
  if (i == first_digit) return std::nullopt;
  return number;
}

// Parses into 64 bits of magnitude first and applies the sign last, so that the minimum, whose
// magnitude is one above the maximum, needs no separate path.
template <typename Signed, typename Text>
Signed parse_signed(const Text& text, const char* target) {
  const auto number = parse_number(text);
  if (!number) fail(text, target, "parse error");
  const auto max = static_cast<std::uint64_t>(std::numeric_limits<Signed>::max());
  // For int32 the limit is 2147483647, or 2147483648 after a "-". So "-2147483648" passes and
  // "2147483648" does not.
  if (number->overflow || number->magnitude > max + (number->negative ? 1 : 0)) fail(text, target, "out of range");
  if (!number->negative) return static_cast<Signed>(number->magnitude);
  return static_cast<Signed>(0 - number->magnitude);  // two's complement, the minimum included
}

// A leading "-" negates modulo 2^bits, as the C library's unsigned parse does.
template <typename Unsigned, typename Text>
Unsigned parse_unsigned(const Text& text, const char* target) {
  const auto number = parse_number(text);
  if (!number) fail(text, target, "parse error");
  // The magnitude is checked before the negation. For uint32 "-1" has magnitude 1, passes and
  // becomes 4294967295, while "-4294967296" is out of range.
  if (number->overflow || number->magnitude > std::numeric_limits<Unsigned>::max()) fail(text, target, "out of range");
  const auto value = static_cast<Unsigned>(number->magnitude);
  return number->negative ? static_cast<Unsigned>(0 - value) : value;
}

template <typename N>
N from_little_endian(const Blob& bytes) {
  // The length must match exactly: a shorter blob is not padded and a longer one is not cut.
  if (bytes.size() != sizeof(N)) unsupported();
  std::make_unsigned_t<N> value = 0;
  // Goes from the last byte to the first, so the first byte ends up lowest: {2, 1, 0, 0} read as
  // int32 gives 258.
  for (std::size_t i = sizeof(N); i-- > 0;) value = static_cast<std::make_unsigned_t<N>>((value << 8) | bytes[i]);
  return static_cast<N>(value);
}

// Shifts the unsigned form, so negative numbers keep their two's complement bytes: int32 -1
// appends four bytes of 0xFF.
template <typename N>
void append_little_endian(Blob& bytes, N number) {
  auto value = static_cast<std::make_unsigned_t<N>>(number);
  for (std::size_t i = 0; i < sizeof(N); ++i) bytes.push_back(static_cast<std::uint8_t>((value >> (8 * i)) & 0xFF));
}

// std::in_range compares the mathematical values, so a negative source never passes for a large
// unsigned one. It does not accept bool, which is one reason the callers handle bool first.
template <typename Target, typename Source>
Target narrow_to(Source source, const char* target) {
  if (!std::in_range<Target>(source)) fail(source, target, "narrowing error");
  return static_cast<Target>(source);
}

// The second text must already be lower case, since only the first is folded. Folding is limited
// to A to Z and ignores the locale.
bool equal_ascii_no_case(std::wstring_view text, std::wstring_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    wchar_t c = text[i];
    if (c >= L'A' && c <= L'Z') c += L'a' - L'A';
    if (c != lower[i]) return false;
  }
  return true;
}

// The whole text has to match; unlike the number parser this skips no blanks and ignores no tail.
// The text "2" is therefore an error, although the number 2 converts to true.
template <typename Text>
bool text_to_bool(const Text& text) {
  const std::wstring wide(text.begin(), text.end());  // only ASCII texts match
  if (wide == L"1" || equal_ascii_no_case(wide, L"true")) return true;
  if (wide == L"0" || equal_ascii_no_case(wide, L"false")) return false;
  fail(text, "bool", "parse error");
}

std::wstring utf16_units(const Blob& bytes) {
  // Clears the lowest bit of the length, so half a unit at the end is dropped: three bytes are
  // read as two.
  const std::size_t even = bytes.size() & ~std::size_t{1};
  return root::from_utf16le(std::string_view(reinterpret_cast<const char*>(bytes.data()), even));
}

// Every unit is kept: zeros end items, a zero in the last unit ends the list, and units after
// the last zero (a blob the writer would never make) form one more item.
StringList multi_string(const Blob& bytes) {
  StringList items;
  // The division drops an odd last byte, which keeps both index expressions in the loop within the
  // blob.
  const std::size_t units = bytes.size() / 2;
  std::string item;  // UTF-16LE bytes of the current item
  for (std::size_t i = 0; i < units; ++i) {
    const bool zero = bytes[2 * i] == 0 && bytes[2 * i + 1] == 0;
    if (!zero) {
      item.append(reinterpret_cast<const char*>(&bytes[2 * i]), 2);
    } else if (i + 1 < units) {
      // Also reached with an empty item: in {0, 0, 0, 0} the first zero unit ends an empty item
      // and the second ends the list, giving one empty text.
      items.push_back(root::from_utf16le(item));
      item.clear();
    }
  }
  // Only units not yet closed by a zero are left here. After a regular end of list the item is
  // empty and nothing is added.
  if (!item.empty()) items.push_back(root::from_utf16le(item));
  return items;
}

// Adds no terminator; the list form appends its own zeros after each item.
void append_utf16(Blob& bytes, std::wstring_view text) {
  const std::string units = root::to_utf16le(text);
  bytes.insert(bytes.end(), units.begin(), units.end());
}

template <typename Visitor>
decltype(auto) visit_value(const Value& value, Visitor&& visitor) {
  // std::visit would throw std::bad_variant_access for such a value, and callers, equals among
  // them, expect exceptions::error.
  if (value.variant().valueless_by_exception()) unsupported();
  return std::visit(std::forward<Visitor>(visitor), value.variant());
}

template <typename T>
constexpr bool is_text_v = std::is_same_v<T, std::string> || std::is_same_v<T, std::wstring>;

}  // namespace

// Numbers are true when not zero, and a blob must be exactly one byte long. Lists and empty values
// reach the last branch.
bool to_bool(const Value& value) {
  return visit_value(value, []<typename T>(const T& v) -> bool {
    if constexpr (std::is_same_v<T, bool>)
      return v;
    else if constexpr (std::is_integral_v<T>)
      return v != 0;
    else if constexpr (is_text_v<T>)
      return text_to_bool(v);
    else if constexpr (std::is_same_v<T, Blob>)
      return from_little_endian<std::uint8_t>(v) != 0;
    else
      unsupported();
  });
}

// A number that does not fit is a narrowing error, text that does not fit is out of range. Blobs
// need exactly four bytes and are read as the bit pattern, so four bytes of 0xFF give -1.
std::int32_t to_int32(const Value& value) {
  return visit_value(value, []<typename T>(const T& v) -> std::int32_t {
    if constexpr (std::is_same_v<T, bool>)
      return v ? 1 : 0;
    else if constexpr (std::is_integral_v<T>)
      return narrow_to<std::int32_t>(v, "int32");
    else if constexpr (is_text_v<T>)
      return parse_signed<std::int32_t>(v, "int32");
    else if constexpr (std::is_same_v<T, Blob>)
      return from_little_endian<std::int32_t>(v);
    else
      unsupported();
  });
}

// Of the integer kinds only uint64 can fail here, from 9223372036854775808 upwards.
std::int64_t to_int64(const Value& value) {
  return visit_value(value, []<typename T>(const T& v) -> std::int64_t {
    if constexpr (std::is_same_v<T, bool>)
      return v ? 1 : 0;
    else if constexpr (std::is_integral_v<T>)
      return narrow_to<std::int64_t>(v, "int64");
    else if constexpr (is_text_v<T>)
      return parse_signed<std::int64_t>(v, "int64");
    else if constexpr (std::is_same_v<T, Blob>)
      return from_little_endian<std::int64_t>(v);
    else
      unsupported();
  });
}

// The int32 branch must stay ahead of the general integer branch. It turns int32 -1 into
// 4294967295, whereas int64 -1 goes through the narrowing check and fails.
std::uint32_t to_uint32(const Value& value) {
  return visit_value(value, []<typename T>(const T& v) -> std::uint32_t {
    if constexpr (std::is_same_v<T, bool>)
      return v ? 1 : 0;
    else if constexpr (std::is_same_v<T, std::int32_t>)
      return static_cast<std::uint32_t>(v);  // the bit pattern
    else if constexpr (std::is_integral_v<T>)
      return narrow_to<std::uint32_t>(v, "uint32");
    else if constexpr (is_text_v<T>)
      return parse_unsigned<std::uint32_t>(v, "uint32");
    else if constexpr (std::is_same_v<T, Blob>)
      return from_little_endian<std::uint32_t>(v);
    else
      unsupported();
  });
}

// No integer source fails. An int32 is widened with its sign first, a uint32 is unchanged by the
// detour through int64, and a uint64 comes back from it with the same bits.
std::uint64_t to_uint64(const Value& value) {
  return visit_value(value, []<typename T>(const T& v) -> std::uint64_t {
    if constexpr (std::is_same_v<T, bool>) return v ? 1 : 0;
    // Signed sources keep their 64-bit pattern: -1 is the largest number.
    else if constexpr (std::is_integral_v<T>)
      return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
    else if constexpr (is_text_v<T>)
      return parse_unsigned<std::uint64_t>(v, "uint64");
    else if constexpr (std::is_same_v<T, Blob>)
      return from_little_endian<std::uint64_t>(v);
    else
      unsupported();
  });
}

std::string to_string(const Value& value) {
  return visit_value(value, []<typename T>(const T& v) -> std::string {
    if constexpr (std::is_same_v<T, bool>)
      return v ? "1" : "0";
    else if constexpr (std::is_integral_v<T>)
      return std::to_string(v);
    else if constexpr (std::is_same_v<T, std::string>)
      return v;
    else if constexpr (std::is_same_v<T, std::wstring>)
      return root::to_narrow(v);
    else if constexpr (std::is_same_v<T, Blob>)
      return std::string(v.begin(), v.end());
    else
      unsupported();
  });
}

// Lists are refused rather than joined; the joined form is made only by to_value_text. For equals
// this means that a text never equals a list.
std::wstring to_wstring(const Value& value) {
  return visit_value(value, []<typename T>(const T& v) -> std::wstring {
    if constexpr (std::is_same_v<T, bool>)
      return v ? L"1" : L"0";
    else if constexpr (std::is_integral_v<T>)
      return std::to_wstring(v);
    else if constexpr (std::is_same_v<T, std::string>)
      return root::to_wide(v);
    else if constexpr (std::is_same_v<T, std::wstring>)
      return v;
    else if constexpr (std::is_same_v<T, Blob>)
      return utf16_units(v);
    else
      unsupported();
  });
}

// Numbers and bool are refused, unlike in the other conversions; only texts, lists and blobs have
// a list reading.
StringList to_wstring_list(const Value& value) {
  return visit_value(value, []<typename T>(const T& v) -> StringList {
    if constexpr (std::is_same_v<T, std::string>)
      return {root::to_wide(v)};
    else if constexpr (std::is_same_v<T, std::wstring>)
      return {v};
    else if constexpr (std::is_same_v<T, StringList>)
      return v;
    else if constexpr (std::is_same_v<T, Blob>)
      return multi_string(v);
    else
      unsupported();
  });
}

Blob to_blob(const Value& value) {
  return visit_value(value, []<typename T>(const T& v) -> Blob {
    Blob bytes;
    if constexpr (std::is_same_v<T, bool>)
      bytes.push_back(v ? 1 : 0);
    else if constexpr (std::is_integral_v<T>)
      append_little_endian(bytes, v);
    else if constexpr (std::is_same_v<T, std::string>)
      bytes.assign(v.begin(), v.end());
    else if constexpr (std::is_same_v<T, std::wstring>)
      append_utf16(bytes, v);
    else if constexpr (std::is_same_v<T, StringList>) {
      // Each item is followed by a zero unit and the list by one more. The list {"a"} becomes 61
      // 00 00 00 00 00 and the empty list just 00 00, which multi_string reads back.
      for (const auto& item : v) {
        append_utf16(bytes, item);
        bytes.insert(bytes.end(), {0, 0});
      }
      bytes.insert(bytes.end(), {0, 0});
    } else if constexpr (std::is_same_v<T, Blob>)
      bytes = v;
    else
      unsupported();
    return bytes;
  });
}

bool equals(const Value& a, const Value& b) {
  // A variant that lost its value in a failed assignment counts as empty, just like one that holds
  // std::monostate.
  const auto empty = [](const Value& v) { return v.variant().valueless_by_exception() || v.index() == 0; };
  if (empty(a)) return empty(b);
  try {
    return std::visit(
        [&]<typename T>(const T& left) -> bool {
          // Needed so that the lambda compiles for every alternative; an empty first value has
          // already returned above.
          if constexpr (std::is_same_v<T, std::monostate>)
            return false;
          else if constexpr (std::is_same_v<T, bool>)
            return left == to_bool(b);
          else if constexpr (std::is_same_v<T, std::int32_t>)
            return left == to_int32(b);
          else if constexpr (std::is_same_v<T, std::int64_t>)
            return left == to_int64(b);
          else if constexpr (std::is_same_v<T, std::uint32_t>)
            return left == to_uint32(b);
          else if constexpr (std::is_same_v<T, std::uint64_t>)
            return left == to_uint64(b);
          else if constexpr (std::is_same_v<T, std::string>)
            return left == to_string(b);
          else if constexpr (std::is_same_v<T, std::wstring>)
            return left == to_wstring(b);
          else if constexpr (std::is_same_v<T, StringList>)
            return left == to_wstring_list(b);
          else
            return left == to_blob(b);
        },
        a.variant());
  } catch (const exceptions::error&) {
    // An empty second value also ends here, because each conversion refuses it. Exceptions of
    // other types pass through to the caller.
    return false;
  }
}

std::wstring base64_encode(const Blob& bytes) {
  static constexpr wchar_t kAlphabet[] = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::wstring text;
  // Four characters for each started group of three bytes: 4 bytes give 6 / 3 * 4 = 8.
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = static_cast<std::uint32_t>(bytes[i]) << 16;
    if (n > 1) group |= static_cast<std::uint32_t>(bytes[i + 1]) << 8;
    if (n > 2) group |= bytes[i + 2];
    // A group of n bytes yields n + 1 symbols, and "=" fills the rest. The single byte 1 gives the
    // group 0x010000, whose upper two six-bit parts are 0 and 16, so the text is "AQ==".
    for (std::size_t k = 0; k < 4; ++k) text += k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 0x3F] : L'=';
  }
  return text;
}

std::wstring without_line_breaks(std::wstring_view text) {
  std::wstring result(text);
  std::erase_if(result, [](wchar_t c) { return c == L'\r' || c == L'\n'; });
  return result;
}

std::wstring to_value_text(const Value& value) {
  // Checked before the visit, which would throw its own exception type for a valueless variant.
  if (value.variant().valueless_by_exception() || value.index() == 0)
    throw exceptions::error(kNotSupported, "ini_accessor cannot write std::monostate to registry");
  // A uint64 goes through int64, so 18446744073709551615 is written as "-1"; to_uint64 reads that
  // text back to the same number. Line breaks are removed after joining, which leaves the
  // separators and escapes intact. The kinds without a branch of their own, bool and the other
  // integers, use to_wstring.
  return std::visit(
      [&]<typename T>(const T& v) -> std::wstring {
        if constexpr (std::is_same_v<T, std::string>)
          throw exceptions::error(kNotSupported, "ini_accessor cannot write ANSI strings to registry");
        else if constexpr (std::is_same_v<T, std::uint64_t>)
          return std::to_wstring(static_cast<std::int64_t>(v));
        else if constexpr (std::is_same_v<T, std::wstring>)
          return without_line_breaks(v);
        else if constexpr (std::is_same_v<T, StringList>)
          return without_line_breaks(settings::JoinStringList(v));
        else if constexpr (std::is_same_v<T, Blob>)
          return L"BLOB:" + base64_encode(v);
        else if constexpr (std::is_same_v<T, std::monostate>)
          return {};
        else
          return to_wstring(Value(v));
      },
      value.variant());
}

Value from_value_text(std::wstring_view text) {
  constexpr std::wstring_view kBlobPrefix = L"BLOB:";
  // The prefix is matched with case. Stored numbers and lists come back as wide text too, since
  // the text does not record their kind; a caller that needs a number converts the result
  // afterwards.
  if (!text.starts_with(kBlobPrefix)) return Value(std::wstring(text));
  const std::wstring_view rest = text.substr(kBlobPrefix.size());
  return Value(settings_accessor::base64_decode(rest.data(), rest.size()));
}

}  // namespace qel::settings_lite
