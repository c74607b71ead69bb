/*
 * Splits, replaces and converts text: to and from hexadecimal, from base64, and from a GUID. The
 * wide and the narrow split are separate implementations: the wide one can also drop duplicates,
 * the narrow one looks delimiters up in a table. Both append to the caller's vector, and the
 * overloads that return a vector start them with an empty one. Malformed input is met in two ways:
 * a length that does not fit gives an empty result, while a bad hexadecimal digit throws.
 */
#include "root/strings.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include <algorithm>
#include <array>
#include <cwchar>
#include <stdexcept>

namespace qel::root {
namespace {

// The uniqueness check searches the whole vector, including what the caller had put there before.
// The first occurrence keeps its place; the linear search makes the cost grow with the square of
// the number of pieces.
template <typename Char>
void add_piece(std::vector<std::basic_string<Char>>& out, std::basic_string_view<Char> piece, bool keep_empty,
               bool unique) {
  if (piece.empty() && !keep_empty) return;
  if (unique && std::find(out.begin(), out.end(), piece) != out.end()) return;
  out.emplace_back(piece);
}

template <typename Char>
std::basic_string<Char>& replace_all_impl(std::basic_string<Char>& text, std::basic_string_view<Char> search,
                                          std::basic_string_view<Char> replacement) {
  // An empty search text would match at every position, and the loops below would not end.
  if (search.empty()) return text;
  // Only a longer replacement makes the text grow, so only then are the matches counted and the
  // final size reserved once. Replacing "a" by "aa" in "aaa" reserves 3 + 3 * 1 = 6.
  if (replacement.size() > search.size()) {
    std::size_t count = 0;
    for (auto pos = text.find(search); pos != text.npos; pos = text.find(search, pos + search.size())) ++count;
    if (count == 0) return text;
    text.reserve(text.size() + count * (replacement.size() - search.size()));
  }
  // The search resumes behind the inserted text, so a replacement that contains the search text is
  // not replaced again.
  for (auto pos = text.find(search); pos != text.npos; pos = text.find(search, pos + replacement.size()))
    text.replace(pos, search.size(), replacement);
  return text;
}

int hex_value(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  throw std::invalid_argument("invalid hex_char_value<wchar_t>");
}

}  // namespace

void split(std::wstring_view text, std::wstring_view delimiters, std::vector<std::wstring>& out, bool keep_empty,
           bool unique) {
  std::size_t start = 0;
  for (auto pos = text.find_first_of(delimiters); pos != text.npos; pos = text.find_first_of(delimiters, start)) {
    add_piece(out, text.substr(start, pos - start), keep_empty, unique);
    start = pos + 1;
  }
  // What follows the last delimiter is a piece too, so "a;" yields "a" and an empty piece, and a
  // text without delimiters yields itself.
  add_piece(out, text.substr(start), keep_empty, unique);
}

std::vector<std::wstring> split(std::wstring_view text, std::wstring_view delimiters, bool keep_empty, bool unique) {
  std::vector<std::wstring> out;
  split(text, delimiters, out, keep_empty, unique);
  return out;
}

std::wstring& replace_all(std::wstring& text, std::wstring_view search, std::wstring_view replacement) {
  return replace_all_impl(text, search, replacement);
}

std::string& replace_all(std::string& text, std::string_view search, std::string_view replacement) {
  return replace_all_impl(text, search, replacement);
}

std::string to_hex(const void* bytes, std::size_t count, std::string_view separator) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  // Returning here also keeps count - 1 below from wrapping around.
  if (count == 0) return out;
  out.reserve(count * 2 + (count - 1) * separator.size());
  const auto* data = static_cast<const std::uint8_t*>(bytes);
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 0xF]);
    if (i + 1 < count) out += separator;
  }
  return out;
}

std::vector<std::uint8_t> from_hex(std::wstring_view text, std::wstring_view separator) {
  std::vector<std::uint8_t> out;
  // Counting one more separator at the end makes the steps equal: "01:ab" has 5 + 1 = 6
  // characters, which is two steps of 3. Separator characters are skipped without being compared.
  const std::size_t step = 2 + separator.size();
  if (text.empty() || (text.size() + separator.size()) % step != 0) return out;
  const std::size_t count = (text.size() + separator.size()) / step;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    out.push_back(static_cast<std::uint8_t>(hex_value(text[i * step]) << 4 | hex_value(text[i * step + 1])));
  return out;
}

// The first two bytes of Data4 form the fourth group and the other six the last.
std::wstring guid_to_string(const qel::platform::GUID& g) {
  return fmt::format(L"{:08x}-{:04x}-{:04x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", g.Data1, g.Data2,
                     g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                     g.Data4[7]);
}

}  // namespace qel::root

namespace qel::root::detail {

void split_push_piece(std::vector<std::string>& out, std::string_view piece, bool keep_empty) {
  if (!piece.empty() || keep_empty) out.emplace_back(piece);
}

}  // namespace qel::root::detail

namespace qel::string {

void split_any_of(std::string_view text, std::string_view delimiters, std::vector<std::string>& out, bool keep_empty) {
  std::array<bool, 256> is_delimiter{};
  // The cast keeps bytes above 127 from becoming negative indexes where char is signed.
  for (char c : delimiters) is_delimiter[static_cast<unsigned char>(c)] = true;
  std::size_t start = 0;
  // i runs one past the last character, so the end of the text closes the final piece as a
  // delimiter would.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && !is_delimiter[static_cast<unsigned char>(text[i])]) continue;
    root::detail::split_push_piece(out, text.substr(start, i - start), keep_empty);
    start = i + 1;
  }
}

std::vector<std::string> split(std::string_view text, std::string_view delimiters, bool keep_empty) {
  std::vector<std::string> pieces;
  split_any_of(text, delimiters, pieces, keep_empty);
  return pieces;
}

}  // namespace qel::string

namespace qel::settings_accessor {
namespace {

std::uint8_t base64_value(wchar_t c) {
  static const auto table = [] {
    std::array<std::uint8_t, 124> t{};
    // 255 marks characters outside the alphabet, '=' among them. It is wider than six bits, so in
    // base64_decode it also sets bits of the neighbouring value.
    t.fill(255);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    return t;
  }();
  // The lower bound matters where wchar_t is signed.
  return (c >= 0 && c < 124) ? table[static_cast<std::size_t>(c)] : 255;
}

}  // namespace

std::vector<std::uint8_t> base64_decode(const wchar_t* text, std::size_t length) {
  std::vector<std::uint8_t> out;
  if (text == nullptr || length == 0 || length % 4 != 0) return out;
  out.reserve(length / 4 * 3);
  for (std::size_t i = 0; i < length; i += 4) {
    // Four values of six bits make three bytes: "TWFu" is 19, 22, 5, 46, which gives 0x4D616E, or
    // "Man".
    const std::uint32_t v = static_cast<std::uint32_t>(base64_value(text[i])) << 18 |
                            static_cast<std::uint32_t>(base64_value(text[i + 1])) << 12 |
                            static_cast<std::uint32_t>(base64_value(text[i + 2])) << 6 |
                            static_cast<std::uint32_t>(base64_value(text[i + 3]));
    // '=' shortens the output only in the last group; in an earlier one it counts as 255 and three
    // bytes are still written.
    const bool last = i + 4 == length;
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (!last || text[i + 2] != L'=') out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (!last || (text[i + 2] != L'=' && text[i + 3] != L'=')) out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

}  // namespace qel::settings_accessor
