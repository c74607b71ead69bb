/*
 * Checks the string helpers and sprintf, mostly through tables whose rows name the rule they pin
 * down. SCOPED_TRACE adds that name to a failure, since the rows of a table share the same EXPECT
 * lines. Outputs that the caller passes in often start with old contents, which tells appending
 * apart from replacing. The rows for malformed input fix the exact result, so a change in leniency
 * shows up here.
 */
#include "root/strings.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <vector>

namespace qel::root {
namespace {

using bytes = std::vector<std::uint8_t>;

// An empty text still counts as one empty piece, so keep_empty alone decides between {} and {""}.
// In the last row ";;" makes three empty pieces, of which unique keeps the first.
TEST(Strings, Split) {
  struct split_case {
    const char* name;
    std::wstring text;
    std::wstring delimiters;
    bool keep_empty;
    bool unique;
    std::vector<std::wstring> expected;
  };
  const std::vector<split_case> cases = {
      {"empty pieces dropped", L"a;;b;", L";", false, false, {L"a", L"b"}},
      {"empty pieces kept", L"a;;b;", L";", true, false, {L"a", L"", L"b", L""}},
      {"unique", L"a;b;a", L";", false, true, {L"a", L"b"}},
      {"unique is case-sensitive", L"a;A;a", L";", false, true, {L"a", L"A"}},
      {"any of several delimiters", L"x,y z", L", ", false, false, {L"x", L"y", L"z"}},
      {"no delimiter", L"whole", L";", false, false, {L"whole"}},
      {"empty text", L"", L";", false, false, {}},
      {"empty text kept", L"", L";", true, false, {L""}},
      {"no delimiters given", L"a;b", L"", false, false, {L"a;b"}},
      {"unique and empty kept once", L";;", L";", true, true, {L""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split(c.text, c.delimiters, c.keep_empty, c.unique), c.expected);
  }
}

TEST(Strings, SplitAppendsToTheGivenVector) {
  std::vector<std::wstring> out{L"b"};
  // The "b" already in the vector counts as a duplicate, so the "b" of the text is dropped and the
  // old element stays in front.
  split(L"a;b;c", L";", out, false, true);
  EXPECT_EQ(out, (std::vector<std::wstring>{L"b", L"a", L"c"}));
}

TEST(Strings, SplitAnyOfNarrow) {
  struct split_case {
    const char* name;
    std::string text;
    std::string delimiters;
    bool keep_empty;
    std::vector<std::string> expected;
  };
  const std::vector<split_case> cases = {
      {"empty pieces dropped", "a;;b;", ";", false, {"a", "b"}},
      {"empty pieces kept", "a;;b;", ";", true, {"a", "", "b", ""}},
      {"bytes above 127 as delimiters", "x\xFFy", "\xFF", false, {"x", "y"}},
      {"several delimiters", "k=v&w", "=&", false, {"k", "v", "w"}},
      {"empty text kept", "", ",", true, {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The old element must survive, because split_any_of appends and does not clear.
    std::vector<std::string> out{"previous"};
    qel::string::split_any_of(c.text, c.delimiters, out, c.keep_empty);
    std::vector<std::string> expected{"previous"};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(out, expected);
  }
}

// "aaa" with "a" replaced by "aa" would never finish if inserted text were searched again. The
// rows cover longer and shorter replacements because only the longer ones pass through the
// counting and reserving step.
TEST(Strings, ReplaceAll) {
  struct replace_case {
    const char* name;
    std::string text;
    std::string search;
    std::string replacement;
    std::string expected;
  };
  const std::vector<replace_case> cases = {
      {"longer replacement is not searched again", "aaa", "a", "aa", "aaaaaa"},
      {"empty search changes nothing", "abc", "", "x", "abc"},
      {"removal", "abcabc", "bc", "", "aa"},
      {"non-overlapping left to right", "aaaa", "aa", "b", "bb"},
      {"replacement contains the search", "xyx", "x", "xx", "xxyxx"},
      {"no occurrence", "abc", "d", "dd", "abc"},
      {"whole text", "abc", "abc", "z", "z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string narrow = c.text;
    // Comparing addresses shows that the text is changed in place and that the caller's own string
    // is returned, not a copy.
    EXPECT_EQ(&replace_all(narrow, c.search, c.replacement), &narrow);
    EXPECT_EQ(narrow, c.expected);
    // Widening character by character is enough because the rows hold only ASCII. The wide
    // overload must then agree with the narrow one.
    std::wstring wide(c.text.begin(), c.text.end());
    replace_all(wide, std::wstring(c.search.begin(), c.search.end()),
                std::wstring(c.replacement.begin(), c.replacement.end()));
    EXPECT_EQ(wide, std::wstring(c.expected.begin(), c.expected.end()));
  }
}

TEST(Strings, ToHex) {
  struct hex_case {
    const char* name;
    bytes data;
    std::string separator;
    std::string expected;
  };
  const std::vector<hex_case> cases = {
      {"colon", {0x01, 0xAB}, ":", "01:ab"},
      {"no separator", {0x01, 0xAB}, "", "01ab"},
      {"long separator", {0x00, 0xFF, 0x10}, " - ", "00 - ff - 10"},
      {"one byte has no separator", {0x7F}, ":", "7f"},
      {"empty", {}, ":", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For the empty row data() may be null, which is fine because to_hex returns before it reads
    // the bytes.
    EXPECT_EQ(to_hex(c.data.data(), c.data.size(), c.separator), c.expected);
  }
}

// A wrong length and a wrong digit fail differently. "01:a" has 4 + 1 = 5 characters, not a
// multiple of 3, and gives an empty vector; "00:-1" has a fitting length, so it gets as far as the
// '-' and throws.
TEST(Strings, FromHex) {
  struct hex_case {
    const char* name;
    std::wstring text;
    std::wstring separator;
    bytes expected;
    bool throws;
  };
  const std::vector<hex_case> cases = {
      {"colon", L"01:ab", L":", {0x01, 0xAB}, false},
      {"upper case", L"01AB", L"", {0x01, 0xAB}, false},
      {"length that does not fit", L"01:a", L":", {}, false},
      {"odd length without separator", L"abc", L"", {}, false},
      {"empty", L"", L":", {}, false},
      {"separator characters not examined", L"01xab", L":", {0x01, 0xAB}, false},
      {"two-character separator", L"0a, ff", L", ", {0x0A, 0xFF}, false},
      {"not a digit", L"0g", L"", {}, true},
      {"not a digit after a separator", L"00:-1", L":", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.throws) {
      EXPECT_EQ(from_hex(c.text, c.separator), c.expected);
      continue;
    }
    // Written out instead of using EXPECT_THROW, because the message is checked as well as the
    // type.
    try {
      from_hex(c.text, c.separator);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "invalid hex_char_value<wchar_t>");
    }
  }
}

// In "TQ==TWFu" the first group is not the last, so its '=' count as 255: the bits 0x4D0000,
// 0x3FC0 and 0xFF combine to 0x4D3FFF, giving the bytes 4D 3F FF. In "A*==" the 255 of '*' is
// shifted by 12 to 0xFF000, whose top byte is 0x0F.
TEST(Strings, Base64Decode) {
  struct base64_case {
    const char* name;
    std::wstring text;
    bytes expected;
  };
  const std::vector<base64_case> cases = {
      {"full group", L"TWFu", {'M', 'a', 'n'}},
      {"two '=' give one byte", L"TQ==", {'M'}},
      {"one '=' gives two bytes", L"TWE=", {'M', 'a'}},
      {"several groups", L"TWFuTWE=", {'M', 'a', 'n', 'M', 'a'}},
      {"all values", L"+/+/", {0xFB, 0xFF, 0xBF}},
      {"six characters give nothing", L"TWFuTW", {}},
      {"empty", L"", {}},
      {"padding inside is not special", L"TQ==TWFu", {0x4D, 0x3F, 0xFF, 'M', 'a', 'n'}},
      {"characters outside the alphabet count as 255", L"A*==", {0x0F}},
      {"characters from 124 upwards count as 255", L"A|==", {0x0F}},
      {"wide characters count as 255", L"A\u0100==", {0x0F}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The length is passed explicitly, so the decoder does not depend on a terminator.
    EXPECT_EQ(qel::settings_accessor::base64_decode(c.text.data(), c.text.size()), c.expected);
  }
}

// The expected texts follow the Windows sizes, not those of the C library underneath. The short
// forms show the cut: 70000 - 65536 = 4464 for %hd and %hu, and 257 - 256 = 1 for %hhu.
TEST(Strings, Sprintf) {
  struct sprintf_case {
    const char* name;
    // Variable arguments cannot be stored in a table, so each row wraps its whole call in a lambda
    // that receives the output string.
    std::function<void(std::wstring&)> format;
    std::wstring expected;
  };
  // Static storage lets the lambdas below use both arrays without capturing them. They hold the
  // same second letter, once as a wide character and once as two UTF-8 bytes, so both routes must
  // print it alike.
  static const wchar_t wide_text[] = L"w\u00fc";
  static const char narrow_text[] = "n\xC3\xBC";
  const std::vector<sprintf_case> cases = {
      {"integers", [](auto& o) { sprintf(o, L"%d %i %u %x %X %o", -1, 2, 3u, 255u, 255u, 8u); }, L"-1 2 3 ff FF 10"},
      {"flags width precision", [](auto& o) { sprintf(o, L"[%-4d|%04d|%+d|%.3d|%*d]", 7, 7, 7, 7, 3, 7); },
       L"[7   |0007|+7|007|  7]"},
      {"long is 32-bit", [](auto& o) { sprintf(o, L"%lu %ld", 0xFFFFFFFFu, -2); }, L"4294967295 -2"},
      {"64-bit forms", [](auto& o) { sprintf(o, L"%I64u %lld %I64x", ULLONG_MAX, LLONG_MIN, 0x1234567890ULL); },
       L"18446744073709551615 -9223372036854775808 1234567890"},
      {"pointer-sized forms", [](auto& o) { sprintf(o, L"%Iu %zu", std::size_t{1} << 40, std::size_t{5}); },
       L"1099511627776 5"},
      {"short forms", [](auto& o) { sprintf(o, L"%hd %hu %hhu", 70000, 70000u, 257u); }, L"4464 4464 1"},
      {"%s is wide", [](auto& o) { sprintf(o, L"[%s|%5s|%-4s|%.1s]", wide_text, wide_text, L"a", wide_text); },
       L"[w\u00fc|   w\u00fc|a   |w]"},
      {"%S and %hs are narrow UTF-8",
       [](auto& o) { sprintf(o, L"[%S|%hs|%ls|%ws]", narrow_text, narrow_text, wide_text, wide_text); },
       L"[n\u00fc|n\u00fc|w\u00fc|w\u00fc]"},
      {"narrow precision counts bytes", [](auto& o) { sprintf(o, L"[%.2hs]", "abc"); }, L"[ab]"},
      {"null strings",
       [](auto& o) { sprintf(o, L"%s %hs", static_cast<const wchar_t*>(nullptr), static_cast<const char*>(nullptr)); },
       L"(null) (null)"},
      {"characters", [](auto& o) { sprintf(o, L"%c%C%hc%lc|%3c", L'\u00fc', 'a', 'b', L'c', L'd'); }, L"\u00fcabc|  d"},
      {"floating point", [](auto& o) { sprintf(o, L"%.2f %e %g %5.1f", 3.14159, 1.5, 0.25, 2.0); },
       L"3.14 1.500000e+00 0.25   2.0"},
      {"pointer as 16 upper-case digits", [](auto& o) { sprintf(o, L"%p", reinterpret_cast<void*>(0xABCDEF)); },
       L"0000000000ABCDEF"},
      {"percent sign", [](auto& o) { sprintf(o, L"100%%"); }, L"100%"},
      {"negative star width aligns left", [](auto& o) { sprintf(o, L"[%*d]", -3, 1); }, L"[1  ]"},
      {"empty result", [](auto& o) { sprintf(o, L""); }, L""},
      {"%n is refused",
       [](auto& o) {
         // %n is refused before its argument is fetched, so n is not written. The "ab" already
         // converted is discarded too.
         int n = 0;
         sprintf(o, L"ab%n", &n);
       },
       L""},
      {"unknown conversion", [](auto& o) { sprintf(o, L"%k", 1); }, L""},
      {"cut-off conversion", [](auto& o) { sprintf(o, L"abc%"); }, L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The old contents must be gone in every row, including those that fail, because the output is
    // replaced and not appended to.
    std::wstring out = L"previous";
    c.format(out);
    EXPECT_EQ(out, c.expected);
  }
}

// Hostile format strings: sizes beyond the field limit saturate instead of overflowing int or
// asking for gigabytes of padding.
TEST(Strings, SprintfSaturatesWidthsAndPrecisions) {
  // Repeats the field limit of the sprintf code, so the two must change together.
  constexpr std::size_t kLargest = 1 << 20;
  const std::pair<const char*, std::function<void(std::wstring&)>> cases[] = {
      {"width beyond int", [](auto& o) { sprintf(o, L"%99999999999d", 5); }},
      {"precision beyond int", [](auto& o) { sprintf(o, L"%.99999999999d", 5); }},
      {"star width INT_MIN", [](auto& o) { sprintf(o, L"%*d", INT_MIN, 5); }},
      {"star width INT_MAX", [](auto& o) { sprintf(o, L"%*d", INT_MAX, 5); }},
      {"star precision INT_MAX", [](auto& o) { sprintf(o, L"%.*d", INT_MAX, 5); }},
  };
  for (const auto& [name, format] : cases) {
    SCOPED_TRACE(name);
    std::wstring out;
    format(out);
    // The single digit is padded to exactly the limit, with spaces for a width and with zeros for
    // a precision. The size of INT_MIN is limited before its sign is turned, since negating it
    // directly would overflow.
    EXPECT_EQ(out.size(), kLargest);
    // The first character that is not padding must be the 5. This holds for either alignment: at
    // position 0 when aligned left, at the very end otherwise.
    EXPECT_EQ(out.find(L'5'), out.find_first_not_of(L" 0-"));
  }
  std::wstring out;
  // The size check above cannot tell left from right alignment, so the start of the text is looked
  // at here.
  sprintf(out, L"[%*d]", INT_MIN, 5);
  EXPECT_EQ(out.substr(0, 3), L"[5 ") << "a negative star width still aligns left";
}

// The first three fields are printed as numbers, the last eight as single bytes in order, so the
// middle row would reveal swapped bytes or a misplaced hyphen. The zero row shows that leading
// zeros are kept.
TEST(Strings, GuidToString) {
  struct guid_case {
    const char* name;
    qel::platform::GUID guid;
    std::wstring expected;
  };
  const std::vector<guid_case> cases = {
      {"all zero", {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}}, L"00000000-0000-0000-0000-000000000000"},
      {"fields in order, lower case",
       {0x6B29FC40, 0xCA47, 0x1067, {0xB3, 0x1D, 0x00, 0xDD, 0x01, 0x06, 0x62, 0xDA}},
       L"6b29fc40-ca47-1067-b31d-00dd010662da"},
      {"all ones",
       {0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
       L"ffffffff-ffff-ffff-ffff-ffffffffffff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring text = guid_to_string(c.guid);
    EXPECT_EQ(text, c.expected);
    // 32 digits and 4 hyphens, with no braces around them.
    EXPECT_EQ(text.size(), 36u);
  }
}

}  // namespace
}  // namespace qel::root
