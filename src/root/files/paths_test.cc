/*
 * Checks the path functions with tables of inputs and expected texts, one loop per table. Each row
 * is traced under its input, so a failed expectation names the row and the loop goes on to the
 * next. The tables also pin down edge results that callers can see, such as empty inputs, doubled
 * separators and unpaired quotes.
 */
#include "root/paths.h"

#include <gtest/gtest.h>

#include "root/text.h"

namespace qel::files {
namespace {

struct text_case {
  std::wstring in;
  std::wstring out;
};

TEST(PathText, ParentDirectory) {
  // "C:\" and "/x" both give an empty parent, because the text is cut before the only separator or
  // has none left.
  const text_case cases[] = {
      {L"C:\\a\\b", L"C:\\a"}, {L"C:\\a\\b\\", L"C:\\a"}, {L"C:\\", L""},       {L"name", L""},
      {L"\\\\srv\\share", L"\\\\srv"}, {L"/var/log/x", L"/var/log"}, {L"/var/log/", L"/var"}, {L"/x", L""},
      {L"a/b\\c", L"a/b"},      {L"", L""},              {L"a//", L"a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(root::to_narrow(c.in));
    EXPECT_EQ(get_parent_directory(c.in), c.out);
  }
}

TEST(PathText, FileNameIsWhatFollowsTheLastSeparator) {
  // Unlike the parent lookup, a trailing separator is not skipped here, so "/var/log/" has an
  // empty file name.
  const text_case cases[] = {{L"C:\\a\\b.txt", L"b.txt"}, {L"/var/log/x.log", L"x.log"}, {L"a/b\\c", L"c"},
                             {L"name", L"name"},          {L"/var/log/", L""},           {L"", L""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(root::to_narrow(c.in));
    EXPECT_EQ(get_file_name(c.in), c.out);
  }
}

TEST(PathText, RemoveTrailingSeparatorRemovesOne) {
  const text_case cases[] = {{L"a\\", L"a"}, {L"a/", L"a"}, {L"a//", L"a/"}, {L"a", L"a"}, {L"", L""}, {L"/", L""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(root::to_narrow(c.in));
    EXPECT_EQ(remove_trailing_separator(c.in), c.out);
  }
}

// One path, many spellings: each gives the same text, so one file is one name.
TEST(PathText, NormalizeLexicallyGivesOneSpellingPerPath) {
  // In "a/b/../../.." the first two ".." cancel "b" and "a", and the third has nothing to cancel
  // and stays. Names such as "..." and "..b" are ordinary, since only an exact "." or ".." is
  // special.
  const text_case cases[] = {
      {L"/l", L"/l"},
      {L"/l/.", L"/l"},
      {L"/l/", L"/l"},
      {L"/x/../l", L"/l"},
      {L"//l///", L"/l"},
      {L"/l/./a/../", L"/l"},
      {L"/..", L"/"},
      {L"/../l", L"/l"},
      {L"/", L"/"},
      {L"l", L"l"},
      {L"l/..", L"."},
      {L"./l", L"l"},
      {L"../l", L"../l"},
      {L"../../l/..", L"../.."},
      {L"a/b/../../..", L".."},
      {L".", L"."},
      {L"", L""},
      {L"C:\\d\\", L"C:\\d"},
      {L"C:\\d\\..\\..", L"C:\\"},
      {L"C:/d\\e", L"C:/d/e"},
      {L"\\\\srv\\x", L"\\srv\\x"},
      {L"/a/.../b", L"/a/.../b"},
      {L"/a/..b/c", L"/a/..b/c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(root::to_narrow(c.in));
    EXPECT_EQ(normalize_lexically(c.in), c.out);
  }
}

TEST(PathText, CombineKeepsQuotesAndBothSeparators) {
  // An empty quoted base adds no separator but gets its quotes back. A lone quote is not a pair,
  // so it counts as a one-character base and gives "\"/b". Blanks around the tail survive, as only
  // the base is trimmed.
  const std::tuple<std::wstring, std::wstring, std::wstring> cases[] = {
      {L"  \"C:\\Program Files\"\t", L"x.exe", L"\"C:\\Program Files/x.exe\""},
      {L"", L"x.exe", L"x.exe"},
      {L"\"\"", L"x", L"\"x\""},
      {L"a\\", L"\\b", L"a\\\\b"},
      {L"a", L"b", L"a/b"},
      {L"a/", L"b", L"a/b"},
      {L"a", L"/b", L"a/b"},
      {L"a", L"", L"a"},
      {L"a", L" b ", L"a/ b "},
      {L"\"", L"b", L"\"/b"},
  };
  for (const auto& [base, tail, out] : cases) {
    SCOPED_TRACE(root::to_narrow(base + L" + " + tail));
    EXPECT_EQ(combine_path(base, tail), out);
  }
}

TEST(PathText, JoinDropsOneSeparator) {
  // "a\" with "\b" gives a single backslash here, where combine_path keeps two. Only one separator
  // is dropped, so "\\b" after "a\" still leaves two.
  const std::tuple<std::wstring, std::wstring, std::wstring> cases[] = {
      {L"a\\", L"\\b", L"a\\b"}, {L"a", L"b", L"a/b"},      {L"a\\", L"\\\\b", L"a\\\\b"},
      {L"", L"\\b", L"\\b"},     {L"a/", L"", L"a/"},       {L"a/", L"b", L"a/b"},
      {L"a", L"/b", L"a/b"},     {L"/", L"/etc", L"/etc"},  {L"", L"", L""},
  };
  for (const auto& [first, second, out] : cases) {
    SCOPED_TRACE(root::to_narrow(first + L" + " + second));
    EXPECT_EQ(root::path_join(first, second), out);
  }
}

TEST(PathText, TrimRightRemovesEverySetMember) {
  // The literal starts with a blank and a tab followed by "ab". The second expectation relies on
  // the first having already trimmed the end of the same string.
  std::wstring text = L" \tab c \t \t";
  EXPECT_EQ(root::trim_right(text, L" \t"), L" \tab c");
  EXPECT_EQ(root::trim_left(text, L" \t"), L"ab c");
  std::wstring blank = L" \t ";
  EXPECT_EQ(root::trim_right(blank, L" \t"), L"");
}

}  // namespace
}  // namespace qel::files
