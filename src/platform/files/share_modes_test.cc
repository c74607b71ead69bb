// Share modes of open files, kept among every open made through the layer: two handles of this
// process, a second process, a process of another account; deletions and renames against them;
// and what file writers the layer sees (QueryFileWriters), also those that do not use it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

#include "as_account.h"
#include "platform/errhandlingapi.h"
#include "platform/file_writers.h"
#include "platform/fileapi.h"
#include "platform/handleapi.h"
#include "platform/ntifs.h"
#include "platform/testing/fault_injection.h"
#include "platform/unicode.h"
#include "platform/winbase.h"
#include "platform/winerror.h"
#include "sandbox.h"

namespace qel::platform {
namespace {

using qel::test::read_file;
using qel::test::sandbox_path;
using qel::test::write_file;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::wstring wide(const std::string& path) { return unicode::utf8_to_wide(path); }

HANDLE open_file(const std::string& path, DWORD access, DWORD share, DWORD disposition = OPEN_EXISTING) {
  return CreateFileW(wide(path).c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A second process that runs `hold` (an open it keeps), tells its result (a byte: 1 held, 0 not)
// and then keeps everything open until the test ends it. As `uid` when it is not 0.
class holder_process {
 public:
  explicit holder_process(const std::function<bool()>& hold, uid_t uid = 0) {
    int told[2], ended[2];
    if (::pipe(told) != 0 || ::pipe(ended) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(told[0]);
      ::close(ended[1]);
      // A process that gave up root is not dumpable, which hides its /proc entries from its
      // new account; a program that account starts is.
      const bool changed = uid == 0 || (::setgid(uid) == 0 && ::setuid(uid) == 0 && ::prctl(PR_SET_DUMPABLE, 1) == 0);
      const char held = changed && hold() ? 1 : 0;
      if (::write(told[1], &held, 1) != 1) ::_exit(1);
      char byte = 0;
      while (::read(ended[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(told[1]);
    ::close(ended[0]);
    end_ = ended[1];
    char held = 0;
    held_ = pid_ > 0 && ::read(told[0], &held, 1) == 1 && held == 1;
    ::close(told[0]);
  }
  holder_process(const holder_process&) = delete;
  holder_process& operator=(const holder_process&) = delete;
  ~holder_process() { end(); }
  bool held() const { return held_; }
  // Ends the process and waits for it: everything it held is closed.
  void end() {
    if (pid_ <= 0) return;
    ::close(end_);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int end_ = -1;
  bool held_ = false;
};

// The layer's open in the holder: the handle stays open until the process ends.
std::function<bool()> layer_open(const std::string& path, DWORD access, DWORD share) {
  return [=] { return open_file(path, access, share) != INVALID_HANDLE_VALUE; };
}

// What an open of a second handle gives while the first one is open, in this process; the
// same rules as on Windows.
TEST(ShareModes, TwoOpensOfOneFileConflictAsOnWindows) {
  const struct {
    const char* name;
    DWORD first_access, first_share, second_access, second_share;
    bool opens;
  } cases[] = {
      {"readers sharing reading", GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, true},
      {"a reader that denies writing, then a writer", GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE, kShareAll, false},
      {"a writer, then a reader that denies writing", GENERIC_WRITE, kShareAll, GENERIC_READ, FILE_SHARE_READ, false},
      {"a writer sharing all, a reader sharing all", GENERIC_ALL, kShareAll, GENERIC_READ, kShareAll, true},
      {"the crash guard's dump, a reader sharing all", GENERIC_ALL, FILE_SHARE_READ, GENERIC_READ, kShareAll, true},
      {"the crash guard's dump, a second writer", GENERIC_ALL, FILE_SHARE_READ, FILE_APPEND_DATA, kShareAll, false},
      {"the crash guard's dump, a deleting open", GENERIC_ALL, FILE_SHARE_READ, DELETE, kShareAll, false},
      {"a deleting open, then one that denies deleting", DELETE, kShareAll, GENERIC_READ, FILE_SHARE_READ, false},
      {"deleting shared", GENERIC_READ, kShareAll, DELETE, kShareAll, true},
      {"nothing shared, then attributes only", GENERIC_READ, 0, FILE_READ_ATTRIBUTES, 0, true},
      {"nothing shared, then a reader", GENERIC_READ, 0, GENERIC_READ, kShareAll, false},
      {"attributes only, then nothing shared", FILE_READ_ATTRIBUTES, 0, GENERIC_ALL, 0, true},
      {"executing counts as reading", GENERIC_EXECUTE, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_WRITE, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write_file(sandbox_path("shared"), "content");
    HANDLE first = open_file(path, c.first_access, c.first_share);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    HANDLE second = open_file(path, c.second_access, c.second_share);
    EXPECT_EQ(second != INVALID_HANDLE_VALUE, c.opens);
    if (second == INVALID_HANDLE_VALUE) {
      EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    } else {
      CloseHandle(second);
    }
    CloseHandle(first);
    // Closed, the first handle refuses nothing.
    HANDLE again = open_file(path, c.second_access, c.second_share);
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    CloseHandle(again);
  }
}

// The crash guard opens its dump for all access, sharing reading only: while it writes, no other
// process deletes, renames, replaces or writes the file, whatever its account; a reader that
// shares writing reads it. Once the writer is gone all of it works.
TEST(ShareModes, AnotherProcessesOpenRefusesDeletionsRenamesAndWriters) {
  const std::string path = write_file(sandbox_path("dumps/held.mdmp"), "MDMP");
  ::chmod(qel::test::sandbox_root().c_str(), 0755);
  ::chmod(sandbox_path("dumps").c_str(), 0777);
  ::chmod(path.c_str(), 0666);
  const std::string other = write_file(sandbox_path("dumps/other.mdmp"), "other");
  for (const uid_t uid : {uid_t{0}, uid_t{65534}}) {
    SCOPED_TRACE(uid);
    if (uid != 0 && ::geteuid() != 0) continue;
    holder_process writer(layer_open(path, GENERIC_ALL, FILE_SHARE_READ), uid);
    ASSERT_TRUE(writer.held());
    EXPECT_FALSE(DeleteFileW(wide(path).c_str()));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(MoveFileExW(wide(path).c_str(), wide(path + ".moved").c_str(), 0));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(MoveFileExW(wide(other).c_str(), wide(path).c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(open_file(path, GENERIC_WRITE, kShareAll), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    // Refused before the truncation: the writer's bytes stay.
    EXPECT_EQ(open_file(path, GENERIC_WRITE, kShareAll, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(read_file(path), "MDMP");
    HANDLE reader = open_file(path, GENERIC_READ, kShareAll);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE);
    CloseHandle(reader);
    EXPECT_TRUE(std::filesystem::exists(path));
    writer.end();
  }
  EXPECT_TRUE(MoveFileExW(wide(path).c_str(), wide(path + ".moved").c_str(), 0));
  EXPECT_TRUE(DeleteFileW(wide(path + ".moved").c_str()));
}

BOOL rename_by_handle(HANDLE file, const std::string& target) {
  const std::wstring name = wide(target);
  std::string buffer(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(WCHAR), '\0');
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(WCHAR));
  std::copy(name.begin(), name.end(), info->FileName);
  return SetFileInformationByHandle(file, FileRenameInfo, info, static_cast<DWORD>(buffer.size()));
}

// A write-only open keeps its share mode too (its marks need a second, reading descriptor), and
// a renaming handle is refused by another open that does not share deleting.
TEST(ShareModes, WriteOnlyOpensAndRenamesByHandleKeepTheRules) {
  const std::string path = write_file(sandbox_path("w/file"), "x");
  HANDLE writer = open_file(path, GENERIC_WRITE, 0);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  EXPECT_EQ(open_file(path, GENERIC_READ, kShareAll), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  HANDLE renamer = open_file(path, DELETE, kShareAll);
  EXPECT_EQ(renamer, INVALID_HANDLE_VALUE);
  CloseHandle(writer);
  HANDLE reader = open_file(path, GENERIC_READ, FILE_SHARE_READ);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  renamer = open_file(path, DELETE | FILE_READ_DATA, kShareAll);
  EXPECT_EQ(renamer, INVALID_HANDLE_VALUE) << "the reader does not share deleting";
  CloseHandle(reader);
  reader = open_file(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE);
  renamer = open_file(path, DELETE | FILE_READ_DATA, kShareAll);
  ASSERT_NE(renamer, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(rename_by_handle(renamer, sandbox_path("w/renamed")));
  CloseHandle(reader);
  CloseHandle(renamer);
  // A handle that denies deleting refuses the rename through another handle.
  HANDLE denying = open_file(sandbox_path("w/renamed"), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_NE(denying, INVALID_HANDLE_VALUE);
  HANDLE plain = open_file(sandbox_path("w/renamed"), GENERIC_READ, kShareAll);
  ASSERT_NE(plain, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(rename_by_handle(plain, path));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  CloseHandle(denying);
  EXPECT_TRUE(rename_by_handle(plain, path));
  CloseHandle(plain);
}

// A byte-range lock "to the end" and its unlock leave the share modes alone; a file deleted on
// close by a handle that shares nothing goes with it; a copy of the descriptor kept by a forked
// process keeps no share mode once the handle is closed.
TEST(ShareModes, LocksDeleteOnCloseAndForkedCopiesLeaveNoStaleMarks) {
  const std::string path = write_file(sandbox_path("l/file"), "x");
  HANDLE holder = open_file(path, GENERIC_READ | GENERIC_WRITE, 0);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  OVERLAPPED start{};
  ASSERT_TRUE(LockFileEx(holder, LOCKFILE_EXCLUSIVE_LOCK, 0, 0xFFFFFFFF, 0xFFFFFFFF, &start));
  ASSERT_TRUE(UnlockFileEx(holder, 0, 0xFFFFFFFF, 0xFFFFFFFF, &start));
  EXPECT_EQ(open_file(path, GENERIC_READ, kShareAll), INVALID_HANDLE_VALUE);
  OVERLAPPED reserved{};
  reserved.Offset = 0xFFFFFFF0;
  reserved.OffsetHigh = 0x7FFFFFFF;
  EXPECT_FALSE(LockFileEx(holder, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &reserved));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  const pid_t copy = ::fork();
  if (copy == 0) {
    ::pause();
    ::_exit(0);
  }
  CloseHandle(holder);
  HANDLE reader = open_file(path, GENERIC_READ, kShareAll);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE) << "the forked copy kept the closed handle's share mode";
  CloseHandle(reader);
  ::kill(copy, SIGKILL);
  ::waitpid(copy, nullptr, 0);

  HANDLE doomed = CreateFileW(wide(sandbox_path("l/doomed")).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(doomed, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(DeleteFileW(wide(sandbox_path("l/doomed")).c_str()));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  CloseHandle(doomed);
  EXPECT_FALSE(std::filesystem::exists(sandbox_path("l/doomed")));
}

// A program that does not use the layer keeps no share modes and meets none; the layer's
// injected sharing violation still comes first.
TEST(ShareModes, OtherProgramsAndInjectedViolations) {
  const std::string path = write_file(sandbox_path("o/file"), "x");
  const int outside = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(outside, 0);
  HANDLE denying = open_file(path, GENERIC_READ, 0);
  EXPECT_NE(denying, INVALID_HANDLE_VALUE);
  EXPECT_GE(::open(path.c_str(), O_RDONLY), 0);
  CloseHandle(denying);
  ::close(outside);
  testing::failure_scope faults;
  testing::inject_failure("CreateFileW", ERROR_SHARING_VIOLATION, 1, "o/file");
  EXPECT_EQ(open_file(path, GENERIC_READ, kShareAll), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  HANDLE plain = open_file(path, GENERIC_READ, kShareAll);
  EXPECT_NE(plain, INVALID_HANDLE_VALUE);
  CloseHandle(plain);
}

// The writers QueryFileWriters sees, each in a process of its own.
TEST(FileWriters, WritersOfEveryKindAreSeenAndReadersAreNot) {
  const std::string path = write_file(sandbox_path("q/dump.mdmp"), "MDMP");
  const struct {
    const char* name;
    std::function<bool()> hold;
    bool written;
  } cases[] = {
      {"nobody", [] { return true; }, false},
      {"a reader of another program", [&] { return ::open(path.c_str(), O_RDONLY) >= 0; }, false},
      {"a reader of the layer that denies writing", layer_open(path, GENERIC_READ, FILE_SHARE_READ), false},
      {"a writer of the layer", layer_open(path, FILE_APPEND_DATA, kShareAll), true},
      {"a writer of another program", [&] { return ::open(path.c_str(), O_WRONLY) >= 0; }, true},
      {"a reading and writing program", [&] { return ::open(path.c_str(), O_RDWR) >= 0; }, true},
      {"a shared writable mapping, its descriptor closed",
       [&] {
         const int fd = ::open(path.c_str(), O_RDWR);
         void* view = fd < 0 ? MAP_FAILED : ::mmap(nullptr, 4, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
         if (fd >= 0) ::close(fd);
         return view != MAP_FAILED;
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    holder_process holder(c.hold);
    ASSERT_TRUE(holder.held());
    HANDLE file = open_file(path, GENERIC_READ, kShareAll);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    BOOL written = !c.written;
    EXPECT_TRUE(QueryFileWriters(file, &written));
    EXPECT_EQ(written != FALSE, c.written);
    holder.end();
    EXPECT_TRUE(QueryFileWriters(file, &written));
    EXPECT_FALSE(written) << "the writer has gone";
    CloseHandle(file);
  }
  HANDLE writable = open_file(path, GENERIC_READ | GENERIC_WRITE, kShareAll);
  BOOL written = FALSE;
  EXPECT_FALSE(QueryFileWriters(writable, &written));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseHandle(writable);
}

// An ordinary account asks the kernel about the writers of its own files (a read lease), whoever
// they are; of another account's file it sees the writers among its own processes, and where
// none of those writes it, it cannot tell (5): other accounts' processes are out of its sight.
TEST(FileWriters, AnOrdinaryAccountSeesTheWritersOfItsFilesAndOfItsProcesses) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another account needs root";
  ::chmod(qel::test::sandbox_root().c_str(), 0755);
  const std::string roots_file = write_file(sandbox_path("q/root.mdmp"), "MDMP");
  ::chmod(roots_file.c_str(), 0666);
  const std::string own_file = write_file(sandbox_path("q/own.mdmp"), "MDMP");
  ASSERT_EQ(::chown(own_file.c_str(), 65534, 65534), 0);
  ::chmod(own_file.c_str(), 0666);
  const auto asked_as_nobody = [](const std::string& path) {
    return qel::test::exit_code_as_account(65534, [&path] {
      HANDLE file = open_file(path, GENERIC_READ, kShareAll);
      BOOL written = FALSE;
      if (file == INVALID_HANDLE_VALUE) return 10;
      if (!QueryFileWriters(file, &written)) return GetLastError() == ERROR_ACCESS_DENIED ? 2 : 11;
      return written ? 1 : 0;
    });
  };
  const auto raw_writer = [](const std::string& path) {
    return [path] { return ::open(path.c_str(), O_WRONLY) >= 0; };
  };
  {
    holder_process roots(raw_writer(own_file));
    ASSERT_TRUE(roots.held());
    EXPECT_EQ(asked_as_nobody(own_file), 1) << "root's writer of the account's own file";
  }
  EXPECT_EQ(asked_as_nobody(own_file), 0);
  {
    holder_process own(raw_writer(roots_file), 65534);
    ASSERT_TRUE(own.held());
    EXPECT_EQ(asked_as_nobody(roots_file), 1) << "a writer of its own account";
  }
  {
    holder_process roots(raw_writer(roots_file));
    ASSERT_TRUE(roots.held());
    EXPECT_EQ(asked_as_nobody(roots_file), 2) << "root's writer of root's file is out of its sight";
  }
  EXPECT_EQ(asked_as_nobody(roots_file), 2) << "no writer is as much out of its sight";
}

}  // namespace
}  // namespace qel::platform
