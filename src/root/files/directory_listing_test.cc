/*
 * Compares the directory listing with the output of find on a small tree built in the sandbox,
 * then checks links, mask lists, file facts and missing folders one by one. Each test calls
 * make_tree first and works on the path it returns or on sandbox paths. Neither side promises an
 * order, so both lists are sorted before they are compared.
 */
#include "root/directory_listing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "root/exceptions.h"
#include "root/strings.h"
#include "root/text.h"
#include "sandbox.h"

namespace qel::files {
namespace {

using qel::test::sandbox_path;

// A tree with mixed-case names, an empty folder, links to files and folders, a link loop and
// a link to a folder outside the tree.
std::string make_tree() {
  // Each file holds its own name as content, so no regular file in the tree is empty and a size of
  // 0 can stand for a link.
  for (const char* name : {"a.log", "B.LOG", "c.txt", "d.dmp", "sub/e.log", "sub/f.dmp", "sub/deeper/g.LOG",
                           "sub/deeper/h.txt", "sub/deeper/unp1.mdmp"})
    qel::test::write_file(sandbox_path(std::string("tree/") + name), name);
  // Lies outside the tree, and no name inside it contains "secret". A listed path with that word
  // therefore proves that the link "outside" was followed.
  qel::test::write_file(sandbox_path("elsewhere/secret.log"), "not to be collected");
  ::mkdir(sandbox_path("tree/empty").c_str(), 0755);
  ::symlink("..", sandbox_path("tree/sub/loop").c_str());
  ::symlink(sandbox_path("elsewhere").c_str(), sandbox_path("tree/outside").c_str());
  ::symlink("a.log", sandbox_path("tree/link.log").c_str());
  return sandbox_path("tree");
}

// find(1) as the oracle: it does not follow links either; names compared case-insensitively.
std::vector<std::wstring> find_paths(const std::string& folder, const std::string& masks, bool recursive, bool files_only) {
  std::string names;
  for (auto mask : root::split(root::to_wide(masks), L";")) {
    mask.erase(0, mask.find_first_not_of(L' '));  // the shell's lists allow blanks after ';'
    // Builds one -iname test per mask: "*.mdmp; *.txt" becomes -iname '*.mdmp' -o -iname '*.txt'.
    names += (names.empty() ? "" : " -o ") + std::string("-iname '") + root::to_narrow(mask) + "'";
  }
  // -mindepth 1 keeps the start folder itself out of the output, and -maxdepth 1 makes the search
  // flat.
  std::string command = "find '" + folder + "' -mindepth 1" + (recursive ? "" : " -maxdepth 1");
  // -xtype looks at a link's target, so link.log counts as a file while the links "loop" and
  // "outside" do not.
  if (files_only) command += " \\( -type f -o \\( -type l -xtype f \\) \\)";
  // The parentheses are needed because -o binds more weakly than the implied "and"; without them
  // the file test would apply to the first mask alone.
  command += " \\( " + names + " \\) -print";
  std::istringstream out(qel::test::run_command(command));
  std::vector<std::wstring> paths;
  // Takes one path per output line, so names in the tree must not contain line breaks.
  for (std::string line; std::getline(out, line);) paths.push_back(root::to_wide(line));
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::vector<std::wstring> sorted(std::vector<std::wstring> paths) {
  std::sort(paths.begin(), paths.end());
  return paths;
}

TEST(EnumDirectory, AgreesWithFind) {
  const std::string tree = make_tree();
  // "*.LOG" also has to find a.log, as matching ignores case. "e*" matches both the folder "empty"
  // and sub/e.log, and "nothing*" has to be empty on both sides.
  const std::tuple<const char*, bool, bool> cases[] = {
      {"*", true, true},      {"*", true, false},         {"*", false, true},     {"*", false, false},
      {"*.log", true, true},  {"*.log;*.dmp", true, true}, {"*.LOG", false, true}, {"*.mdmp; *.txt", true, false},
      {"e*", true, false},    {"nothing*", true, true},
  };
  for (const auto& [mask, recursive, files_only] : cases) {
    SCOPED_TRACE(std::string(mask) + (recursive ? " recursive" : " flat") + (files_only ? " files" : " all"));
    const auto listed = enum_directory(root::to_wide(tree), root::to_wide(std::string(mask)), recursive, files_only);
    EXPECT_EQ(sorted(listed), find_paths(tree, mask, recursive, files_only));
  }
}

TEST(EnumDirectory, LinksToFoldersAreEntriesNotDescended) {
  const std::string tree = make_tree();
  const auto all = enum_directory(root::to_wide(tree), L"*", true, false);
  EXPECT_NE(std::find(all.begin(), all.end(), root::to_wide(tree + "/sub/loop")), all.end());
  EXPECT_NE(std::find(all.begin(), all.end(), root::to_wide(tree + "/outside")), all.end());
  for (const auto& path : all) EXPECT_EQ(path.find(L"secret"), std::wstring::npos) << root::to_narrow(path);
  const auto detailed = enum_directory_detailed(root::to_wide(tree), L"*", true);
  // The detailed listing goes through a different public function, so it is checked for followed
  // links as well.
  for (const auto& entry : detailed) EXPECT_EQ(entry.path.find(L"secret"), std::wstring::npos);
}

TEST(EnumDirectory, SemicolonListsOnlyWhenRecursive) {
  const std::string tree = make_tree();
  // A flat search gives the mask to the system as one pattern, and no name matches the whole text
  // "*.log;*.txt".
  EXPECT_TRUE(enum_directory(root::to_wide(tree), L"*.log;*.txt", false, true).empty());
  // The seven are a.log, B.LOG, link.log, c.txt, sub/e.log, sub/deeper/g.LOG and sub/deeper/h.txt.
  EXPECT_EQ(enum_directory(root::to_wide(tree), L"*.log;*.txt", true, true).size(), 7u);
}

TEST(EnumDirectory, DetailedListsFilesWithFacts) {
  const std::string tree = make_tree();
  // The added backslash must be dropped again, or the paths would differ from those that find
  // prints.
  const auto entries = enum_directory_detailed(root::to_wide(tree + "\\"), L"*.log;*.dmp", true);
  std::vector<std::wstring> paths;
  for (const auto& entry : entries) {
    paths.push_back(entry.path);
    SCOPED_TRACE(root::to_narrow(entry.path));
    struct stat st {};
    ASSERT_EQ(::lstat(root::to_narrow(entry.path).c_str(), &st), 0);
    // lstat describes the link itself, not its target; a link such as link.log is expected to have
    // size 0.
    EXPECT_EQ(entry.size, S_ISLNK(st.st_mode) ? 0 : st.st_size);
    // 0x10 is the attribute bit for folders, which a listing of files must not contain.
    EXPECT_EQ(entry.attributes & 0x10u, 0u);
  }
  EXPECT_EQ(sorted(paths), find_paths(tree, "*.log;*.dmp", true, true));
}

TEST(EnumDirectory, EmptyAndMissingFolders) {
  make_tree();
  EXPECT_TRUE(enum_directory(root::to_wide(sandbox_path("tree/empty")), L"*", true, false).empty());
  EXPECT_TRUE(enum_directory_detailed(root::to_wide(sandbox_path("tree/empty")), L"*", true).empty());
  EXPECT_TRUE(enum_directory_detailed(L"", L"*", true).empty());
  // The same missing folder gives an empty list here and an exception from the detailed listing
  // below.
  EXPECT_TRUE(enum_directory(root::to_wide(sandbox_path("missing")), L"*.log", false, true).empty());
  try {
    enum_directory_detailed(root::to_wide(sandbox_path("missing")), L"*.log", false);
    FAIL() << "no error";
  } catch (const exceptions::error& e) {
    EXPECT_EQ(e.code(), 3);
    // The message names the search pattern, so the mask follows the folder.
    EXPECT_EQ(std::string(e.what()), "Unable to enumerate directory '" + sandbox_path("missing") + "/*.log'!");
  }
}

}  // namespace
}  // namespace qel::files
