/*
 * Pins the older layer's path, environment and text helpers, mainly through tables whose rows pair
 * an input with its exact result. Rows mix both separators, so they fix that either one is read
 * while an added one is '/'. Helpers that edit in place get a fresh copy of the input for each
 * row, and output records and buffers start with wrong values so that a skipped write shows.
 * Failure rows check the output left behind as well as the code.
 */
#include "root/legacy/legacy_paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>

namespace qel::root {
namespace {

using namespace path_form;

// Offsets count characters of the unescaped path. For "\\server\share\file" the name starts at 2,
// after the two separators, and the root ends at 14: 8 for "\\server" plus 6 for "\share".
struct root_case {
  const wchar_t* path;
  std::uint32_t drive_index, name_start, root_length, flags;
};

// Near-identical rows mark the borders between forms: "C:" is rooted but "c:file" is not, and
// "\file" has a root of length 0 with only separators and a component, while "name" counts wholly
// as root with no flags.
TEST(ParsePathRoot, FormsOfPaths) {
  const root_case cases[] = {
      {L"C:\\dir\\file", 0, 0, 2, drive | rooted | separators | component},
      {L"C:", 0, 0, 2, drive | rooted},
      {L"C:/", 0, 0, 2, drive | rooted | separators},
      {L"c:file", 0, 0, 2, drive | component},
      {L"\\\\server\\share\\file", 0, 2, 14, rooted | network | share | separators | component},
      {L"\\\\server", 0, 2, 8, rooted | network},
      {L"//server/", 0, 2, 8, rooted | network | separators},
      {L"\\\\?\\UNC\\server\\share\\file", 0, 8, 20,
       rooted | win32_prefix | unc_prefix | network | share | separators | component},
      {L"\\\\?\\C:\\x", 4, 0, 6, rooted | win32_prefix | drive | separators | component},
      {L"\\\\?\\Volume{12345678-1234-1234-1234-123456789abc}\\x", 0, 10, 48,
       rooted | win32_prefix | volume | separators | component},
      {L"\\\\.\\GlobalRoot\\Device\\FileDisk\\disk1\\file", 0, 4, 36,
       rooted | device_prefix | device | separators | component},
      {L"\\\\.\\globalroot\\device\\HarddiskVolume1", 0, 4, 37, rooted | device_prefix | device},
      {L"\\\\.\\Device\\HarddiskVolume1", 0, 4, 26, rooted | device_prefix | device},
      {L"\\\\.\\pipe\\name", 0, 4, 4, rooted | device_prefix | component},
      {L"\\\\.\\GlobalRoot\\x", 0, 4, 15, rooted | device_prefix | component},
      {L"relative\\file", 0, 0, 8, separators | component},
      {L"\\file", 0, 0, 0, separators | component},
      {L"/usr/lib", 0, 0, 0, separators | component},
      {L"name", 0, 0, 4, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::wstring(c.path)));
    // Every field starts at 1, so a field that ParsePathRoot leaves unwritten fails wherever 0 is
    // expected, the two reserved ones included.
    PathRootInfo info{1, 1, 1, 1, 1, 1};
    ASSERT_EQ(ParsePathRoot(c.path, &info), 0u);
    EXPECT_EQ(info.drive_index, c.drive_index);
    EXPECT_EQ(info.name_start, c.name_start);
    EXPECT_EQ(info.root_length, c.root_length);
    EXPECT_EQ(info.reserved1 | info.reserved2, 0u);
    EXPECT_EQ(info.flags, c.flags) << std::hex << info.flags << " != " << c.flags;
  }
}

TEST(ParsePathRoot, EmptyAndMissingPaths) {
  PathRootInfo info{};
  EXPECT_EQ(ParsePathRoot(L"", &info), 123u);
  EXPECT_EQ(ParsePathRoot(nullptr, &info), 160u);
}

// "C:" and the braced volume get a separator back, as without it they would no longer name a root.
// "dir:" and "a{b}" only resemble those forms, one having more than a single letter before the
// colon, and must stay as they are.
TEST(LegacyPaths, NormalizeFolderPath) {
  const std::pair<const wchar_t*, const wchar_t*> cases[] = {
      {L"C:\\dir\\\\", L"C:\\dir"},
      {L"/opt/x/", L"/opt/x"},
      {L"C:", L"C:/"},
      {L"C:\\", L"C:/"},
      {L"", L"/"},
      {L"\\\\?\\Volume{12345678-1234-1234-1234-123456789abc}\\",
       L"\\\\?\\Volume{12345678-1234-1234-1234-123456789abc}/"},
      {L"dir:", L"dir:"},
      {L"a{b}", L"a{b}"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::wstring(in)));
    std::wstring text = in;
    NormalizeFolderPath(text);
    EXPECT_EQ(text, out);
  }
}

