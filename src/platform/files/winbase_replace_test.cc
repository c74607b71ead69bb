#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "platform/errhandlingapi.h"
#include "platform/testing/fault_injection.h"
#include "platform/unicode.h"
#include "platform/winbase.h"
#include "platform/winerror.h"
#include "sandbox.h"

namespace qel::platform {
namespace {

std::wstring Wide(const std::string& path) { return unicode::utf8_to_wide(path); }

std::set<std::string> Entries(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

// Whether this file system makes unnamed files (O_TMPFILE); some (older overlay mounts) do not.
bool UnnamedFilesIn(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Makes the replacement take the way of a file system without unnamed files.
void WithoutUnnamedFiles() { testing::inject_failure("CreateFileW", ERROR_NOT_SUPPORTED, 1, ".tmp"); }

TEST(ReplaceFileAtomically, ReplacesTheWholeContentAndLeavesNoTemporaryFile) {
  const std::string path = test::sandbox_path("dir/status");
  std::filesystem::create_directories(test::sandbox_path("dir"));
  const struct {
    const char* name;
    std::string content;
  } cases[] = {{"new", "first content"}, {"shorter", "x"}, {"empty", ""}, {"binary", std::string("\0\1\2", 3)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(replace_file_atomically(Wide(path).c_str(), c.content.data(), c.content.size()));
    EXPECT_EQ(test::read_file(path), c.content);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(test::sandbox_path("dir")), {}), 1);
  }
}

TEST(ReplaceFileAtomically, ALinkInPlaceIsReplacedNotWrittenThrough) {
  const std::string target = test::write_file(test::sandbox_path("elsewhere"), "kept");
  const std::string path = test::sandbox_path("status");
  std::filesystem::create_symlink(target, path);
  ASSERT_TRUE(replace_file_atomically(Wide(path).c_str(), "new", 3));
  EXPECT_EQ(test::read_file(target), "kept");
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ(test::read_file(path), "new");
}

TEST(ReplaceFileAtomically, AMissingFolderFailsWithItsError) {
  const std::string path = test::sandbox_path("missing/status");
  EXPECT_FALSE(replace_file_atomically(Wide(path).c_str(), "x", 1));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(replace_file_atomically(nullptr, "x", 1));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Every step that fails leaves the old content whole and no new file, on either way of making it.
TEST(ReplaceFileAtomically, AFailedStepLeavesTheOldContentAndNoNewFile) {
  const std::string folder = test::sandbox_path("dir");
  const std::string path = test::write_file(folder + "/status", "old");
  testing::failure_scope scope;
  for (const bool unnamed : {true, false}) {
    for (const auto& [step, reported] : {std::pair{"WriteFile", replace_step::write},
                                         {"FlushFileBuffers", replace_step::flush},
                                         {"MoveFileExW", replace_step::rename}}) {
      SCOPED_TRACE(std::string(step) + (unnamed ? "" : ", no unnamed files"));
      if (!unnamed) WithoutUnnamedFiles();
      testing::inject_failure(step, ERROR_DISK_FULL, 1, ".tmp");
      replace_step failed = replace_step::none;
      EXPECT_FALSE(replace_file_atomically(Wide(path).c_str(), "new", 3, &failed));
      EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
      EXPECT_EQ(failed, reported);
      EXPECT_EQ(test::read_file(path), "old");
      EXPECT_EQ(Entries(folder), std::set<std::string>{"status"});
      testing::clear_failures();
    }
  }
}

// Mended: a replacement killed on its way (a status save of a killed run) left its temporary of
// up to a few MiB beside the file for good. Made unnamed, the new file leaves nothing when the
// kill comes while it is written; whatever a kill leaves (after the new file got its name, or
// where files cannot be unnamed) the next replacement of the file removes. The kill comes from
// the replacement itself, at the step, in a child process.
TEST(ReplaceFileAtomically, WhatAKilledReplacementLeavesTheNextOneRemoves) {
  GTEST_FLAG_SET(death_test_style, "fast");
  const std::string folder = test::sandbox_path("dir");
  const std::string path = folder + "/status";
  std::filesystem::create_directories(folder);
  const bool unnamed = UnnamedFilesIn(folder);
  const struct {
    const char* name;
    const char* step;
    bool unnamed;
    bool leaves_nothing;
  } cases[] = {
      {"killed while it writes", "WriteFile", true, unnamed},
      {"killed while it writes, no unnamed files", "WriteFile", false, false},
      {"killed before its rename", "MoveFileExW", true, false},
      {"killed before its rename, no unnamed files", "MoveFileExW", false, false},
  };
  const std::string content(3 << 20, 'n');
  const auto kill_this_process = [] { ::raise(SIGKILL); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(path, "old");
    EXPECT_EXIT(
        {
          if (!c.unnamed) WithoutUnnamedFiles();
          testing::inject_action(c.step, kill_this_process, 1, ".tmp");
          replace_file_atomically(Wide(path).c_str(), content.data(), content.size());
        },
        ::testing::KilledBySignal(SIGKILL), "");
    EXPECT_EQ(test::read_file(path), "old");
    EXPECT_EQ(Entries(folder).size(), c.leaves_nothing ? 1u : 2u);
    ASSERT_TRUE(replace_file_atomically(Wide(path).c_str(), "new", 3));
    EXPECT_EQ(Entries(folder), std::set<std::string>{"status"});
    EXPECT_EQ(test::read_file(path), "new");
  }
}

// Where files cannot be unnamed, another replacement of the same file may take a new temporary
// as abandoned in the moment between its creation and its lock: it holds the lock, or has
// removed the file. The replacement then starts again under another name.
TEST(ReplaceFileAtomically, ATemporaryTakenBeforeItsLockIsLeftForAnother) {
  const std::string folder = test::sandbox_path("dir");
  const std::string path = test::write_file(folder + "/status", "old");
  const auto temporary = [&folder] {
    for (const std::string& name : Entries(folder))
      if (name != "status") return folder + "/" + name;
    return std::string();
  };
  int held = -1;
  const struct {
    const char* name;
    std::function<void()> take;
  } cases[] = {
      {"held by another",
       [&] {
         held = ::open(temporary().c_str(), O_RDONLY | O_CLOEXEC);
         ::flock(held, LOCK_EX);
       }},
      {"removed by another", [&] { ::unlink(temporary().c_str()); }},
  };
  testing::failure_scope scope;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WithoutUnnamedFiles();
    testing::inject_action("flock", c.take, 1, ".tmp");
    ASSERT_TRUE(replace_file_atomically(Wide(path).c_str(), c.name, std::strlen(c.name)));
    EXPECT_EQ(test::read_file(path), c.name);
    EXPECT_EQ(Entries(folder), std::set<std::string>{"status"});
    if (held >= 0) ::close(held);
    held = -1;
    testing::clear_failures();
  }
}

// Between the moment a replacement names its new file and the moment it renames it over the
// file, another replacement of the same file runs (a hook at the rename): it finds the named
// temporary, which the first one holds with its lock, so it leaves it. Both succeed, the later
// rename wins, and no temporary stays. Without the lock the second one would take the first
// one's file as abandoned and remove it, and the first rename would fail.
TEST(ReplaceFileAtomically, AnotherReplacementBetweenNamingAndRenameLeavesTheNewFile) {
  const std::string folder = test::sandbox_path("dir");
  const std::string path = test::write_file(folder + "/status", "old");
  const bool unnamed = UnnamedFilesIn(folder);
  const struct {
    const char* name;
    bool unnamed;
  } cases[] = {{"unnamed new file", true}, {"named new file", false}};
  testing::failure_scope scope;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.unnamed && !unnamed) ADD_FAILURE() << "this file system makes no unnamed files";
    if (!c.unnamed) WithoutUnnamedFiles();
    bool other_replaced = false;
    std::set<std::string> seen_by_other;
    testing::inject_action(
        "MoveFileExW",
        [&] {
          seen_by_other = Entries(folder);
          other_replaced = replace_file_atomically(Wide(path).c_str(), "other", 5);
        },
        1, ".tmp");
    ASSERT_TRUE(replace_file_atomically(Wide(path).c_str(), c.name, std::strlen(c.name))) << GetLastError();
    EXPECT_EQ(seen_by_other.size(), 2u) << "the first replacement's file had its name when the other ran";
    EXPECT_TRUE(other_replaced);
    EXPECT_EQ(test::read_file(path), c.name);
    EXPECT_EQ(Entries(folder), std::set<std::string>{"status"});
    testing::clear_failures();
  }
}

// Only regular files in the temporaries' own form that no replacement holds go; a temporary
// that a replacement at work holds (its flock), and everything else, stays.
TEST(ReplaceFileAtomically, OnlyTemporariesNobodyHoldsAreRemoved) {
  const std::string folder = test::sandbox_path("dir");
  const std::string outside = test::write_file(test::sandbox_path("outside"), "kept");
  const std::set<std::string> kept = {
      "status",
      ".status.fedcba9876543210.tmp",      // held below
      ".status.0123456789ABCDEF.tmp",      // not the form: upper-case digits
      ".status.0123456789abcde.tmp",       // 15 digits
      ".status.0123456789abcdef.tmp.old",  //
      ".other.0123456789abcdef.tmp",       // another file's
      "status.0123456789abcdef.tmp",       // not hidden
      ".status.1111111111111111.tmp",      // a link, below
      ".status.2222222222222222.tmp",      // a folder, below
  };
  for (const std::string& name : kept)
    if (name.find("1111") == std::string::npos && name.find("2222") == std::string::npos)
      test::write_file(folder + "/" + name, name);
  std::filesystem::create_symlink(outside, folder + "/.status.1111111111111111.tmp");
  std::filesystem::create_directory(folder + "/.status.2222222222222222.tmp");
  test::write_file(folder + "/.status.0123456789abcdef.tmp", std::string(3 << 20, 'x'));
  test::write_file(folder + "/.status.a0a0a0a0a0a0a0a0.tmp", "");
  const int held = ::open((folder + "/.status.fedcba9876543210.tmp").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  ASSERT_TRUE(replace_file_atomically(Wide(folder + "/status").c_str(), "new", 3));
  EXPECT_EQ(Entries(folder), kept);
  EXPECT_EQ(test::read_file(outside), "kept");
  EXPECT_EQ(test::read_file(folder + "/status"), "new");
  ::close(held);
  ASSERT_TRUE(replace_file_atomically(Wide(folder + "/status").c_str(), "newer", 5));
  EXPECT_EQ(Entries(folder).count(".status.fedcba9876543210.tmp"), 0u) << "released: abandoned now";
}

}  // namespace
}  // namespace qel::platform
