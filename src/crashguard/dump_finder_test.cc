/*
 * Checks the dump finder on real files in a sandbox folder and on registry values written through
 * the platform's test support. A typical test creates files, builds a finder on the "dumps" folder
 * and compares the listed entries, flattened to "kind:relative path", or deletes an entry and
 * looks at the return value, the log and the files left over. The finder's constructor refuses a
 * missing folder, so the folder has to exist before a finder is made. Cases that depend on the
 * derived log folder run in child processes and answer by exit code.
 */
#include "crashguard/dump_finder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "as_account.h"
#include "crashguard/crash_guard_exception.h"
#include "expect_error.h"
#include "log/testing/log_capture.h"
#include "platform/fileapi.h"
#include "platform/handleapi.h"
#include "platform/testing/fault_injection.h"
#include "platform/testing/winreg_test_support.h"
#include "platform/winerror.h"
#include "platform/winreg.h"
#include "root/text.h"
#include "sandbox.h"

namespace qel::crashguard {
namespace {

namespace p = qel::platform;
using root::to_wide;

// The same key that GetDumpRegistrySetting reads; a value put anywhere else would not reach the
// finder.
const wchar_t* const kCrashControl = L"System\\CurrentControlSet\\Control\\CrashControl";
// Its DataFolder value decides which folder a finder with an empty configured folder falls back
// to.
const wchar_t* const kBrenvaleKey = L"SOFTWARE\\Lumiscan\\Brenvale";

// Without an argument this is the folder itself, with no slash at its end; Found counts on that
// when it cuts the base off a path.
std::string Dumps(const std::string& relative = {}) {
  return test::sandbox_path(relative.empty() ? "dumps" : "dumps/" + relative);
}
// The content does not matter, as the finder never reads it. Several tests call this before the
// folder exists and so rely on write_file to create the parents.
std::string Touch(const std::string& path) { return test::write_file(path, "dump"); }

// Error output is merged into the captured text so that a failing command explains itself. The
// assertion leaves only this helper, not the calling test, which goes on with its next line.
void Sh(const std::string& command) {
  int status = -1;
  const std::string output = test::run_command(command + " 2>&1", &status);
  ASSERT_EQ(status, 0) << command << ": " << output;
}

// The text is stored with its terminating zero. The type is a parameter because REG_EXPAND_SZ
// makes the reader expand %NAME% parts, which REG_SZ does not.
void PutText(const wchar_t* key_path, const wchar_t* name, const std::wstring& text, p::DWORD type = p::REG_SZ) {
  p::HKEY key = p::testing::create_key(p::HKEY_LOCAL_MACHINE, key_path);
  ASSERT_EQ(p::testing::set_bytes(key, name, type, p::testing::utf16z(text)), 0);
  p::RegCloseKey(key);
}

// The found paths, relative to `base`, with their kinds.
std::vector<std::string> Found(const std::vector<DumpEntry>& entries, const std::string& base) {
  std::vector<std::string> result;
  // The extra 1 removes the separator: with base "/s/dumps" (8 characters) the path
  // "/s/dumps/a.dmp" of kind 1 becomes "1:a.dmp". The finder's order is kept, so the tests can
  // check it too.
  for (const DumpEntry& e : entries)
    result.push_back(std::to_string(e.kind) + ":" + root::to_narrow(e.path).substr(base.size() + 1));
  return result;
}

DumpFinder FinderOfDumps() {
  // Harmless when a test has already put files there: an existing folder is left as it is.
  std::filesystem::create_directories(Dumps());
  return DumpFinder(DumpFinderConfig{to_wide(Dumps())});
}

// Returns a copy of the exception so that a test can check its code and its text after the throw.
// An exception of another type is not caught here.
CrashGuardException ExceptionOf(const std::function<void()>& make) {
  try {
    make();
  } catch (const CrashGuardException& e) {
    return e;
  }
  ADD_FAILURE() << "no CrashGuardException";
  return CrashGuardException(L"", 0);
}

TEST(DumpFinder, ConfiguredFolderIsKeptAndMustExist) {
  std::filesystem::create_directories(Dumps());
  // The trailing backslash stays because the constructor strips one only from a folder it derived
  // itself.
  const DumpFinder finder(to_wide(Dumps()) + L"\\", L"qel");
  EXPECT_EQ(finder.Folder(), to_wide(Dumps()) + L"\\") << "a given folder is used unchanged";
  EXPECT_EQ(finder.Prefix(), L"qel");
  EXPECT_EQ(DumpFinderConfig{}.prefix, L"qel");

  const CrashGuardException missing = ExceptionOf([] { DumpFinder(DumpFinderConfig{to_wide(Dumps("absent"))}); });
  EXPECT_EQ(missing.Code(), 0x10007u);
  EXPECT_EQ(missing.code(), 0x10007);
  EXPECT_STREQ(missing.what(), "User-mode dump directory (BexalDataPath) does not exist");
  Touch(test::sandbox_path("a-file"));
  // An existing file is refused with the same code as a missing path, since its attributes lack
  // the directory bit.
  EXPECT_EQ(ExceptionOf([] { DumpFinder(DumpFinderConfig{to_wide(test::sandbox_path("a-file"))}); }).Code(), 0x10007u);
}

// The derived folder is computed once per process: each case runs in a child.
TEST(DumpFinderDeathTest, EmptyFolderIsTheProductsLogFolder) {
  // The data folder "data" must lead to "data/log" with no backslash at the end. The child reports
  // through its exit code alone: 0 when the folder matches, 1 when not.
  EXPECT_EXIT(
      {
        PutText(kBrenvaleKey, L"DataFolder", to_wide(test::sandbox_path("data")));
        std::filesystem::create_directories(test::sandbox_path("data/log"));
        const DumpFinder finder(DumpFinderConfig{});
        std::_Exit(finder.Folder() == to_wide(test::sandbox_path("data/log")) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(DumpFinderDeathTest, RelativeDerivedFolderIsRefused) {
  // The working folder is changed so that "log" does exist from there. The constructor's directory
  // check would therefore accept it, and only the test for a relative path can produce 0x10009.
  EXPECT_EXIT(
      {
        // An empty data folder gives the relative "log": never the working folder's files.
        PutText(kBrenvaleKey, L"DataFolder", L"");
        std::filesystem::create_directories(test::sandbox_path("work/log"));
        std::filesystem::current_path(test::sandbox_path("work"));
        const CrashGuardException e = ExceptionOf([] { DumpFinder(DumpFinderConfig{}); });
        const bool ok =
            e.Code() == 0x10009u && std::string(e.what()) == "Cannot retrieve Bexal dump directory from registry";
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(DumpFinder, DefaultMasksInTheirOrder) {
  Touch(Dumps("a.dmp"));
  Touch(Dumps("unp1.mdmp"));
  Touch(Dumps("b.txt"));
  Touch(Dumps("x.mdmp"));
  const DumpFinder finder = FinderOfDumps();
  // The order follows the masks and not the names: "unp*.mdmp" is listed before "*.dmp", although
  // a.dmp sorts first. x.mdmp lacks the "unp" prefix and b.txt fits neither mask.
  EXPECT_EQ(Found(finder.GetUserDumps(L"", false), Dumps()), (std::vector<std::string>{"1:unp1.mdmp", "1:a.dmp"}));
}

TEST(DumpFinder, MaskLists) {
  Touch(Dumps("a.dmp"));
  Touch(Dumps("unp2.mdmp"));
  const DumpFinder finder = FinderOfDumps();
  // A file is listed once per matching mask, and a ';' at the end adds no mask. A leading ';'
  // gives an empty mask that matches nothing, so ";*.dmp" lists a.dmp once. A lone ';' is not an
  // empty list: it yields one empty mask, the defaults are not used and nothing is found. "*.DMP"
  // shows that case is ignored.
  const struct {
    const wchar_t* masks;
    std::vector<std::string> found;
  } cases[] = {
      {L"*.dmp;a*.dmp", {"1:a.dmp", "1:a.dmp"}},
      {L"*.dmp;a*.dmp;", {"1:a.dmp", "1:a.dmp"}},
      {L";*.dmp", {"1:a.dmp"}},
      {L";", {}},
      {L"*.DMP", {"1:a.dmp"}},
      {L"unp*.mdmp", {"1:unp2.mdmp"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(root::to_narrow(c.masks));
    EXPECT_EQ(Found(finder.GetUserDumps(c.masks, false), Dumps()), c.found);
  }
}

TEST(DumpFinder, RecursionReachesSubfoldersButNoLinkedFolder) {
  Touch(Dumps("top.dmp"));
  Touch(Dumps("sub/deeper/inner.dmp"));
  Touch(test::sandbox_path("elsewhere/secret.dmp"));
  // The linked folder holds a file that fits the mask, so following the link would add a third
  // entry to the recursive list.
  Sh("ln -s '" + test::sandbox_path("elsewhere") + "' '" + Dumps("linked") + "'");
  const DumpFinder finder = FinderOfDumps();
  EXPECT_EQ(Found(finder.GetUserDumps(L"*.dmp", false), Dumps()), std::vector<std::string>{"1:top.dmp"});
  std::vector<std::string> recursive = Found(finder.GetUserDumps(L"*.dmp", true), Dumps());
  // Sorted because this test does not depend on the order in which subfolders are visited.
  std::sort(recursive.begin(), recursive.end());
  EXPECT_EQ(recursive, (std::vector<std::string>{"1:sub/deeper/inner.dmp", "1:top.dmp"}));
}

TEST(DumpFinder, LinksAndFifosNamedLikeDumpsAreSkipped) {
  log::test::log_capture log;
  Touch(Dumps("real.dmp"));
  Touch(test::sandbox_path("target.bin"));
  Sh("ln -s '" + test::sandbox_path("target.bin") + "' '" + Dumps("link.dmp") + "'");
  Sh("ln -s '" + test::sandbox_path("nowhere") + "' '" + Dumps("dangling.dmp") + "'");
  Sh("mkfifo '" + Dumps("pipe.dmp") + "'");
  const DumpFinder finder = FinderOfDumps();
  EXPECT_EQ(Found(finder.GetUserDumps(L"*.dmp", true), Dumps()), std::vector<std::string>{"1:real.dmp"});
  // AppendEntry logs an error when it cannot read a file's time. An empty error log shows that the
  // dangling link was dropped as a link and not through such a failure.
  EXPECT_TRUE(log.messages("error").empty());
}

TEST(DumpFinder, NameHoldingABackslashIsLoggedAsSkipped) {
  log::test::log_capture log;
  Touch(Dumps("a\\b.dmp"));
  // This is the file that the path of "a\b.dmp" would name once the backslash is read as a
  // separator. It exists so that a mistaken entry would point at a real file.
  Touch(Dumps("a/b.dmp"));
  const DumpFinder finder = FinderOfDumps();
  EXPECT_TRUE(finder.GetUserDumps(L"*.dmp", false).empty()) << "the other file is in a subfolder";
  EXPECT_EQ(
      log.messages("warning", "dmp_analyze"),
      std::vector<std::string>{"Skipped '" + Dumps("a\\b.dmp") + "': a file name holding '\\' cannot be addressed"});
}

TEST(DumpFinder, TimesAreWholeSecondsSince1970) {
  Touch(Dumps("new.dmp"));
  Touch(Dumps("2024.dmp"));
  Touch(Dumps("old.dmp"));
  // The fraction must be cut off and not rounded: 1704067200.7 s is 17,040,672,007,000,000 ticks,
  // and dividing by 10,000,000 and multiplying again leaves 17,040,672,000,000,000.
  Sh("touch -m -d '@1704067200.7' '" + Dumps("2024.dmp") + "'");
  Sh("touch -m -d '1960-06-01 12:00:00 UTC' '" + Dumps("old.dmp") + "'");
  const DumpFinder finder = FinderOfDumps();
  // The file's own name serves as the mask, so one entry is expected. The -1 for an empty list
  // cannot be mistaken for the 0 of a file dated before 1970.
  const auto time_of = [&](const char* name) {
    const std::vector<DumpEntry> entries = finder.GetUserDumps(to_wide(std::string(name)), false);
    EXPECT_EQ(entries.size(), 1u) << name;
    return entries.empty() ? -1 : entries[0].time;
  };
  const long long stat_seconds = std::stoll(test::run_command("stat -c %Y '" + Dumps("new.dmp") + "'"));
  EXPECT_EQ(time_of("new.dmp"), stat_seconds * 10'000'000);
  EXPECT_EQ(time_of("2024.dmp"), 17'040'672'000'000'000) << "2024-01-01 00:00:00.7 without the 0.7 s";
  EXPECT_EQ(time_of("old.dmp"), 0) << "before 1970";
}

// Provides a minidump folder with one dump and one text file and points MinidumpDir at it.
// DumpFile is left unset, and each test decides whether to write it.
class KernelDumps : public ::testing::Test {
 protected:
  void SetUp() override {
    // Listing kernel dumps does not read this folder, but the finder's constructor insists that it
    // exists.
    std::filesystem::create_directories(Dumps());
    std::filesystem::create_directories(test::sandbox_path("windows/Minidump"));
    PutText(kCrashControl, L"MinidumpDir", to_wide(test::sandbox_path("windows/Minidump")));
    Touch(test::sandbox_path("windows/Minidump/121724-01.dmp"));
    Touch(test::sandbox_path("windows/Minidump/notes.txt"));
  }
  std::vector<std::string> List(const wchar_t* masks) {
    return Found(DumpFinder(DumpFinderConfig{to_wide(Dumps())}).GetKernelDumps(masks), test::sandbox_path("windows"));
  }
  // As a member it is in place before SetUp runs, so it captures the log for the whole test.
  log::test::log_capture log_;
};

TEST_F(KernelDumps, FullDumpFirstOncePerMatchingMask) {
  Touch(test::sandbox_path("windows/MEMORY.DMP"));
  ::setenv("QEL_TEST_WINDOWS", test::sandbox_path("windows").c_str(), 1);
  // The expandable type makes the lookup replace %QEL_TEST_WINDOWS% with the folder set in the
  // environment above; unexpanded, the path would lead to no file.
  PutText(kCrashControl, L"DumpFile", L"%QEL_TEST_WINDOWS%\\MEMORY.DMP", p::REG_EXPAND_SZ);
  EXPECT_EQ(List(L""), (std::vector<std::string>{"4:MEMORY.DMP", "2:Minidump/121724-01.dmp"}));
  // MEMORY.DMP fits "*.dmp" and "MEM*" and appears twice. The minidump folder is then searched
  // mask by mask: the first finds the dump, the second nothing, the third the text file.
  EXPECT_EQ(List(L"*.dmp;MEM*;*.txt"), (std::vector<std::string>{"4:MEMORY.DMP", "4:MEMORY.DMP",
                                                                 "2:Minidump/121724-01.dmp", "2:Minidump/notes.txt"}));
  EXPECT_EQ(List(L"*.txt"), std::vector<std::string>{"2:Minidump/notes.txt"}) << "DumpFile not matched";
  EXPECT_TRUE(log_.messages("error").empty());
}

TEST_F(KernelDumps, MissingDumpFileGivesNoEntryAndNoLog) {
  // The value is present but its file is not. The search of the parent folder simply comes back
  // empty, which is no error, so nothing is logged at any level.
  PutText(kCrashControl, L"DumpFile", to_wide(test::sandbox_path("windows/MEMORY.DMP")));
  EXPECT_EQ(List(L""), std::vector<std::string>{"2:Minidump/121724-01.dmp"});
  EXPECT_TRUE(log_.messages().empty());
}

// Holds only while no DumpFile value is left from another test. The lookup then throws, and since
// full and mini dumps are gathered in separate try blocks, the minidumps are still listed.
TEST_F(KernelDumps, MissingDumpFileValueIsLoggedAndMinidumpsStillListed) {
  EXPECT_EQ(List(L""), std::vector<std::string>{"2:Minidump/121724-01.dmp"});
  ASSERT_EQ(log_.messages("error", "dmp_analyze").size(), 1u);
  EXPECT_NE(log_.messages("error", "dmp_analyze")[0].find("Error enumerating full kernel dumps"), std::string::npos);
}

TEST_F(KernelDumps, MissingMinidumpValueIsLogged) {
  Touch(test::sandbox_path("windows/MEMORY.DMP"));
  PutText(kCrashControl, L"DumpFile", to_wide(test::sandbox_path("windows/MEMORY.DMP")));
  // Takes back the value that SetUp wrote. The full dump has been collected by the time this
  // lookup fails, and it stays in the result.
  p::HKEY key = p::testing::open_key(p::HKEY_LOCAL_MACHINE, kCrashControl);
  p::RegDeleteValueW(key, L"MinidumpDir");
  p::RegCloseKey(key);
  EXPECT_EQ(List(L""), std::vector<std::string>{"4:MEMORY.DMP"});
  EXPECT_TRUE(log_.contains("error", "Error enumerating mini kernel dumps"));
}

TEST(DumpRegistrySetting, ErrorsCarryTheirCodes) {
  const exceptions::error missing = test::error_of([] { GetDumpRegistrySetting(L"DumpFile"); });
  // The registry's own code for a missing value (file not found) is passed on unchanged under the
  // new message.
  EXPECT_EQ(missing.code(), 2);
  EXPECT_STREQ(missing.what(), "QueryValue failed in GetDumpRegistrySetting");
  // Both sides of the limit: 259 characters and a terminator just fill MAX_PATH (260), while 260
  // characters leave no room for the terminator.
  PutText(kCrashControl, L"DumpFile", std::wstring(259, L'x'));
  EXPECT_EQ(GetDumpRegistrySetting(L"DumpFile").size(), 259u);
  PutText(kCrashControl, L"DumpFile", std::wstring(260, L'x'));
  const exceptions::error too_long = test::error_of([] { GetDumpRegistrySetting(L"DumpFile"); });
  EXPECT_EQ(too_long.code(), 111);
  EXPECT_STREQ(too_long.what(), "Path exceeds MAX_PATH");
}

TEST(DumpFinder, DeleteTakesTheStatusFileAlong) {
  log::test::log_capture log;
  const DumpFinder finder = FinderOfDumps();
  Touch(Dumps("with.dmp"));
  Touch(Dumps("with.dmp.status"));
  Touch(Dumps("alone.dmp"));
  // A directory with the companion's name is passed over by the attribute check. No deletion is
  // tried on it, so the result stays true.
  std::filesystem::create_directories(Dumps("folder.dmp.status"));
  Touch(Dumps("folder.dmp"));
  EXPECT_TRUE(finder.DeleteDump(DumpEntry{to_wide(Dumps("with.dmp")), UserDump, 0}));
  EXPECT_TRUE(finder.Delete(DumpEntry{to_wide(Dumps("alone.dmp")), UserDump, 0}));
  EXPECT_TRUE(finder.DeleteDump(DumpEntry{to_wide(Dumps("folder.dmp")), UserDump, 0}));
  EXPECT_FALSE(std::filesystem::exists(Dumps("with.dmp")));
  EXPECT_FALSE(std::filesystem::exists(Dumps("with.dmp.status")));
  EXPECT_FALSE(std::filesystem::exists(Dumps("alone.dmp")));
  EXPECT_TRUE(std::filesystem::is_directory(Dumps("folder.dmp.status"))) << "a folder is no status file";
  EXPECT_TRUE(log.messages().empty());
}

TEST(DumpFinder, FailedDeletionsAreLoggedAndTheOtherFileStillTried) {
  log::test::log_capture log;
  const DumpFinder finder = FinderOfDumps();
  // Only the companion exists. The dump's deletion fails with error 2, yet the companion goes too,
  // because DeleteDump puts that deletion on the left of its && and so runs it whatever came
  // before.
  Touch(Dumps("gone.dmp.status"));
  EXPECT_FALSE(finder.DeleteDump(DumpEntry{to_wide(Dumps("gone.dmp")), UserDump, 0}));
  EXPECT_FALSE(std::filesystem::exists(Dumps("gone.dmp.status")));
  EXPECT_EQ(log.messages("warning", "dmp_analyze"),
            std::vector<std::string>{"Failed to delete obsolete payload " + Dumps("gone.dmp") + " due to error: 2"});

  p::testing::failure_scope faults;
  Touch(Dumps("kept.dmp"));
  Touch(Dumps("kept.dmp.status"));
  // The failure is tied to the companion's name, so the dump itself is still deleted and the
  // result is false because of the companion alone.
  p::testing::inject_failure("DeleteFileW", p::ERROR_ACCESS_DENIED, 1, "kept.dmp.status");
  EXPECT_FALSE(finder.DeleteDump(DumpEntry{to_wide(Dumps("kept.dmp")), UserDump, 0}));
  EXPECT_FALSE(std::filesystem::exists(Dumps("kept.dmp")));
  EXPECT_TRUE(std::filesystem::exists(Dumps("kept.dmp.status")));
  // The capture still holds the warning from the first half of the test, so the newest message is
  // the one to compare.
  EXPECT_EQ(log.messages("warning", "dmp_analyze").back(),
            "Failed to delete payload status " + Dumps("kept.dmp.status") + " due to error: 5");
}

// A dump still held by a writer stays, with its companion, whoever holds it: a program that does
// not use the platform's files (held for writing), the crash guard's own open (all access,
// sharing reading only), and an open that only reads but does not share deleting (the deletion
// itself is refused). Each is the sharing violation 32; once the holder is gone it is deleted.
TEST(DumpFinder, ADumpThatIsStillHeldIsNotDeleted) {
  const DumpFinder finder = FinderOfDumps();
  const std::string dump = Touch(Dumps("held.dmp"));
  // Each case opens the file only when hold is called, so one holder exists at a time. The
  // returned release keeps its descriptor or handle by value, as it outlives that call.
  const struct {
    const char* what;
    std::function<std::function<void()>()> hold;  // gives the release
  } cases[] = {
      {"another program's writer",
       [&]() -> std::function<void()> {
         const int fd = ::open(dump.c_str(), O_WRONLY | O_CLOEXEC);
         return [fd] { ::close(fd); };
       }},
      {"the crash guard's writer",
       [&]() -> std::function<void()> {
         const p::HANDLE file = p::CreateFileW(to_wide(dump).c_str(), p::GENERIC_ALL, p::FILE_SHARE_READ, nullptr,
                                               p::OPEN_EXISTING, p::FILE_ATTRIBUTE_NORMAL, nullptr);
         return [file] { p::CloseHandle(file); };
       }},
      {"a reader that does not share deleting",
       [&]() -> std::function<void()> {
         const p::HANDLE file = p::CreateFileW(to_wide(dump).c_str(), p::GENERIC_READ, p::FILE_SHARE_READ, nullptr,
                                               p::OPEN_EXISTING, p::FILE_ATTRIBUTE_NORMAL, nullptr);
         return [file] { p::CloseHandle(file); };
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous round ended by deleting both files, so they are made anew each time.
    Touch(dump);
    Touch(dump + ".status");
    // A new capture per round makes the first warning belong to the current holder.
    log::test::log_capture log;
    const std::function<void()> release = c.hold();
    EXPECT_FALSE(finder.DeleteDump(DumpEntry{to_wide(dump), UserDump, 0}));
    EXPECT_TRUE(std::filesystem::exists(dump));
    const std::vector<std::string> warnings = log.messages("warning", "dmp_analyze");
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(warnings.front(), "Failed to delete obsolete payload " + dump + " due to error: 32");
    // The same call must succeed once the holder is gone, which shows that nothing else had kept
    // the dump.
    release();
    EXPECT_TRUE(finder.DeleteDump(DumpEntry{to_wide(dump), UserDump, 0}));
    EXPECT_FALSE(std::filesystem::exists(dump));
    EXPECT_FALSE(std::filesystem::exists(dump + ".status"));
  }
}

// An ordinary account's folder may hold dumps of another account (root here), whose writers it
// cannot see: it deletes none of them, readable or not, writer or none, and still deletes its
// own dump.
TEST(DumpFinder, AnOrdinaryAccountDeletesNoDumpWhoseWritersItCannotSee) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another account needs root";
  // Lets the other account reach the dump folder through the sandbox's root.
  std::filesystem::permissions(test::sandbox_root(), std::filesystem::perms(0755));
  const DumpFinder finder = FinderOfDumps();
  std::filesystem::create_directories(Dumps());
  // Removing a file needs write access to its folder, not to the file. With the folder handed
  // over, the system itself would permit the deletions, so a refusal comes from the finder.
  ASSERT_EQ(::chown(Dumps().c_str(), 65534, 65534), 0);
  const std::string roots = Touch(Dumps("roots.dmp"));
  const std::string unreadable = Touch(Dumps("unreadable.dmp"));
  ASSERT_EQ(::chmod(unreadable.c_str(), 0600), 0);
  const std::string own = Touch(Dumps("own.dmp"));
  ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
  // Exit code 1 means that DeleteDump reported success, 0 that it did not.
  const auto deleted_by_nobody = [&](const std::string& dump) {
    return test::exit_code_as_account(65534, [&] {
      return finder.DeleteDump(DumpEntry{to_wide(dump), UserDump, 0}) ? 1 : 0;
    });
  };
  EXPECT_EQ(deleted_by_nobody(roots), 0);
  EXPECT_TRUE(std::filesystem::exists(roots));
  EXPECT_EQ(deleted_by_nobody(unreadable), 0);
  EXPECT_TRUE(std::filesystem::exists(unreadable));
  EXPECT_EQ(deleted_by_nobody(own), 1);
  EXPECT_FALSE(std::filesystem::exists(own));
  EXPECT_TRUE(finder.DeleteDump(DumpEntry{to_wide(roots), UserDump, 0})) << "root sees every writer";
}

TEST(DumpFinder, DeletingALinkRemovesTheLinkOnly) {
  const DumpFinder finder = FinderOfDumps();
  Touch(test::sandbox_path("precious"));
  Sh("ln -s '" + test::sandbox_path("precious") + "' '" + Dumps("l.dmp") + "'");
  Sh("ln -s '" + test::sandbox_path("precious") + "' '" + Dumps("l.dmp.status") + "'");
  // The listing skips links, but DeleteDump takes the entry it is given. Both links are removed as
  // directory entries, and the file they name is left alone.
  EXPECT_TRUE(finder.DeleteDump(DumpEntry{to_wide(Dumps("l.dmp")), UserDump, 0}));
  EXPECT_FALSE(std::filesystem::is_symlink(Dumps("l.dmp")));
  EXPECT_FALSE(std::filesystem::is_symlink(Dumps("l.dmp.status")));
  EXPECT_TRUE(std::filesystem::exists(test::sandbox_path("precious")));
}

}  // namespace
}  // namespace qel::crashguard
