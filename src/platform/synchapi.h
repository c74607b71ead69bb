// Events, critical sections and waits. Every waitable object of the layer (events, and later
// mutexes, semaphores, threads, processes) derives from detail::waitable and is waited on here.
#pragma once

#include <cstddef>

#include "platform/windef.h"

namespace qel::platform {

inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_ABANDONED = 0x80;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
// WAIT_TIMEOUT (258) is in winerror.h.
inline constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

struct SECURITY_ATTRIBUTES;

// Unnamed events only (a name gives ERROR_NOT_SUPPORTED: nothing of ours shares events
// across processes).
HANDLE CreateEventW(SECURITY_ATTRIBUTES* security, BOOL manual_reset, BOOL initial_state, LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED (6 for a handle that is not waitable).
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
// Wait-any returns WAIT_OBJECT_0 + the lowest signalled index (WAIT_ABANDONED + index for an
// abandoned mutex); wait-all returns WAIT_OBJECT_0 once all are signalled at the same time.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds);

void Sleep(DWORD milliseconds);

// Tells the processor that the caller spins, waiting for another thread (one pause).
inline void YieldProcessor() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// A recursive lock with Windows' critical-section contract. The storage holds the layer's lock
// object (a futex word, the owner and the depth); initialise before use and delete once. Kept
// small: every task holds several.
struct CRITICAL_SECTION {
  alignas(8) unsigned char storage[16];
};
void InitializeCriticalSection(CRITICAL_SECTION* section);
// A contended entry tries again for a few microseconds before it blocks, whatever the spin
// count; spin counts are accepted and ignored.
BOOL InitializeCriticalSectionAndSpinCount(CRITICAL_SECTION* section, DWORD spin_count);
void EnterCriticalSection(CRITICAL_SECTION* section);
BOOL TryEnterCriticalSection(CRITICAL_SECTION* section);
void LeaveCriticalSection(CRITICAL_SECTION* section);
void DeleteCriticalSection(CRITICAL_SECTION* section);

}  // namespace qel::platform

namespace qel::platform {

inline constexpr DWORD ERROR_NOT_OWNER = 288;

// Named mutexes only, shared between processes and accounts: a lock file "<lock folder>/<name>"
// (a '\' in the name becomes '_'; folder: QEL_LOCK_DIR, else QEL_ROOT + /run/qel-lock, where only
// root can create it on a machine; made 0755) held with flock; the file is made 0666 by the
// folder's owner. Decided on what was opened, else ERROR_ACCESS_DENIED: the folder is no link, is
// root's or the running account's and only its owner may write it; its parent is root's or the
// running account's and no other account may write it unless it is sticky; the file is opened
// without following links or blocking and is a regular file of root or the running account. An
// account that may not create the missing folder or file gets the error of that attempt. The
// owner writes its pid into the file and clears it on release, so a lock freed by an owner that
// died holding it is "abandoned": its next taker's wait answers WAIT_ABANDONED, and CreateMutexW
// answers ERROR_ALREADY_EXISTS without ownership while such a pid is recorded, so that the
// caller's wait sees it. Security attributes are ignored (every account can open a lock file that
// exists, wait and release); ownership belongs to the handle, not to a thread; unnamed mutexes
// give ERROR_NOT_SUPPORTED.
HANDLE CreateMutexW(SECURITY_ATTRIBUTES* security, BOOL initial_owner, LPCWSTR name);
// ERROR_NOT_OWNER when the handle does not own the mutex.
BOOL ReleaseMutex(HANDLE mutex);

}  // namespace qel::platform
