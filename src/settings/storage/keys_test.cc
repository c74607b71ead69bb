// The keys of the settings tables: names that compare equal share a hash, so a table finds one
// name under the other.
#include "settings/storage/keys.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "root/text.h"

namespace qel::settings {
namespace {

using namespace std::string_literals;

// The text with each NUL shown as "\0".
std::string shown(const std::wstring& text) {
  std::string line;
  for (const char c : root::to_narrow(text)) line += c == '\0' ? std::string("\\0") : std::string(1, c);
  return line;
}

TEST(CiKeys, NamesThatCompareEqualHashAlikeAndFindEachOther) {
  struct test_case {
    std::wstring left;
    std::wstring right;
    bool equal;
  };
  const test_case cases[] = {
      {L"", L"", true},
      {L"Name", L"name", true},
      {L"NAME", L"nAmE", true},
      {L"Name", L"Names", false},
      {L"config/Common", L"CONFIG/common", true},
      {L"Common", L"Commo", false},
      {L"ab", L"ac", false},
      // Only A to Z are folded.
      {L"\u00e9", L"\u00c9", false},
      {L"\U0001F600x", L"\U0001F600X", true},
      // The comparison ends at a terminator both share, as the C runtime's does.
      {L"nul\0a"s, L"NUL\0b"s, true},
      {L"\0a"s, L"\0B"s, true},
      {L"s/K\0\0"s, L"S/k\0x"s, true},
      // Texts of other lengths stay apart, whatever follows the terminator.
      {L"nul\0a"s, L"nul\0ab"s, false},
      {L"nul\0"s, L"nul"s, false},
      {L"nul\0a"s, L"nux\0a"s, false},
  };
  const CiHash hash;
  const CiEqual equal;
  for (const test_case& c : cases) {
    SCOPED_TRACE(shown(c.left) + " | " + shown(c.right));
    EXPECT_EQ(equal(c.left, c.right), c.equal);
    EXPECT_EQ(equal(c.right, c.left), c.equal);
    EXPECT_EQ(equal_no_case(c.left, c.right), c.equal);
    if (c.equal) {
      EXPECT_EQ(hash(c.left), hash(c.right));
    }
    const std::unordered_set<std::wstring, CiHash, CiEqual> table{c.left};
    EXPECT_EQ(table.contains(c.right), c.equal);
  }
}

// FNV-1a 64 over the UTF-16 units, a-z upper-cased, up to the first NUL.
TEST(CiKeys, HashIsFnv1aOverTheUnitsBeforeTheFirstTerminator) {
  constexpr std::uint64_t basis = 0xcbf29ce484222325ull;
  constexpr std::uint64_t prime = 0x100000001b3ull;
  EXPECT_EQ(ci_hash(L""), basis);
  EXPECT_EQ(ci_hash(L"\0tail"s), basis);
  EXPECT_EQ(ci_hash(L"a"), (basis ^ 'A') * prime);
  EXPECT_EQ(ci_hash(L"a\0b"s), ci_hash(L"A"));
  EXPECT_EQ(ci_hash(L"\U0001F600"), (((basis ^ 0xD83D) * prime) ^ 0xDE00) * prime);
}

}  // namespace
}  // namespace qel::settings
