/*
 * Checks the platform layer's file calls on real files in a sandbox: moves made at once or put off
 * to the next boot, copies, renames through an open handle, and the records of symbolic links. A
 * test writes its files, converts their UTF-8 paths to wide strings for the call, then looks at
 * the files as well as the result, so that a refused call is also seen to leave content alone.
 * Expected error codes are read right after the failing call, before another call can change them.
 * The delayed moves also depend on QEL_BOOT_ID, which is process-wide and so is unset again.
 */
#include "platform/winbase.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/errhandlingapi.h"
#include "platform/fileapi.h"
#include "platform/handleapi.h"
#include "platform/ioapiset.h"
#include "platform/unicode.h"
#include "platform/winerror.h"
#include "sandbox.h"
#include "test_helpers.h"

namespace qel::platform {
namespace {

using qel::test::read_file;
using qel::test::sandbox_path;
using qel::test::write_file;

TEST(WinBase, MoveReplacesOnlyWhenAsked) {
  write_file(sandbox_path("a"), "A");
  write_file(sandbox_path("b"), "B");
  EXPECT_FALSE(MoveFileExW(unicode::utf8_to_wide(sandbox_path("a")).c_str(),
                           unicode::utf8_to_wide(sandbox_path("b")).c_str(), 0));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(read_file(sandbox_path("b")), "B");
  EXPECT_TRUE(MoveFileExW(unicode::utf8_to_wide(sandbox_path("a")).c_str(),
                          unicode::utf8_to_wide(sandbox_path("b")).c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(read_file(sandbox_path("b")), "A");
  EXPECT_FALSE(qel::test::path_exists(sandbox_path("a")));
  // The source exists and the destination is free, so the error can only come from the flags.
  EXPECT_FALSE(MoveFileExW(unicode::utf8_to_wide(sandbox_path("b")).c_str(),
                           unicode::utf8_to_wide(sandbox_path("c")).c_str(), 0x100));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// The boot id has to be set before the moves are queued, because the queue runs only once the id
// differs from the one in force at queuing.
TEST(WinBase, DelayedOperationsRunAfterTheNextBoot) {
  write_file(sandbox_path("doomed"), "x");
  write_file(sandbox_path("moved"), "y");
  ::setenv("QEL_BOOT_ID", "first-boot", 1);
  // A null destination queues a deletion instead of a move.
  ASSERT_TRUE(MoveFileExW(unicode::utf8_to_wide(sandbox_path("doomed")).c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  // The line break in the new name checks that the stored queue keeps such a name as one entry.
  ASSERT_TRUE(MoveFileExW(unicode::utf8_to_wide(sandbox_path("moved")).c_str(),
                          unicode::utf8_to_wide(sandbox_path("new\nname")).c_str(), MOVEFILE_DELAY_UNTIL_REBOOT));
  EXPECT_EQ(RunPendingFileOperations(), 0u);  // same boot: nothing yet
  EXPECT_TRUE(qel::test::path_exists(sandbox_path("doomed")));
  ::setenv("QEL_BOOT_ID", "second-boot", 1);
  // The count covers both kinds of operation: one deletion and one move.
  EXPECT_EQ(RunPendingFileOperations(), 2u);
  ::unsetenv("QEL_BOOT_ID");
  EXPECT_FALSE(qel::test::path_exists(sandbox_path("doomed")));
  EXPECT_EQ(read_file(sandbox_path("new\nname")), "y");
  // The queue file stays but is emptied, so a later run has nothing to repeat.
  EXPECT_EQ(read_file(sandbox_path("var/lib/qel/pending-file-operations")), "");
}

// A run with nothing queued must not create the lock file or even its folder as a side effect.
TEST(WinBase, NoDelayedOperationsLeaveNothingBehind) {
  EXPECT_EQ(RunPendingFileOperations(), 0u);
  EXPECT_FALSE(qel::test::path_exists(sandbox_path("var/lib/qel/pending-file-operations.lock")));
  EXPECT_FALSE(qel::test::path_exists(sandbox_path("var/lib/qel")));
}

TEST(WinBase, CopyKeepsBytesAndNeverWritesThroughALink) {
  std::string bytes(200000, '\0');
  // Since 7 is odd, the low byte of i * 7 takes all 256 values, zero included, before it repeats;
  // i = 37 gives 259, stored as 3. A copy that stops at a zero byte or ends early therefore shows.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  write_file(sandbox_path("src"), bytes);
  ::chmod(sandbox_path("src").c_str(), 0640);
  ASSERT_TRUE(CopyFileW(unicode::utf8_to_wide(sandbox_path("src")).c_str(),
                        unicode::utf8_to_wide(sandbox_path("dst")).c_str(), TRUE));
  EXPECT_EQ(read_file(sandbox_path("dst")), bytes);
  struct stat st {};
  ::stat(sandbox_path("dst").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // The destination now exists. A copy reports this as ERROR_FILE_EXISTS, while a move reports
  // ERROR_ALREADY_EXISTS.
  EXPECT_FALSE(CopyFileW(unicode::utf8_to_wide(sandbox_path("src")).c_str(),
                         unicode::utf8_to_wide(sandbox_path("dst")).c_str(), TRUE));
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  write_file(sandbox_path("victim"), "keep");
  ::symlink(sandbox_path("victim").c_str(), sandbox_path("planted").c_str());
  // Permission to overwrite does not extend to links: the copy is refused with either value, and
  // the link's target keeps its content.
  for (BOOL fail_if_exists : {TRUE, FALSE}) {
    EXPECT_FALSE(CopyFileW(unicode::utf8_to_wide(sandbox_path("src")).c_str(),
                           unicode::utf8_to_wide(sandbox_path("planted")).c_str(), fail_if_exists));
    EXPECT_EQ(read_file(sandbox_path("victim")), "keep");
  }
}

// Builds the variable-length record for a rename by handle. The buffer holds the fixed part, the
// name and its terminator, but FileNameLength counts bytes without the terminator: with 4-byte
// characters "taken" gives 20, while 24 bytes are copied. The vector starts zeroed, so fields not
// set here are zero.
std::vector<std::uint8_t> rename_info(const std::wstring& name, bool replace) {
  std::vector<std::uint8_t> buffer(offsetof(FILE_RENAME_INFO, FileName) + sizeof(WCHAR) * (name.size() + 1));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = replace;
  info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(WCHAR));
  std::memcpy(info->FileName, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
  return buffer;
}

TEST(WinBase, RenameByHandleFollowsTheFile) {
  write_file(sandbox_path("log"), "1");
  write_file(sandbox_path("taken"), "2");
  HANDLE h = CreateFileW(unicode::utf8_to_wide(sandbox_path("log")).c_str(), GENERIC_WRITE | DELETE, 7, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  auto info = rename_info(L"taken", false);
  // The record is well formed, so only the unknown information class can cause this error.
  EXPECT_FALSE(SetFileInformationByHandle(h, static_cast<FILE_INFO_BY_HANDLE_CLASS>(99), info.data(),
                                          static_cast<DWORD>(info.size())));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(SetFileInformationByHandle(h, FileRenameInfo, info.data(), static_cast<DWORD>(info.size())));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  info = rename_info(L"log.old", false);  // a bare name stays in the folder
  ASSERT_TRUE(SetFileInformationByHandle(h, FileRenameInfo, info.data(), static_cast<DWORD>(info.size())));
  // The first rename already took away the name the handle was opened with, so this one works only
  // if the layer finds the file's present name.
  info = rename_info(unicode::utf8_to_wide(sandbox_path("final")), false);
  ASSERT_TRUE(SetFileInformationByHandle(h, FileRenameInfo, info.data(), static_cast<DWORD>(info.size())));
  CloseHandle(h);
  EXPECT_EQ(read_file(sandbox_path("final")), "1");
  EXPECT_EQ(read_file(sandbox_path("taken")), "2");
  EXPECT_FALSE(qel::test::path_exists(sandbox_path("log.old")));
}

TEST(WinBase, ReparseRecordOfLinks) {
  ::symlink("/some/where", sandbox_path("absolute").c_str());
  ::symlink("rel/x", sandbox_path("relative").c_str());
  write_file(sandbox_path("plain"), "");
  // Neither target has to exist, as the link itself is read. The absolute one gains a
  // four-character prefix, making 15 characters or 60 bytes; the relative one stays as written and
  // is marked by the flag.
  const std::tuple<const char*, std::wstring, DWORD> cases[] = {{"absolute", L"\\??\\/some/where", 0},
                                                                {"relative", L"rel/x", SYMLINK_FLAG_RELATIVE}};
  for (const auto& [name, substitute, flags] : cases) {
    SCOPED_TRACE(name);
    HANDLE h = CreateFileW(unicode::utf8_to_wide(sandbox_path(name)).c_str(), SYNCHRONIZE, 1, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The alignment lets the name be read in place as wchar_t below, given a name offset that is a
    // multiple of 4.
    alignas(8) std::uint8_t buffer[1024];
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer, sizeof buffer, &returned, nullptr));
    DWORD tag = 0, record_flags = 0;
    std::uint16_t offset = 0, length = 0;
    // The fields are copied out at their fixed byte positions in the record: tag at 0, substitute
    // name offset at 8 and length at 10, flags at 16.
    std::memcpy(&tag, buffer, 4);
    std::memcpy(&offset, buffer + 8, 2);
    std::memcpy(&length, buffer + 10, 2);
    std::memcpy(&record_flags, buffer + 16, 4);
    EXPECT_EQ(tag, IO_REPARSE_TAG_SYMLINK);
    EXPECT_EQ(record_flags, flags);
    // The offset counts from the start of the names at byte 20. The length is in bytes, so it is
    // divided by the character size, and no terminator is relied on.
    EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(buffer + 20 + offset), length / sizeof(WCHAR)), substitute);
    CloseHandle(h);
  }
  // An ordinary file opens with the same flags as a link; the difference shows only when its
  // record is asked for.
  HANDLE h = CreateFileW(unicode::utf8_to_wide(sandbox_path("plain")).c_str(), SYNCHRONIZE, 1, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  std::uint8_t buffer[64];
  EXPECT_FALSE(DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer, sizeof buffer, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NOT_A_REPARSE_POINT);
  CloseHandle(h);
}

}  // namespace
}  // namespace qel::platform
