/*
 * Tests the loader lock's cookies, argument checks and behaviour across threads, and the exit
 * flag. The flag cannot be observed from inside a test once the process is really exiting, so a
 * forked child ends itself and its destructor function sends the flag back through a pipe.
 */
#include "platform/ntldr.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "platform/libloaderapi.h"

namespace qel::platform {
namespace {

// Stays -1 in the parent, which makes the destructor do nothing there; only a forked child sets
// it.
int g_report_fd = -1;

// Runs after every exit handler (from the executable's finalisers), when exit processing is
// well under way.
[[gnu::destructor]] void report_shutdown_state() {
  if (g_report_fd < 0) return;
  const char state = RtlDllShutdownInProgress() ? 1 : 0;
  if (::write(g_report_fd, &state, 1) != 1) ::_exit(3);
}

// The shutdown state a child reports after `ending` ends it.
int state_reported_by_child(void (*ending)()) {
  int pipe_ends[2];
  EXPECT_EQ(::pipe(pipe_ends), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_ends[0]);
    g_report_fd = pipe_ends[1];
    // `ending` must not return: the _exit after it skips the destructor, so no state would be
    // reported.
    ending();
    ::_exit(2);
  }
  ::close(pipe_ends[1]);
  char state = -1;
  // The parent has closed its own write end, so a child that ends without reporting gives end of
  // file instead of blocking this read, and the result is then neither 0 nor 1.
  if (::read(pipe_ends[0], &state, 1) != 1) state = -1;
  ::close(pipe_ends[0]);
  ::waitpid(child, nullptr, 0);
  return state;
}

CRITICAL_SECTION* loader_lock() { return RtlGetCurrentPeb()->LoaderLock; }

TEST(LoaderLock, RecursiveWithCookies) {
  ULONG_PTR outer = 0, inner = 0;
  ASSERT_EQ(LdrLockLoaderLock(0, nullptr, &outer), 0);
  // The same thread enters a second time without blocking, and each hold gets its own cookie.
  ASSERT_EQ(LdrLockLoaderLock(0, nullptr, &inner), 0);
  EXPECT_NE(outer, 0u);
  EXPECT_NE(outer, inner);
  EXPECT_TRUE(RtlIsCriticalSectionLockedByThread(loader_lock()));
  // Cookie 0 is turned down even though this thread holds the lock, and the two holds remain.
  EXPECT_EQ(LdrUnlockLoaderLock(0, 0), static_cast<NTSTATUS>(0xC00000F0));
  EXPECT_EQ(LdrUnlockLoaderLock(0, inner), 0);
  EXPECT_TRUE(RtlIsCriticalSectionLockedByThread(loader_lock()));
  EXPECT_EQ(LdrUnlockLoaderLock(0, outer), 0);
  EXPECT_FALSE(RtlIsCriticalSectionLockedByThread(loader_lock()));
  EXPECT_EQ(LdrUnlockLoaderLock(0, outer), static_cast<NTSTATUS>(0xC00000F0));  // no longer held
}

TEST(LoaderLock, ArgumentsChecked) {
  ULONG_PTR cookie = 0;
  ULONG disposition = 0;
  EXPECT_EQ(LdrLockLoaderLock(0x4, nullptr, &cookie), static_cast<NTSTATUS>(0xC00000EF));
  EXPECT_EQ(LdrLockLoaderLock(LDR_LOCK_LOADER_LOCK_FLAG_TRY_ONLY, nullptr, &cookie), static_cast<NTSTATUS>(0xC00000F0));
  EXPECT_EQ(LdrLockLoaderLock(0, &disposition, nullptr), static_cast<NTSTATUS>(0xC00000F1));
  // None of the rejected calls may leave the lock held.
  EXPECT_FALSE(RtlIsCriticalSectionLockedByThread(loader_lock()));
}

TEST(LoaderLock, FoundThroughNtdll) {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  for (const char* name : {"LdrLockLoaderLock", "LdrUnlockLoaderLock", "RtlIsCriticalSectionLockedByThread",
                           "RtlGetCurrentPeb", "RtlDllShutdownInProgress", "NtQueryInformationProcess"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(GetProcAddress(ntdll, name), nullptr);
  }
}

TEST(LoaderLockConcurrency, OtherThreadsOnlyTry) {
  ULONG_PTR cookie = 0;
  ASSERT_EQ(LdrLockLoaderLock(0, nullptr, &cookie), 0);
  ULONG disposition = 0;
  // Starts at 1 so that the 0 expected below proves that the failed try wrote it.
  ULONG_PTR other_cookie = 1;
  bool other_sees_it_locked = true;
  // The join makes the variables written by the thread readable here without further locking.
  std::thread([&] {
    LdrLockLoaderLock(LDR_LOCK_LOADER_LOCK_FLAG_TRY_ONLY, &disposition, &other_cookie);
    other_sees_it_locked = RtlIsCriticalSectionLockedByThread(loader_lock());
  }).join();
  EXPECT_EQ(disposition, LDR_LOCK_LOADER_LOCK_DISPOSITION_LOCK_NOT_ACQUIRED);
  EXPECT_EQ(other_cookie, 0u);
  EXPECT_FALSE(other_sees_it_locked);  // held, but not by that thread
  EXPECT_EQ(LdrUnlockLoaderLock(0, cookie), 0);
  // After the release the same try succeeds on another thread, which must unlock it itself because
  // the cookie carries its thread id.
  std::thread([&] {
    LdrLockLoaderLock(LDR_LOCK_LOADER_LOCK_FLAG_TRY_ONLY, &disposition, &other_cookie);
    if (other_cookie != 0) LdrUnlockLoaderLock(0, other_cookie);
  }).join();
  EXPECT_EQ(disposition, LDR_LOCK_LOADER_LOCK_DISPOSITION_LOCK_ACQUIRED);
}

TEST(DllShutdown, FalseUntilExitProcessing) {
  EXPECT_FALSE(RtlDllShutdownInProgress());
  // std::exit runs the atexit handler, which sets the flag, before the destructor reports it, so
  // the child sends 1.
  EXPECT_EQ(state_reported_by_child([] { std::exit(0); }), 1);
  // _exit runs neither handlers nor destructors, so this child sets the flag and reports it by
  // direct calls.
  EXPECT_EQ(state_reported_by_child([] {
              begin_exit_processing();
              report_shutdown_state();
              ::_exit(0);
            }),
            1);
  // The children changed only their own copies of the flag.
  EXPECT_FALSE(RtlDllShutdownInProgress());
}

}  // namespace
}  // namespace qel::platform
