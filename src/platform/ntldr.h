// The loader's lock and shutdown state. Linux has no loader lock that user code can take: the
// layer keeps one process-wide critical section that stands for it, so code that must not run
// while "the loader" is busy has one lock to honour.
#pragma once

#include "platform/synchapi.h"
#include "platform/windef.h"

namespace qel::platform {

inline constexpr ULONG LDR_LOCK_LOADER_LOCK_FLAG_RAISE_ON_ERRORS = 0x1;
inline constexpr ULONG LDR_LOCK_LOADER_LOCK_FLAG_TRY_ONLY = 0x2;
inline constexpr ULONG LDR_LOCK_LOADER_LOCK_DISPOSITION_LOCK_ACQUIRED = 1;
inline constexpr ULONG LDR_LOCK_LOADER_LOCK_DISPOSITION_LOCK_NOT_ACQUIRED = 2;

// The fields of the process environment block our code reads.
struct PEB {
  CRITICAL_SECTION* LoaderLock;
};

// Enters the loader lock (recursively), or with TRY_ONLY tries once and reports the
// disposition; the cookie names this holding. RAISE_ON_ERRORS is accepted and changes nothing:
// the only errors are bad arguments (0xC00000EF flags, 0xC00000F0 disposition, 0xC00000F1
// cookie pointer), which are returned.
NTSTATUS LdrLockLoaderLock(ULONG flags, ULONG* disposition, ULONG_PTR* cookie);
// 0xC00000F0 (invalid parameter 2) for a cookie of a holding this thread does not have.
NTSTATUS LdrUnlockLoaderLock(ULONG flags, ULONG_PTR cookie);
// TRUE when the calling thread holds the section.
BOOLEAN RtlIsCriticalSectionLockedByThread(CRITICAL_SECTION* section);
// The process's block; LoaderLock is the lock of LdrLockLoaderLock.
PEB* RtlGetCurrentPeb();
// FALSE until exit processing starts: exit() (the layer registers its marker as the program
// starts, so it turns TRUE while exit handlers run) or an explicit begin_exit_processing().
BOOLEAN RtlDllShutdownInProgress();
// For the program's own exit sequence, which starts before the runtime's exit handlers.
void begin_exit_processing();

}  // namespace qel::platform
