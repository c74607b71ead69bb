/*
 * Runs tables of text pairs through the wide and the narrow comparison, with the classic locale
 * and with C.UTF-8. Several rows give different results for the two locales, which shows the
 * direction of folding as well as its reach. The last test uses the ordering as a map's
 * comparator.
 */
#include "root/nocase.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace qel::nocase {
namespace {

// compare takes the smallest of both sizes and the count, so npos means no limit.
constexpr std::size_t all = std::wstring_view::npos;

// A locale other than the classic one, whose toupper folds beyond ASCII.
const std::locale& utf8_locale() {
  // The constructor throws std::runtime_error where the system lacks this locale. Being a
  // function-local static, it is built on first use, inside the test that needs it.
  static const std::locale locale("C.UTF-8");
  return locale;
}

struct compare_case {
  const char* name;
  std::wstring left;
  std::wstring right;
  std::size_t n;
  // The exact return value, not only its sign, since the classic route returns a character
  // difference.
  int expected;
};

TEST(NoCase, ClassicLocaleReturnsTheFoldedDifference) {
  const std::vector<compare_case> cases = {
      {"equal but for case", L"Settings", L"sETTINGS", all, 0},
      {"last character differs", L"abc", L"ABD", all, 'c' - 'd'},
      {"difference of folded letters", L"a", L"Z", all, 'a' - 'z'},
      {"letters fold to lower case, so '[' sorts before 'a'", L"[", L"a", all, '[' - 'a'},
      {"non-ASCII letters are not folded", L"\u00e9", L"\u00c9", all, 0xE9 - 0xC9},
      {"shorter left", L"ab", L"ABC", all, -1},
      {"longer left", L"abc", L"AB", all, 1},
      {"count within both", L"abX", L"ABy", 2, 0},
      {"count zero", L"a", L"b", 0, 0},
      {"count beyond the shorter", L"ab", L"abc", 3, -1},
      {"empty texts", L"", L"", all, 0},
      {"comparison ends at a shared terminator", std::wstring(L"a\0b", 3), std::wstring(L"A\0c", 3), all, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaving out the locale must give the same result as passing the classic one.
    EXPECT_EQ(compare(c.left, c.right, c.n), c.expected);
    EXPECT_EQ(compare(c.left, c.right, c.n, std::locale::classic()), c.expected);
  }
}

// This route gives only -1, 0 or 1, and does not stop at a shared terminator: in the last row the
// comparison goes on to 'B' against 'C'.
TEST(NoCase, OtherLocaleComparesUpperCase) {
  const std::vector<compare_case> cases = {
      {"equal but for case", L"Settings", L"sETTINGS", all, 0},
      {"non-ASCII letters fold", L"\u00e9t\u00e9", L"\u00c9T\u00c9", all, 0},
      {"'[' sorts after 'A' in upper case", L"[", L"a", all, 1},
      {"smaller left gives -1", L"abc", L"abz", all, -1},
      {"shorter left", L"ab", L"ABC", all, -1},
      {"count within both", L"abX", L"ABy", 2, 0},
      {"embedded terminator is an ordinary character", std::wstring(L"a\0b", 3), std::wstring(L"A\0c", 3), all, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compare(c.left, c.right, c.n, utf8_locale()), c.expected);
  }
}

// For '_' (95) against 'A', lower case compares 95 with 97 and gives -1, while upper case compares
// 95 with 65 and gives 1.
TEST(NoCase, NarrowComparison) {
  struct compare_case {
    const char* name;
    std::string left;
    std::string right;
    int classic;  // letters folded to lower case
    int other;    // both through the locale's toupper
  };
  const std::vector<compare_case> cases = {
      {"boolean text", "TRUE", "true", 0, 0},
      {"shorter left", "abc", "ABCD", -1, -1},
      {"longer left", "ABCD", "abc", 1, 1},
      {"letter order", "b", "A", 1, 1},
      {"'_' lies between the upper and the lower letters", "_", "A", -1, 1},
      {"bytes compare signed", "\xC3", "a", -1, -1},
      {"empty", "", "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(root::compare_no_case(c.left, c.right), c.classic);
    EXPECT_EQ(root::compare_no_case(c.left, c.right, utf8_locale()), c.other);
  }
}

TEST(NoCase, MapFindsKeysWhateverTheirCase) {
  std::map<std::wstring, int, less> map{{L"Software", 1}, {L"policies", 2}};
  EXPECT_EQ(map.find(L"SOFTWARE")->second, 1);
  // Looking up a string_view without building a std::wstring key works only while the comparator
  // is transparent.
  EXPECT_EQ(map.find(std::wstring_view(L"Policies"))->second, 2);
  EXPECT_FALSE(map.emplace(L"software", 3).second);
}

}  // namespace
}  // namespace qel::nocase
