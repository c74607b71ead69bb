// Process and thread identity. Process identifiers are Linux pids, thread identifiers tids.
#pragma once

#include <string>

#include "platform/windef.h"

namespace qel::platform {

DWORD GetCurrentProcessId();
DWORD GetCurrentThreadId();
// Pseudo handles, as on Windows: (HANDLE)-1 and (HANDLE)-2.
HANDLE GetCurrentProcess();
HANDLE GetCurrentThread();

// The name Linux shows for a thread of this process (/proc/self/task/<tid>/comm); "" when
// the thread does not exist.
std::string thread_name_of(DWORD thread_id);

}  // namespace qel::platform

// ---- Thread-local slots, thread CPU time and thread times ----
namespace qel::platform {

inline constexpr DWORD TLS_OUT_OF_INDEXES = 0xFFFFFFFF;

// Slots are pthread keys, so every module of the process shares them; 8 when none is left.
DWORD TlsAlloc();
// The calling thread's value (null when never set); sets the last error to 0 on success.
LPVOID TlsGetValue(DWORD index);
BOOL TlsSetValue(DWORD index, LPVOID value);
BOOL TlsFree(DWORD index);

// Linux has no per-thread cycle counter: the "cycles" are the thread's CPU time in
// nanoseconds (a frequency of 1e9). Only the current thread (pseudo handle) is supported (6).
BOOL QueryThreadCycleTime(HANDLE thread, ULONGLONG* cycles);
// The current thread only (6 otherwise): creation from /proc/self/task/<tid>/stat and the boot
// time, exit time 0, kernel and user time from getrusage(RUSAGE_THREAD).
BOOL GetThreadTimes(HANDLE thread, FILETIME* creation, FILETIME* exit, FILETIME* kernel, FILETIME* user);

}  // namespace qel::platform