// In "a/b/" the final separator has nothing after it, so the cut falls before "b" and leaves "a".
// "a//" has no separator followed by a name, hence 259 and unchanged text, whereas "/x" is cut to
// an empty text and still succeeds.
TEST(LegacyPaths, RemoveLastPathComponent) {
  const struct {
    const wchar_t* in;
    const wchar_t* out;
    std::uint32_t code;
  } cases[] = {
      {L"a\\b\\c", L"a\\b", 0}, {L"a/b/", L"a", 0}, {L"abc", L"abc", 259}, {L"/x", L"", 0}, {L"a//", L"a//", 259},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::wstring(c.in)));
    std::wstring text = c.in;
    EXPECT_EQ(RemoveLastPathComponent(text), c.code);
    EXPECT_EQ(text, c.out);
  }
}

// An empty name does not begin with a separator, so "a" still becomes "a/". A separator already
// there on either side is kept as written, not turned into '/'.
TEST(LegacyPaths, AppendPath) {
  const struct {
    const wchar_t *text, *name, *out;
  } cases[] = {
      {L"", L"x", L"x"}, {L"a", L"x", L"a/x"}, {L"a\\", L"x", L"a\\x"}, {L"a", L"\\x", L"a\\x"}, {L"a", L"", L"a/"},
  };
  for (const auto& c : cases) {
    std::wstring text = c.text;
    AppendPath(text, c.name);
    EXPECT_EQ(text, c.out);
  }
}

// The pair D83D DE00 joins as 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, the same bytes as the
// single-unit row. One expected text is split in two literals because the 'a' would otherwise be
// read as a further hex digit of the escape.
TEST(LegacyPaths, ToUtf8) {
  const struct {
    std::wstring text;
    std::size_t size;
    std::string bytes;
    std::uint32_t code;
  } cases[] = {
      {L"a\u00E9\u20AC", 16, "a\xC3\xA9\xE2\x82\xAC", 0},
      {std::wstring{0xD83D, 0xDE00}, 16, "\xF0\x9F\x98\x80", 0},
      {std::wstring{static_cast<wchar_t>(0x1F600)}, 16, "\xF0\x9F\x98\x80", 0},
      {std::wstring{0xD800, L'a'}, 16,
       "\xED\xA0\x80"
       "a",
       0},
      {std::wstring{0xDC00}, 16, "\xED\xB0\x80", 0},
      {std::wstring{L'a', 0xD800}, 16, "a", 13},
      {std::wstring{L'a', static_cast<wchar_t>(0x110000)}, 16, "a", 1113},
      {L"abcdef", 4, "abc", 122},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    char buffer[16];
    // With no zero in the buffer beforehand, the terminator that ends the comparison below has to
    // come from ToUtf8.
    std::memset(buffer, 'x', sizeof(buffer));
    std::size_t written = 99;
    EXPECT_EQ(ToUtf8(c.text, buffer, c.size, &written), c.code);
    EXPECT_EQ(std::string(buffer), c.bytes);
    // The count must match on failures too: "abcdef" into 4 bytes leaves "abc", the terminator and
    // a count of 3.
    EXPECT_EQ(written, c.bytes.size());
  }
}

TEST(LegacyPaths, GetEnvVar) {
  const std::string long_value(1000, 'v');
  setenv("QEL_TEST_SHORT", "short", 1);
  setenv("QEL_TEST_LONG", long_value.c_str(), 1);
  // Removes a value that the test process might have inherited, so that 203 is certain to mean not
  // set.
  unsetenv("QEL_TEST_MISSING");
  std::wstring value;
  EXPECT_EQ(GetEnvVar(L"QEL_TEST_SHORT", &value), 0u);
  EXPECT_EQ(value, L"short");
  EXPECT_EQ(GetEnvVar(L"QEL_TEST_LONG", &value), 0u);
  EXPECT_EQ(value, std::wstring(1000, L'v'));
  EXPECT_EQ(GetEnvVar(L"QEL_TEST_MISSING", &value), 203u);
  EXPECT_EQ(GetEnvVar(nullptr, &value), 87u);
}

// "K\Oem\X" is 7 characters and fits in 12. The second text needs 19, so the call reports all bits
// set, yet the last slot must still hold the terminator.
TEST(LegacyPaths, FormatToBuffer) {
  wchar_t buffer[12];
  EXPECT_EQ(format_to_buffer(buffer, 12, L"%ls\\Oem\\%ls", L"K", L"X"), 7u);
  EXPECT_STREQ(buffer, L"K\\Oem\\X");
  EXPECT_EQ(format_to_buffer(buffer, 12, L"_%ls_", L"a long brand word"), static_cast<std::size_t>(-1));
  EXPECT_EQ(buffer[11], L'\0');
}

}  // namespace
}  // namespace qel::root
