/*
 * Converts between UTF-8, file-name bytes, UTF-16 and wide strings that hold one code point per
 * wchar_t. decode_utf8 and append_utf8 do the UTF-8 work for both text and paths. The text
 * functions put U+FFFD in place of malformed UTF-8, while path_to_wide and wide_to_path map each
 * undecodable byte to a code point of its own and back, so a file name keeps its bytes. The
 * UTF-16LE functions add a byte order to the UTF-16 pair.
 */
#include "platform/unicode.h"

namespace qel::platform::unicode {
namespace {

// The code points that stand for the bytes 0x80-0xFF of a file name that is not UTF-8.
constexpr char32_t escape_first = 0xDC80;
// These are low surrogates, which valid UTF-8 never decodes to, so an escape cannot be confused
// with a real character.
constexpr char32_t escape_last = 0xDCFF;

bool is_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

void append_utf8(std::string& out, char32_t c) {
  // A negative wchar_t arrives here as a huge unsigned value and is replaced too.
  if (c > 0x10FFFF || is_surrogate(c)) c = replacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // U+20AC becomes E2 82 AC: 4, 6 and 6 bits behind the length marks.
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The range allowed for the byte after `lead` (Unicode table 3-7); it excludes overlong forms,
// surrogates and values beyond U+10FFFF at the earliest byte that shows them.
struct second_byte_range {
  unsigned char low;
  unsigned char high;
};

second_byte_range second_range(unsigned char lead) {
  if (lead == 0xE0) return {0xA0, 0xBF};
  if (lead == 0xED) return {0x80, 0x9F};
  if (lead == 0xF0) return {0x90, 0xBF};
  if (lead == 0xF4) return {0x80, 0x8F};
  return {0x80, 0xBF};
}

int continuation_count(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 1;
  if (lead >= 0xE0 && lead <= 0xEF) return 2;
  if (lead >= 0xF0 && lead <= 0xF4) return 3;
  // Lone continuation bytes, C0 and C1 (which could only start overlong forms) and F5 and above
  // cannot start a sequence.
  return -1;
}

// Decodes one UTF-8 sequence at text[i] and advances i past it. A malformed sequence gives one
// U+FFFD for its maximal valid prefix (at least one byte), as the Unicode standard recommends
// (Python's "replace" error handler does the same).
char32_t decode_utf8(std::string_view text, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i++]);
  if (lead < 0x80) return lead;
  const int extra = continuation_count(lead);
  if (extra < 0) return replacement;
  // Keeps the payload bits of the lead byte: 5, 4 or 3 for one, two or three further bytes.
  char32_t c = lead & (0x3F >> extra);
  second_byte_range range = second_range(lead);
  for (int k = 0; k < extra; ++k) {
    if (i >= text.size()) return replacement;
    const auto byte = static_cast<unsigned char>(text[i]);
    // i has not moved past the offending byte, so it starts the next sequence: 61 E2 82 7A gives
    // a, one U+FFFD and z.
    if (byte < range.low || byte > range.high) return replacement;
    c = (c << 6) | (byte & 0x3F);
    range = {0x80, 0xBF};
    ++i;
  }
  return c;
}

}  // namespace

std::wstring utf8_to_wide(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) out.push_back(static_cast<wchar_t>(decode_utf8(text, i)));
  return out;
}

std::string wide_to_utf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t w : text) append_utf8(out, static_cast<char32_t>(w));
  return out;
}

std::wstring path_to_wide(std::string_view native) {
  constexpr std::string_view encoded_replacement = "\xEF\xBF\xBD";
  std::wstring out;
  out.reserve(native.size());
  for (std::size_t i = 0; i < native.size();) {
    const std::size_t start = i;
    const char32_t c = decode_utf8(native, i);
    // A name may hold a genuine U+FFFD; comparing the bytes read tells it from a decoding failure.
    if (c == replacement && native.substr(start, i - start) != encoded_replacement) {
      // Only the first byte of the malformed part is escaped; the rest is decoded anew.
      out.push_back(static_cast<wchar_t>(escape_first + static_cast<unsigned char>(native[start]) - 0x80));
      // E2 82 7A thus yields U+DCE2, U+DC82 and z, one escape per byte.
      i = start + 1;
    } else {
      out.push_back(static_cast<wchar_t>(c));
    }
  }
  return out;
}

std::string wide_to_path(std::wstring_view wide) {
  std::string out;
  out.reserve(wide.size());
  for (wchar_t w : wide) {
    const auto c = static_cast<char32_t>(w);
    // Must come before append_utf8, which would turn the escape into U+FFFD.
    if (c >= escape_first && c <= escape_last) out.push_back(static_cast<char>(c - escape_first + 0x80));
    else append_utf8(out, c);
  }
  return out;
}

std::u16string wide_to_utf16(std::wstring_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (wchar_t w : text) {
    auto c = static_cast<char32_t>(w);
    if (c > 0x10FFFF) c = replacement;
    if (c >= 0x10000) {
      // U+1F600 leaves 0xF600, whose upper ten bits give D83D and lower ten DE00. Lone surrogates
      // take the other branch unchanged.
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 | (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 | (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

std::wstring utf16_to_wide(std::u16string_view units) {
  std::wstring out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char32_t u = units[i];
    // Only a high surrogate directly followed by a low one is joined; an unpaired one is kept as
    // it is, also at the end.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      out.push_back(static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00)));
      ++i;
    } else {
      out.push_back(static_cast<wchar_t>(u));
    }
  }
  return out;
}

std::string wide_to_utf16le(std::wstring_view text) {
  const std::u16string units = wide_to_utf16(text);
  std::string out;
  out.reserve(units.size() * 2);
  for (char16_t u : units) {
    // Low byte first whatever the host's byte order: 0x20AC becomes AC 20.
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

std::wstring utf16le_to_wide(std::string_view bytes) {
  std::u16string units;
  units.reserve(bytes.size() / 2);
  // The bound drops an odd last byte. The unsigned casts keep bytes from 0x80 up from being
  // sign-extended into the other half.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    units.push_back(
        static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  return utf16_to_wide(units);
}

}  // namespace qel::platform::unicode
