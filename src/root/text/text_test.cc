/*
 * Checks the text conversions with tables of cases. A table row names the input, its length and
 * code page, and either the expected text or the expected failure; run_conversions walks the rows
 * and hands the failing ones to expect_outcome, which picks the exception type to catch. The same
 * table for to_narrow runs twice, through both of its pointer overloads. The UTF-16LE test uses
 * its own table, since it converts each row in both directions.
 */
#include "root/text.h"

#include <gtest/gtest.h>

#include <gsl/narrow>
#include <optional>
#include <stdexcept>
#include <vector>

namespace qel::root {
namespace {

// Which exception a conversion must throw, with its text ("" for gsl's, which has none of ours).
enum class failure { none, invalid_argument, runtime_error, narrowing };

// EXPECT_THROW checks just the type, so this helper catches the exception itself to compare its
// text too. Exception has to be named by the caller; Fn is deduced. An exception of another type
// passes through and fails the running test.
template <typename Exception, typename Fn>
void expect_throw_with_text(Fn&& convert, const char* message) {
  try {
    convert();
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), message);
  }
}

template <typename Fn>
void expect_outcome(Fn&& convert, failure expected, const char* message) {
  switch (expected) {
    case failure::none:
      EXPECT_NO_THROW(convert());
      break;
    case failure::invalid_argument:
      expect_throw_with_text<std::invalid_argument>(convert, message);
      break;
    case failure::runtime_error:
      expect_throw_with_text<std::runtime_error>(convert, message);
      break;
    case failure::narrowing:
      // The message of the row is ignored here; the type alone decides.
      EXPECT_THROW(convert(), gsl::narrowing_error);
      break;
  }
}

// One conversion: input, length and code page, and the text or the failure expected.
template <typename In, typename Out>
struct conversion_case {
  const char* name;
  const In* text;
  std::size_t length;
  unsigned code_page;
  // Compared only when `fails` is none; failing rows leave it empty.
  Out expected;
  failure fails;
  const char* message;
};

template <typename In, typename Out, typename Convert>
void run_conversions(const std::vector<conversion_case<In, Out>>& cases, Convert convert) {
  for (const auto& c : cases) {
    // Adds the row's name to each failure reported inside this turn of the loop, as the assertions
    // below are shared by every row.
    SCOPED_TRACE(c.name);
    if (c.fails == failure::none) {
      EXPECT_EQ(convert(c.text, c.length, c.code_page), c.expected);
    } else {
      expect_outcome([&] { return convert(c.text, c.length, c.code_page); }, c.fails, c.message);
    }
  }
}

TEST(Text, ToWide) {
  // 65001 is CP_UTF8 and 0 is CP_ACP. Malformed input is replaced, not refused: the cut-off E2 82
  // gives one U+FFFD, but ED A0 80 gives three, since A0 may not follow ED and each byte then
  // stands alone. In the last row the length is a lie about "x", which is harmless because
  // narrowing throws before the text is read.
  const std::vector<conversion_case<char, std::wstring>> cases = {
      {"empty, NUL-terminated", "", nul_terminated, 65001, L"", failure::none, ""},
      {"null, NUL-terminated", nullptr, nul_terminated, 65001, L"", failure::none, ""},
      {"null with length 0", nullptr, 0, 65001, L"", failure::none, ""},
      {"null with length 3", nullptr, 3, 65001, L"", failure::invalid_argument, "to_wide<char> invalid arguments"},
      {"length shorter than the text", "abc", 2, 65001, L"ab", failure::none, ""},
      {"embedded NUL kept", "a\0b", 3, 65001, std::wstring(L"a\0b", 3), failure::none, ""},
      {"two-unit sequence", "h\xC3\xA9", nul_terminated, 65001, L"h\u00e9", failure::none, ""},
      {"four-unit sequence", "\xF0\x9F\x98\x80", nul_terminated, 65001, L"\U0001F600", failure::none, ""},
      {"ANSI code page is UTF-8", "\xC3\xBC", nul_terminated, 0, L"\u00fc", failure::none, ""},
      {"cut-off sequence", "a\xE2\x82", nul_terminated, 65001, L"a\uFFFD", failure::none, ""},
      {"lone continuation bytes", "\x80\xBF", nul_terminated, 65001, L"\uFFFD\uFFFD", failure::none, ""},
      {"encoded surrogate", "\xED\xA0\x80", nul_terminated, 65001, L"\uFFFD\uFFFD\uFFFD", failure::none, ""},
      {"overlong slash", "\xC0\xAF", nul_terminated, 65001, L"\uFFFD\uFFFD", failure::none, ""},
      {"unsupported code page", "x", nul_terminated, 1252, L"", failure::runtime_error,
       "to_wide<char>::MultiByteToWideChar"},
      {"length beyond 31 bits", "x", std::size_t{1} << 31, 65001, L"", failure::narrowing, ""},
  };
  // The lambda selects the overload with three parameters, as an overloaded name cannot be passed
  // as a template argument for Convert.
  run_conversions(
      cases, [](const char* text, std::size_t length, unsigned code_page) { return to_wide(text, length, code_page); });
  // The literal is split before "e" because a hex escape takes every hex digit that follows:
  // "\x9Fe" would be read as one escape.
  EXPECT_EQ(to_wide(std::string("Gr\xC3\xBC\xC3\x9F"
                                "e")),
            L"Gr\u00fc\u00dfe");
}

