/*
 * Keeps one process-wide loader lock and an exit flag. LdrLockLoaderLock enters the critical
 * section that the PEB points to and hands out a cookie naming the calling thread;
 * LdrUnlockLoaderLock leaves the section only for a cookie of the calling thread while that thread
 * owns it. The exit flag is set by the atexit handler or by begin_exit_processing, and nothing
 * here clears it again.
 */
#include "platform/ntldr.h"

#include <atomic>
#include <cstdlib>

#include "platform/sync/critical_section.h"
#include "platform/processthreadsapi.h"

namespace qel::platform {
namespace {

constexpr NTSTATUS kInvalidParameter1 = static_cast<NTSTATUS>(0xC00000EF);
constexpr NTSTATUS kInvalidParameter2 = static_cast<NTSTATUS>(0xC00000F0);
constexpr NTSTATUS kInvalidParameter3 = static_cast<NTSTATUS>(0xC00000F1);
constexpr ULONG kKnownFlags = LDR_LOCK_LOADER_LOCK_FLAG_RAISE_ON_ERRORS | LDR_LOCK_LOADER_LOCK_FLAG_TRY_ONLY;

std::atomic<bool> g_exiting{false};

void mark_exit_processing() { g_exiting.store(true); }

// Registered while the program starts, so that exit() runs it.
[[maybe_unused]] const int g_exit_marker = std::atexit(&mark_exit_processing);

PEB& process_block() {
  // Never destroyed: exit handlers may still ask for the loader lock.
  static PEB* peb = [] {
    // Runs once, on the first call, even when several threads race for it; the section is
    // initialised before the PEB that exposes it exists.
    auto* section = new CRITICAL_SECTION;
    InitializeCriticalSection(section);
    return new PEB{section};
  }();
  return *peb;
}

std::atomic<ULONG> g_next_holding{1};

// The thread id in the high half, a running number in the low half (never 0).
ULONG_PTR make_cookie() {
  ULONG serial = g_next_holding.fetch_add(1, std::memory_order_relaxed);
  if (serial == 0) serial = g_next_holding.fetch_add(1, std::memory_order_relaxed);
  // Thread 0x12 with serial 3 gives 0x1200000003, and shifting right by 32 gives back 0x12 for the
  // check on unlock.
  return (static_cast<ULONG_PTR>(GetCurrentThreadId()) << 32) | serial;
}

}  // namespace

NTSTATUS LdrLockLoaderLock(ULONG flags, ULONG* disposition, ULONG_PTR* cookie) {
  if ((flags & ~kKnownFlags) != 0) return kInvalidParameter1;
  const bool try_only = (flags & LDR_LOCK_LOADER_LOCK_FLAG_TRY_ONLY) != 0;
  if (try_only && disposition == nullptr) return kInvalidParameter2;
  if (cookie == nullptr) return kInvalidParameter3;
  CRITICAL_SECTION* lock = process_block().LoaderLock;
  *cookie = 0;
  // A failed try still returns status 0, so the caller has to look at the disposition or at the
  // cookie, which stays 0. The check above guarantees that disposition is not null here.
  if (try_only && !TryEnterCriticalSection(lock)) {
    *disposition = LDR_LOCK_LOADER_LOCK_DISPOSITION_LOCK_NOT_ACQUIRED;
    return 0;
  }
  if (!try_only) EnterCriticalSection(lock);
  if (disposition) *disposition = LDR_LOCK_LOADER_LOCK_DISPOSITION_LOCK_ACQUIRED;
  *cookie = make_cookie();
  return 0;
}

NTSTATUS LdrUnlockLoaderLock(ULONG flags, ULONG_PTR cookie) {
  if ((flags & ~kKnownFlags) != 0) return kInvalidParameter1;
  CRITICAL_SECTION* lock = process_block().LoaderLock;
  const DWORD self = GetCurrentThreadId();
  // The serial is not compared, so nested holds may be released in any order. The owner test turns
  // down a cookie once its thread has left the section for the last time.
  if (cookie == 0 || (cookie >> 32) != self || detail::critical_section_owner(lock) != self) return kInvalidParameter2;
  LeaveCriticalSection(lock);
  return 0;
}

BOOLEAN RtlIsCriticalSectionLockedByThread(CRITICAL_SECTION* section) {
  return section != nullptr && detail::critical_section_owner(section) == GetCurrentThreadId() ? 1 : 0;
}

PEB* RtlGetCurrentPeb() { return &process_block(); }

BOOLEAN RtlDllShutdownInProgress() { return g_exiting.load() ? 1 : 0; }

void begin_exit_processing() { mark_exit_processing(); }

}  // namespace qel::platform
