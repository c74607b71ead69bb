/*
 * Checks the conversions of unicode.h and the two string API calls, MultiByteToWideChar and
 * WideCharToMultiByte. Python serves as the independent reference: python_decode and the UTF-16
 * test hand it the same bytes and compare its output, while API contracts and boundary values are
 * tables written by hand. Path tests go both ways, since a file name must come back with its bytes
 * unchanged, and one of them uses a real file.
 */
#include "platform/unicode.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/errhandlingapi.h"
#include "platform/fileapi.h"
#include "platform/handleapi.h"
#include "platform/stringapiset.h"
#include "sandbox.h"

namespace qel::platform {
namespace {

// Makes unprintable bytes readable in messages and gives Python input free of quoting trouble. The
// unsigned char loop variable keeps b >> 4 within 0 to 15.
std::string hex_of(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
  }
  return out;
}

// Python's decoder with the given error handler, one hexadecimal code point per line.
std::vector<std::wstring> python_decode(const std::vector<std::string>& inputs, const char* handler = "replace") {
  std::ostringstream script;
  script << "import sys\n";
  // Each input prints one line, also when it decodes to nothing, so line i answers input i.
  for (const auto& input : inputs)
    script << "print(' '.join('%x' % ord(c) for c in bytes.fromhex('" << hex_of(input)
           << "').decode('utf-8', '" << handler << "')))\n";
  const std::string path = test::write_file(test::sandbox_path("decode.py"), script.str());
  int status = -1;
  std::istringstream lines(test::run_command("python3 '" + path + "'", &status));
  // Does not stop the test; callers compare the sizes before they index the result.
  EXPECT_EQ(status, 0);
  std::vector<std::wstring> decoded;
  for (std::string line; std::getline(lines, line);) {
    std::wstring text;
    std::istringstream points(line);
    // Code points up to 0x10FFFF and lone surrogates go into one wchar_t each, as in the code
    // under test.
    for (unsigned long point; points >> std::hex >> point;) text.push_back(static_cast<wchar_t>(point));
    decoded.push_back(text);
  }
  return decoded;
}

TEST(Unicode, Utf8DecodingReplacesLikePython) {
  // The malformed inputs fail at different places: at the lead byte, at a later byte or at the end
  // of the text. The number of U+FFFD matters as much as their place: E2 82 28 gives one and then
  // '(', while F0 80 80 80 gives four.
  const std::vector<std::string> inputs = {
      "plain ASCII",
      "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",  // 2, 3 and 4 units
      "\xF4\x8F\xBF\xBF",                      // U+10FFFF
      "\x80",                                  // lone continuation
      "\xC3",                                  // cut off at the end
      "a\xE2\x82z",                            // cut off before an ASCII byte
      "\xF0\x9F\x98",                          // three of four units
      "\xC0\xAF",                              // overlong '/'
      "\xE0\x80\xAF",                          // overlong, three units
      "\xF0\x80\x80\x80",                      // overlong, four units
      "\xED\xA0\x80",                          // encoded high surrogate
      "\xED\xBF\xBF",                          // encoded low surrogate
      "\xF4\x90\x80\x80",                      // beyond U+10FFFF
      "\xF5\x80\x80\x80",                      // invalid lead byte
      "\xFE\xFF",                              // never valid
      "\xE2\x28\xA1",                          // bad second unit
      "\xE2\x82\x28",                          // bad third unit
      "\xC2\xC3\xA9",                          // lead byte followed by a lead byte
  };
  const auto expected = python_decode(inputs);
  // Fatal, because the loop indexes expected by input.
  ASSERT_EQ(expected.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(hex_of(inputs[i]));
    EXPECT_EQ(unicode::utf8_to_wide(inputs[i]), expected[i]);
  }
}

// File names escape each byte of a malformed sequence as Python's "surrogateescape" does, and
// encode back to the very same bytes.
TEST(Unicode, PathsRoundTripEveryByte) {
  std::vector<std::string> inputs = {
      "plain/ascii.log",
      "caf\xE9.log",                           // Latin-1
      "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",  // valid UTF-8 stays as it is
      "\xEF\xBF\xBD",                          // a real U+FFFD is no escape
      "a\xE2\x82z",
      "\xF0\x9F\x98",
      "\xC0\xAF",
      "\xED\xA0\x80",
      "\xF4\x90\x80\x80",
      "\xFE\xFF\x80",
      "\xC2\xC3\xA9",
  };
  std::string every_byte;
  // Starts at 1 because a NUL cannot occur in a file name. In ascending order no lead byte is
  // followed by a continuation byte, so all bytes from 0x80 to 0xFF become escapes.
  for (int b = 1; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
  inputs.push_back(every_byte);
  const auto expected = python_decode(inputs, "surrogateescape");
  ASSERT_EQ(expected.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(hex_of(inputs[i]));
    const std::wstring wide = unicode::path_to_wide(inputs[i]);
    EXPECT_EQ(wide, expected[i]);
    // Compared as hex so that a failure prints readable bytes.
    EXPECT_EQ(hex_of(unicode::wide_to_path(wide)), hex_of(inputs[i]));
  }
  // Written out by hand: the byte 0xE9 is U+DCE9.
  EXPECT_EQ(unicode::path_to_wide("caf\xE9"), std::wstring(L"caf") + wchar_t(0xDCE9));
  // The two ends of the escape range.
  EXPECT_EQ(unicode::wide_to_path(std::wstring{wchar_t(0xDC80), wchar_t(0xDCFF)}), "\x80\xFF");
  // Surrogates outside the escapes have no byte form.
  EXPECT_EQ(unicode::wide_to_path(std::wstring{wchar_t(0xDC7F), wchar_t(0xDD00), wchar_t(0xD800)}),
            "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

// A file whose name is not UTF-8 can be listed, opened and read by the name the listing gives.
TEST(Unicode, NonUtf8FileNamesCanBeListedAndOpened) {
  const std::string folder = test::sandbox_path("names");
  // The byte E9 is a whole character in Latin-1 but the start of a three-byte sequence in UTF-8,
  // which the dot after it breaks off.
  test::write_file(folder + "/caf\xE9.log", "latin-1 name");
  WIN32_FIND_DATAW found{};
  const std::wstring pattern = unicode::path_to_wide(folder) + L"/*.log";
  HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoStandard, &found, FindExSearchNameMatch, nullptr, 0);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  FindClose(search);
  // The listing must give the escaped name, and opening that name below must lead back to the byte
  // E9 on disk.
  EXPECT_EQ(std::wstring(found.cFileName), std::wstring(L"caf") + wchar_t(0xDCE9) + L".log");
  const std::wstring path = unicode::path_to_wide(folder) + L"/" + found.cFileName;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
  char buffer[32] = {};
  DWORD got = 0;
  EXPECT_TRUE(ReadFile(file, buffer, sizeof buffer, &got, nullptr));
  CloseHandle(file);
  // Built from got, the number of bytes read, so a short read shows up as a difference.
  EXPECT_EQ(std::string(buffer, got), "latin-1 name");
}

TEST(Unicode, Utf8Encoding) {
  struct encode_case {
    const char* name;
    std::wstring wide;
    std::string utf8;
  };
  // The boundary row holds the code points on either side of each change in length, from one byte
  // to four, and the highest one. The values in the last three rows have no UTF-8 form and become
  // EF BF BD.
  const std::vector<encode_case> cases = {
      {"ASCII", L"abc", "abc"},
      {"unit boundaries",
       std::wstring{wchar_t(0x7F), wchar_t(0x80), wchar_t(0x7FF), wchar_t(0x800), wchar_t(0xFFFF), wchar_t(0x10000),
                    wchar_t(0x10FFFF)},
       "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      {"lone surrogate", std::wstring(1, wchar_t(0xDC00)), "\xEF\xBF\xBD"},
      {"beyond U+10FFFF", std::wstring(1, wchar_t(0x110000)), "\xEF\xBF\xBD"},
      {"negative wchar_t", std::wstring(1, wchar_t(-1)), "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unicode::wide_to_utf8(c.wide), c.utf8);
  }
}

TEST(Unicode, Utf16MatchesPython) {
  // Holds characters of one to four UTF-8 bytes, two of which, U+1F600 and U+10FFFF, need
  // surrogate pairs.
  const std::wstring text = L"A\u00e9\u20ac\U0001F600\U0010FFFF z";
  const std::string path = test::write_file(test::sandbox_path("utf8.txt"), unicode::wide_to_utf8(text));
  int status = -1;
  const std::string python = test::run_command(
      "python3 -c \"import sys; print(open(sys.argv[1], encoding='utf-8').read().encode('utf-16-le').hex())\" '" +
          path + "'",
      &status);
  EXPECT_EQ(status, 0);
  // Python's print adds the newline.
  EXPECT_EQ(hex_of(unicode::wide_to_utf16le(text)) + "\n", python);
  EXPECT_EQ(unicode::utf16le_to_wide(unicode::wide_to_utf16le(text)), text);
  EXPECT_EQ(unicode::wide_to_utf16(L"\U0001F600"), std::u16string({0xD83D, 0xDE00}));
  // A high surrogate without its partner passes through instead of being replaced.
  EXPECT_EQ(unicode::utf16_to_wide(std::u16string({0xD83D, u'x'})), std::wstring({wchar_t(0xD83D), L'x'}));
}

TEST(StringApiSet, MultiByteToWideCharContract) {
  struct call_case {
    const char* name;
    UINT code_page;
    DWORD flags;
    const char* text;
    int count;
    int capacity;  // 0: size query
    int result;
    DWORD error;  // checked when result is 0
  };
  // "h\xC3\xA9" has 3 bytes and 2 characters, so counting the terminator with -1 gives 3. A count
  // of 0 is an error, not an empty result.
  const std::vector<call_case> cases = {
      {"size query", CP_UTF8, 0, "h\xC3\xA9", 3, 0, 2, 0},
      {"-1 counts the terminator", CP_UTF8, 0, "h\xC3\xA9", -1, 0, 3, 0},
      {"ANSI code page", CP_ACP, 0, "abc", 3, 0, 3, 0},
      {"fill", CP_UTF8, 0, "h\xC3\xA9", 3, 8, 2, 0},
      {"buffer too small", CP_UTF8, 0, "abc", 3, 2, 0, ERROR_INSUFFICIENT_BUFFER},
      {"count zero", CP_UTF8, 0, "abc", 0, 0, 0, ERROR_INVALID_PARAMETER},
      {"null text", CP_UTF8, 0, nullptr, 3, 0, 0, ERROR_INVALID_PARAMETER},
      {"other code page", 1252, 0, "abc", 3, 0, 0, ERROR_INVALID_PARAMETER},
      {"flags", CP_UTF8, 8, "abc", 3, 0, 0, ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared so that an error left by the row before cannot satisfy the check.
    SetLastError(0);
    // Capacity 0 makes an empty string, whose data() is not null, so the call passes nullptr
    // instead.
    std::wstring buffer(static_cast<std::size_t>(c.capacity), L'#');
    const int result =
        MultiByteToWideChar(c.code_page, c.flags, c.text, c.count, c.capacity ? buffer.data() : nullptr, c.capacity);
    EXPECT_EQ(result, c.result);
    if (result == 0) {
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
  wchar_t out[4] = {L'#', L'#', L'#', L'#'};
  ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, "h\xC3\xA9", -1, out, 4), 3);
  // The last '#' shows that nothing is written past the terminator. The explicit length 4 keeps
  // the expected text from ending at the embedded NUL.
  EXPECT_EQ(std::wstring(out, 4), std::wstring(L"h\u00e9\0#", 4));
}

TEST(StringApiSet, WideCharToMultiByteContract) {
  struct call_case {
    const char* name;
    const wchar_t* text;
    // -1 means that the text ends at its terminator; -2 is refused.
    int count;
    int capacity;
    // Null stands for no default character; a non-null one is refused for CP_UTF8.
    const char* default_char;
    int result;
    DWORD error;
  };
  // Results count bytes: h is 1 and U+00E9 is 2, plus 1 for the terminator with -1. U+1F600 is one
  // wchar_t but 4 bytes, so a capacity of 3 is too small.
  const std::vector<call_case> cases = {
      {"size query", L"h\u00e9", 2, 0, nullptr, 3, 0},
      {"-1 counts the terminator", L"h\u00e9", -1, 0, nullptr, 4, 0},
      {"fill", L"\U0001F600", 1, 8, nullptr, 4, 0},
      {"buffer too small", L"\U0001F600", 1, 3, nullptr, 0, ERROR_INSUFFICIENT_BUFFER},
      {"default character refused for UTF-8", L"a", 1, 0, "?", 0, ERROR_INVALID_PARAMETER},
      {"negative count", L"a", -2, 0, nullptr, 0, ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    std::string buffer(static_cast<std::size_t>(c.capacity), '#');
    const int result = WideCharToMultiByte(CP_UTF8, 0, c.text, c.count, c.capacity ? buffer.data() : nullptr,
                                           c.capacity, c.default_char, nullptr);
    EXPECT_EQ(result, c.result);
    if (result == 0) {
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
}

}  // namespace
}  // namespace qel::platform