TEST(Text, ToNarrow) {
  static const wchar_t lone_high[] = {0xD83D, L'x', 0};
  static const wchar_t lone_low[] = {0xDE00, 0};
  // This value needs a wchar_t wider than 16 bits; in a narrower one the braces would reject it at
  // compile time.
  static const wchar_t beyond[] = {0x110000, 0};
  // EF BF BD is U+FFFD in UTF-8. A lone surrogate costs one replacement and nothing around it: the
  // "x" after the lone high one survives.
  const std::vector<conversion_case<wchar_t, std::string>> cases = {
      {"empty", L"", nul_terminated, 65001, "", failure::none, ""},
      {"null, NUL-terminated", nullptr, nul_terminated, 65001, "", failure::none, ""},
      {"null with length 3", nullptr, 3, 65001, "", failure::invalid_argument, "to_narrow<wchar_t> invalid arguments"},
      {"ASCII", L"abc", nul_terminated, 65001, "abc", failure::none, ""},
      {"length shorter than the text", L"abc", 1, 65001, "a", failure::none, ""},
      {"three units", L"\u20ac", nul_terminated, 65001, "\xE2\x82\xAC", failure::none, ""},
      {"beyond the BMP", L"\U0001F600", nul_terminated, 65001, "\xF0\x9F\x98\x80", failure::none, ""},
      {"lone high surrogate", lone_high, nul_terminated, 65001, "\xEF\xBF\xBDx", failure::none, ""},
      {"lone low surrogate", lone_low, nul_terminated, 65001, "\xEF\xBF\xBD", failure::none, ""},
      {"beyond U+10FFFF", beyond, nul_terminated, 65001, "\xEF\xBF\xBD", failure::none, ""},
      {"other code page", L"x", nul_terminated, 1252, "", failure::invalid_argument,
       "to_narrow<wchar_t> invalid arguments"},
      {"length beyond 31 bits", L"x", std::size_t{1} << 31, 65001, "", failure::narrowing, ""},
  };
  run_conversions(cases, [](const wchar_t* text, std::size_t length, unsigned code_page) {
    return to_narrow(text, length, code_page);
  });
  // The form without a code page is the UTF-8 one.
  run_conversions(cases, [](const wchar_t* text, std::size_t length, unsigned code_page) {
    // The row with code page 1252 still goes to the longer overload, the only one that can be
    // given a wrong page.
    return code_page == 65001 ? to_narrow(text, length) : to_narrow(text, length, code_page);
  });
  // The view carries its length, so the NUL in the middle is converted like any other character
  // instead of ending the text.
  EXPECT_EQ(to_narrow(std::wstring_view(L"a\0b", 3)), std::string("a\0b", 3));
}

TEST(Text, Utf16LittleEndianBytes) {
  struct utf16_case {
    const char* name;
    std::wstring wide;
    std::string bytes;
  };
  // The low byte comes first: U+20AC becomes AC 20. U+1F600 is split into D83D and DE00, giving 3D
  // D8 00 DE. Byte strings that contain a zero are built with an explicit length, since they would
  // otherwise end at it.
  const std::vector<utf16_case> cases = {
      {"empty", L"", ""},
      {"ASCII", L"Ab", std::string("A\0b\0", 4)},
      {"Latin-1", L"\u00e9", std::string("\xE9\0", 2)},
      {"BMP above 0xFF", L"\u20ac", "\xAC\x20"},
      {"surrogate pair", L"\U0001F600", std::string("\x3D\xD8\x00\xDE", 4)},
      {"last code point", L"\U0010FFFF", "\xFF\xDB\xFF\xDF"},
      {"lone high surrogate kept", std::wstring(1, wchar_t(0xD83D)), "\x3D\xD8"},
      {"reversed pair kept as two units", std::wstring{wchar_t(0xDE00), wchar_t(0xD83D)},
       std::string("\x00\xDE\x3D\xD8", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both directions are checked on every row, so unpaired surrogates must survive the round trip
    // here, unlike in the UTF-8 conversion, which replaces them.
    EXPECT_EQ(to_utf16le(c.wide), c.bytes);
    EXPECT_EQ(from_utf16le(c.bytes), c.wide);
  }
  EXPECT_EQ(from_utf16le(std::string("A\0B", 3)), L"A");  // an odd trailing byte is ignored
}

}  // namespace
}  // namespace qel::root
