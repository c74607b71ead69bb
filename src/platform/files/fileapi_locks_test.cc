/*
 * Exercises LockFileEx and UnlockFileEx on real files, where the lock belongs to a handle: between
 * two handles of one process, across a close, against another process, with bad arguments, and
 * with a request that has to wait. Two small helpers build the offset record and ask for an
 * immediate answer, so a conflict shows up as a failed call and not as a hang. The argument and
 * waiting tests call LockFileEx directly, because they need control over its flags.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/errhandlingapi.h"
#include "platform/fileapi.h"
#include "platform/handleapi.h"
#include "platform/unicode.h"
#include "platform/winerror.h"
#include "sandbox.h"

namespace qel::platform {
namespace {

using qel::test::sandbox_path;
using qel::test::write_file;

// Owns one handle for a scope. Share mode 7 allows reading, writing and deleting by others, so
// several of these can be open on one file and only the byte locks conflict. The open is not
// checked here; a failed one shows in the first lock call.
struct file_handle {
  explicit file_handle(const std::string& path, DWORD access = GENERIC_READ | GENERIC_WRITE)
      : handle(CreateFileW(unicode::utf8_to_wide(path).c_str(), access, 7, nullptr, OPEN_EXISTING, 0, nullptr)) {}
  ~file_handle() { CloseHandle(handle); }
  HANDLE handle;
};

// Splits the offset as lock_range joins it again: 0x100000005 becomes Offset 5 and OffsetHigh 1.
OVERLAPPED at(ULONGLONG offset) {
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(offset);
  o.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return o;
}

// The high half of the length is passed as 0, so a range is at most 0xFFFFFFFF bytes long.
BOOL lock(HANDLE h, DWORD flags, ULONGLONG offset, DWORD length) {
  OVERLAPPED o = at(offset);
  return LockFileEx(h, flags | LOCKFILE_FAIL_IMMEDIATELY, 0, length, 0, &o);
}

BOOL unlock(HANDLE h, ULONGLONG offset, DWORD length) {
  OVERLAPPED o = at(offset);
  return UnlockFileEx(h, 0, length, 0, &o);
}

// Both requests cover 10 bytes and flags of 0 ask for a shared lock; granted is the expected
// answer to the second request.
struct conflict_case {
  const char* name;
  DWORD first_flags;
  ULONGLONG first_offset;
  DWORD second_flags;
  ULONGLONG second_offset;
  bool granted;
};

// Overlap is decided by bytes: 0-9 against 5-14 conflicts, 0-9 against 10-19 does not. The last
// case locks 100-109 and 109-118 in a file of ten bytes; they share byte 109, so the lock holds
// where there is no data.
TEST(FileLocks, TwoHandlesOfOneProcessConflictAsOnWindows) {
  const std::string path = write_file(sandbox_path("locked"), "0123456789");
  const conflict_case cases[] = {
      {"shared and shared", 0, 0, 0, 0, true},
      {"shared then exclusive", 0, 0, LOCKFILE_EXCLUSIVE_LOCK, 0, false},
      {"exclusive then shared", LOCKFILE_EXCLUSIVE_LOCK, 0, 0, 5, false},
      {"exclusive, disjoint ranges", LOCKFILE_EXCLUSIVE_LOCK, 0, LOCKFILE_EXCLUSIVE_LOCK, 10, true},
      {"beyond the end of the file", LOCKFILE_EXCLUSIVE_LOCK, 100, LOCKFILE_EXCLUSIVE_LOCK, 109, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Opened anew for each case, so closing them drops the locks before the next case starts.
    file_handle first(path), second(path);
    ASSERT_TRUE(lock(first.handle, c.first_flags, c.first_offset, 10));
    EXPECT_EQ(lock(second.handle, c.second_flags, c.second_offset, 10) != FALSE, c.granted);
    if (!c.granted) {
      EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
      // The same request must succeed once the first lock is gone, which shows that the lock
      // caused the refusal and not the arguments.
      ASSERT_TRUE(unlock(first.handle, c.first_offset, 10));
      EXPECT_TRUE(lock(second.handle, c.second_flags, c.second_offset, 10));
    }
  }
}

TEST(FileLocks, ClosingAHandleReleasesOnlyItsLocks) {
  const std::string path = write_file(sandbox_path("locked"), "x");
  file_handle holder(path), other(path);
  ASSERT_TRUE(lock(holder.handle, LOCKFILE_EXCLUSIVE_LOCK, 0, 0xFFFFFFFF));
  { file_handle passer_by(path); }  // a classic POSIX lock would be dropped here
  EXPECT_FALSE(lock(other.handle, 0, 0, 1));
  CloseHandle(holder.handle);
  // The destructor closes again; the invalid value keeps it from closing a handle number that may
  // have been reused.
  holder.handle = INVALID_HANDLE_VALUE;
  EXPECT_TRUE(lock(other.handle, 0, 0, 1));
}

// The probe asks for a classic record lock, which conflicts with open-file-description locks on
// Linux. Python exits non-zero when the lock is refused. The second run, after the unlock, must
// succeed, so a missing python3 cannot pass for a conflict.
TEST(FileLocks, AnotherProcessSeesTheLock) {
  const std::string path = write_file(sandbox_path("locked"), "x");
  const std::string probe =
      "python3 -c \"import fcntl,sys; f=open(sys.argv[1],'rb'); "
      "fcntl.lockf(f, fcntl.LOCK_SH | fcntl.LOCK_NB, 1, 0)\" '" +
      path + "' 2>/dev/null";
  int status = -1;
  file_handle holder(path);
  ASSERT_TRUE(lock(holder.handle, LOCKFILE_EXCLUSIVE_LOCK, 0, 0xFFFFFFFF));
  qel::test::run_command(probe, &status);
  EXPECT_NE(status, 0);
  ASSERT_TRUE(unlock(holder.handle, 0, 0xFFFFFFFF));
  qel::test::run_command(probe, &status);
  EXPECT_EQ(status, 0);
}

// The first four cases fail the argument checks before the handle is looked up. The last two get
// past them: a write lock needs a descriptor open for writing, and the last handle value names no
// open file.
TEST(FileLocks, RejectedArguments) {
  const std::string path = write_file(sandbox_path("locked"), "x");
  file_handle read_only(path, GENERIC_READ);
  OVERLAPPED o = at(0);
  struct {
    const char* name;
    DWORD flags, reserved, length;
    OVERLAPPED* offset;
    HANDLE file;
    DWORD error;
  } const cases[] = {
      {"zero length", 0, 0, 0, &o, read_only.handle, ERROR_INVALID_PARAMETER},
      {"reserved", 0, 1, 1, &o, read_only.handle, ERROR_INVALID_PARAMETER},
      {"unknown flag", 4, 0, 1, &o, read_only.handle, ERROR_INVALID_PARAMETER},
      {"no offset record", 0, 0, 1, nullptr, read_only.handle, ERROR_INVALID_PARAMETER},
      {"exclusive without write access", LOCKFILE_EXCLUSIVE_LOCK, 0, 1, &o, read_only.handle, ERROR_ACCESS_DENIED},
      {"not a handle", 0, 0, 1, &o, reinterpret_cast<HANDLE>(0x7FFC), ERROR_INVALID_HANDLE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared so that the code left by the previous case, often the same one, cannot satisfy the
    // check.
    SetLastError(0);
    EXPECT_FALSE(LockFileEx(c.file, c.flags, c.reserved, c.length, 0, c.offset));
    EXPECT_EQ(GetLastError(), c.error);
  }
}

TEST(FileLocksConcurrency, WaitingLockIsGrantedOnRelease) {
  const std::string path = write_file(sandbox_path("locked"), "x");
  file_handle holder(path), waiter(path);
  ASSERT_TRUE(lock(holder.handle, LOCKFILE_EXCLUSIVE_LOCK, 0, 1));
  std::atomic<bool> released{false}, granted_after_release{false};
  std::thread thread([&] {
    OVERLAPPED o = at(0);
    // Without LOCKFILE_FAIL_IMMEDIATELY the call becomes F_OFD_SETLKW and sleeps until the range
    // is free.
    const BOOL ok = LockFileEx(waiter.handle, 0, 0, 1, 0, &o);
    granted_after_release = ok && released.load();
  });
  // Gives the thread time to reach the wait. If it starts later, the test still passes, only
  // without having waited.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Set before the unlock: the other way round, a waiter woken at once could still read false.
  released = true;
  ASSERT_TRUE(unlock(holder.handle, 0, 1));
  thread.join();
  EXPECT_TRUE(granted_after_release);
}

}  // namespace
}  // namespace qel::platform
