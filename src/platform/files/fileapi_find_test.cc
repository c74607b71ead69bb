/*
 * Runs directory searches over real files in a sandbox folder and checks names, error codes and
 * record contents. The broadest test takes its expected names from find(1), run on the same folder
 * with the same mask, while the others state their expected values directly. The search helper
 * drives the whole sequence of first, next and close, and returns the names as a set, so the order
 * of entries is not checked.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>

#include "platform/errhandlingapi.h"
#include "platform/fileapi.h"
#include "platform/unicode.h"
#include "platform/winerror.h"
#include "sandbox.h"

namespace qel::platform {
namespace {

using qel::test::sandbox_path;

// A failed search gives an empty set with its code in error; a successful one stores 0 there.
std::set<std::string> search(const std::string& pattern, DWORD* error = nullptr) {
  std::set<std::string> names;
  WIN32_FIND_DATAW record{};
  HANDLE h = FindFirstFileExW(unicode::utf8_to_wide(pattern).c_str(), FindExInfoBasic, &record, FindExSearchNameMatch,
                              nullptr, 0);
  if (error) *error = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  if (h == INVALID_HANDLE_VALUE) return names;
  // The first call has already filled record, so its name is inserted before FindNextFileW is
  // asked for another.
  do names.insert(unicode::wide_to_utf8(record.cFileName));
  while (FindNextFileW(h, &record));
  // Any failure ends the loop, so this check tells a true end of the records from another error.
  // It reads the code before FindClose can replace it.
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  FindClose(h);
  return names;
}

// The oracle: find(1) with a case-insensitive name test, plus "." and ".." as Windows lists
// them when they match.
std::set<std::string> find_names(const std::string& folder, const std::string& mask) {
  // The depth limits keep the folder itself and the contents of subfolders out, and %f prints
  // names without a path. The quotes keep the shell from expanding the mask.
  std::istringstream out(qel::test::run_command("cd '" + folder + "' && find . -mindepth 1 -maxdepth 1 -iname '" + mask +
                                                "' -printf '%f\\n'"));
  std::set<std::string> names;
  for (std::string line; std::getline(out, line);) names.insert(line);
  return names;
}

TEST(FileApiFind, MatchesLikeFindIgnoringCase) {
  // The "?" in "Q?.log" is an ordinary character of a file name. The mask "?.log" matches "a.log"
  // and "B.LOG" but not this one, which has two characters before the dot.
  for (const char* name : {"a.log", "B.LOG", "c.txt", "log", "dump.dmp", "x.log.old", "Q?.log"})
    qel::test::write_file(sandbox_path(std::string("s/") + name), name);
  ::mkdir(sandbox_path("s/sub.log").c_str(), 0755);
  for (const char* mask : {"*.log", "*", "?.log", "*.LOG", "d*", "*log*", "nothing*"}) {
    SCOPED_TRACE(mask);
    auto expected = find_names(sandbox_path("s"), mask);
    for (const char* dot : {".", ".."})
      if (std::string(mask) == "*") expected.insert(dot);
    DWORD error = 0;
    EXPECT_EQ(search(sandbox_path("s/") + mask, &error), expected);
    // "nothing*" is the mask that matches no entry and so reaches the error branch.
    EXPECT_EQ(error, expected.empty() ? ERROR_FILE_NOT_FOUND : 0u);
  }
}

TEST(FileApiFind, MissingFolderAndLiteralSemicolons) {
  DWORD error = 0;
  search(sandbox_path("missing/*"), &error);
  EXPECT_EQ(error, ERROR_PATH_NOT_FOUND);
  qel::test::write_file(sandbox_path("s/a.log"), "");
  // If the semicolon separated two masks, "a.log" would match and the error would be 0. The whole
  // text is one mask, which no name here fits.
  search(sandbox_path("s/*.log;*.txt"), &error);
  EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
}

TEST(FileApiFind, UnknownLevelsAndSearchesAreRefused) {
  WIN32_FIND_DATAW record{};
  const std::wstring pattern = unicode::utf8_to_wide(sandbox_path("*"));
  // Each pair has one bad value beside a good one, so neither refusal can hide the lack of the
  // other.
  for (const auto& [level, search_op] : {std::pair{static_cast<FINDEX_INFO_LEVELS>(99), FindExSearchNameMatch},
                                         std::pair{FindExInfoBasic, static_cast<FINDEX_SEARCH_OPS>(99)}}) {
    SCOPED_TRACE(static_cast<int>(level));
    EXPECT_EQ(FindFirstFileExW(pattern.c_str(), level, &record, search_op, nullptr, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
}

TEST(FileApiFind, RecordsCarrySizesAndLinkTags) {
  qel::test::write_file(sandbox_path("s/file"), "12345");
  // The target is relative to the link's own folder, so it names the regular file written above.
  // The link is therefore expected without the folder attribute.
  ASSERT_EQ(::symlink("file", sandbox_path("s/link").c_str()), 0);
  WIN32_FIND_DATAW record{};
  HANDLE h = FindFirstFileExW(unicode::utf8_to_wide(sandbox_path("s/link")).c_str(), FindExInfoStandard, &record,
                              FindExSearchNameMatch, nullptr, 0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(record.dwFileAttributes, FILE_ATTRIBUTE_REPARSE_POINT);
  EXPECT_EQ(record.dwReserved0, 0xA000000Cu);
  FindClose(h);
  h = FindFirstFileExW(unicode::utf8_to_wide(sandbox_path("s/file")).c_str(), FindExInfoStandard, &record,
                       FindExSearchNameMatch, nullptr, 0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(record.nFileSizeLow, 5u);
  EXPECT_EQ(record.dwReserved0, 0u);
  FindClose(h);
}

}  // namespace
}  // namespace qel::platform
