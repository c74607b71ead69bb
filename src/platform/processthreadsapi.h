// Process and thread identity. Process identifiers are Linux pids, thread identifiers tids.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "platform/windef.h"
#include "platform/winerror.h"

namespace qel::platform {

DWORD GetCurrentProcessId();
DWORD GetCurrentThreadId();
// The login session of a process (the audit session, /proc/<pid>/sessionid); 0 for a process
// without one. A process that does not exist (or cannot be read) is 87.
BOOL ProcessIdToSessionId(DWORD pid, DWORD* session_id);
// Pseudo handles, as on Windows: (HANDLE)-1 and (HANDLE)-2.
HANDLE GetCurrentProcess();
// __builtin___clear_cache over the bytes, for the current process only (another: FALSE, 87).
BOOL FlushInstructionCache(HANDLE process, LPCVOID address, SIZE_T size);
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

inline constexpr DWORD THREAD_QUERY_INFORMATION = 0x0040;
inline constexpr DWORD THREAD_QUERY_LIMITED_INFORMATION = 0x0800;

// A handle to a thread of this process (/proc/self/task/<tid>), with one of the two query
// rights (87 for other rights); 87 for a thread id that is not one of this process's threads
// (Linux lets a process look into its own threads only). The handle is not waitable.
HANDLE OpenThread(DWORD access, BOOL inherit, DWORD thread_id);

// Linux has no per-thread cycle counter: the "cycles" are the thread's CPU time in
// nanoseconds (a frequency of 1e9): the calling thread's CPU clock for the pseudo handle, the
// scheduler's run time (/proc/self/task/<tid>/schedstat) for a handle of OpenThread; a thread
// that has ended gives 2 (its entry is gone).
BOOL QueryThreadCycleTime(HANDLE thread, ULONGLONG* cycles);
// Creation from /proc/self/task/<tid>/stat and the boot time, exit time 0; kernel and user time
// from getrusage(RUSAGE_THREAD) for the pseudo handle, from the thread's stat (clock ticks) for a
// handle of OpenThread. A thread that has ended gives 2.
BOOL GetThreadTimes(HANDLE thread, FILETIME* creation, FILETIME* exit, FILETIME* kernel, FILETIME* user);

// The ids of this process's running threads, ascending: the entries of /proc/self/task (a thread
// leaves it when it ends, joined or not). Empty when the folder cannot be read.
std::vector<DWORD> thread_ids_of_current_process();

}  // namespace qel::platform

// Processes and tokens of the system tools (implemented in processes.cc and tokens.cc).
namespace qel::platform {

inline constexpr DWORD NORMAL_PRIORITY_CLASS = 0x00000020;
inline constexpr DWORD IDLE_PRIORITY_CLASS = 0x00000040;
inline constexpr DWORD HIGH_PRIORITY_CLASS = 0x00000080;
inline constexpr DWORD REALTIME_PRIORITY_CLASS = 0x00000100;
inline constexpr DWORD BELOW_NORMAL_PRIORITY_CLASS = 0x00004000;
inline constexpr DWORD ABOVE_NORMAL_PRIORITY_CLASS = 0x00008000;

// A handle to /proc/<pid>: PROCESS_QUERY_LIMITED_INFORMATION needs /proc/<pid>/stat readable,
// PROCESS_QUERY_INFORMATION also that the caller is root or the process's owner (5 otherwise);
// MAXIMUM_ALLOWED grants those of the two the caller may have; 87 for a pid that does not
// exist or other access bits. The handle is not waitable.
HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD process_id);
// Creation time from the start time in /proc/<pid>/stat and the boot moment; kernel and user
// time from its stime/utime (for this process from getrusage(RUSAGE_SELF), to the microsecond);
// exit time 0 (the process is alive while it can be read).
BOOL GetProcessTimes(HANDLE process, FILETIME* creation, FILETIME* exit, FILETIME* kernel, FILETIME* user);
// This process only (87 for another): the open file descriptors, the entries of /proc/self/fd
// less the one the count itself holds open.
BOOL GetProcessHandleCount(HANDLE process, DWORD* count);
// From the scheduling policy and nice value: SCHED_FIFO/RR realtime, SCHED_IDLE or nice >= 15
// idle, 1..14 below normal, 0 normal, -1..-10 above normal, lower high; 0 on failure.
DWORD GetPriorityClass(HANDLE process);

// The token of a process: its effective uid and capabilities (the calling process: the
// configured identity, see securitybaseapi.h). The calling process's tokens share one privilege
// table; the token of another process has its own.
BOOL OpenProcessToken(HANDLE process, DWORD access, HANDLE* token);
// The calling thread's impersonation token (GetCurrentThread() only; 6 for other handles);
// 1008 when the thread does not impersonate. open_as_self changes nothing.
BOOL OpenThreadToken(HANDLE thread, DWORD access, BOOL open_as_self, HANDLE* token);

}  // namespace qel::platform

// ---- Thread creation ----
namespace qel::platform {

struct SECURITY_ATTRIBUTES;
using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID parameter);

inline constexpr DWORD CREATE_SUSPENDED = 0x00000004;

// Runs start(parameter) on a new thread. The handle is waitable and is signalled when the
// routine returns; GetExitCodeThread then gives its result (259, STILL_ACTIVE, before). The
// stack size is a hint that is ignored; security attributes and flags other than
// CREATE_SUSPENDED are 87. The thread id is the Linux tid. A suspended thread exists (its id is
// known) but waits before the routine until ResumeThread.
HANDLE CreateThread(SECURITY_ATTRIBUTES* security, SIZE_T stack_size, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD flags, DWORD* thread_id);
// Lowers the suspend count of a thread of CreateThread; the count before (0 for a running
// thread), or (DWORD)-1 with 6 for other handles. Linux cannot suspend a running thread, so
// there is no SuspendThread.
DWORD ResumeThread(HANDLE thread);
BOOL GetExitCodeThread(HANDLE thread, DWORD* exit_code);

}  // namespace qel::platform

// ---- Thread priorities and descriptions ----
// The layer keeps the logical values per thread (what the getters answer) and applies them to
// the Linux thread best effort: a failure there (raising a priority needs privileges) is
// ignored. Handles: the pseudo handle GetCurrentThread() and handles of CreateThread; the
// getters also take handles of OpenThread, the setters answer 5 for those; 6 otherwise.
namespace qel::platform {

inline constexpr int THREAD_PRIORITY_IDLE = -15;
inline constexpr int THREAD_PRIORITY_LOWEST = -2;
inline constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
inline constexpr int THREAD_PRIORITY_NORMAL = 0;
inline constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
inline constexpr int THREAD_PRIORITY_HIGHEST = 2;
inline constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
inline constexpr int THREAD_MODE_BACKGROUND_BEGIN = 0x00010000;
inline constexpr int THREAD_MODE_BACKGROUND_END = 0x00020000;
inline constexpr int THREAD_PRIORITY_ERROR_RETURN = 0x7FFFFFFF;

// The nice value of the thread follows the priority: idle 19, lowest 10, below normal 5,
// normal 0, above normal -5, highest -10, time critical -20. The background mode (the calling
// thread only, else 87; 400 when already in it, 401 when not) is SCHED_IDLE with the idle I/O
// class; it does not change the logical priority. Other values are 87.
BOOL SetThreadPriority(HANDLE thread, int priority);
// The logical priority (0 for a thread the layer never changed); THREAD_PRIORITY_ERROR_RETURN
// with 6 for a bad handle.
int GetThreadPriority(HANDLE thread);

// Keeps the full text as the thread's description; the kernel's name of the thread
// (/proc/self/task/<tid>/comm) gets its first 15 bytes, and an empty description gives the
// thread back the kernel name it had before its first description. E_INVALIDARG for null.
HRESULT SetThreadDescription(HANDLE thread, LPCWSTR description);
// A copy of the description in memory of LocalAlloc (release with LocalFree); empty for a
// thread that never had one (Linux's own thread name is not a description).
HRESULT GetThreadDescription(HANDLE thread, LPWSTR* description);

// Layer-only: how many times the calling thread's description, and its priority (by
// SetThreadPriority, the background mode or the base priority of NtSetInformationThread), were
// set, by the thread itself or through a handle. A thread that keeps a description or a
// priority of its own between units of work sets it again only when the count has moved since
// it set it itself.
namespace detail {
// The counts of the calling thread, in the layer's record of it; null until the record is made.
// A worker looks at both around every unit of work, so the look is inline.
struct thread_setting_counts {
  std::atomic<DWORD> description{0};
  std::atomic<DWORD> priority{0};
};
extern constinit thread_local const thread_setting_counts* t_setting_counts;
const thread_setting_counts& setting_counts_made();
inline const thread_setting_counts& setting_counts() {
  const thread_setting_counts* const counts = t_setting_counts;
  return counts != nullptr ? *counts : setting_counts_made();
}
}  // namespace detail
inline DWORD GetThreadDescriptionChanges() {
  return detail::setting_counts().description.load(std::memory_order_acquire);
}
inline DWORD GetThreadPriorityChanges() { return detail::setting_counts().priority.load(std::memory_order_acquire); }
// Layer-only: how many times the calling thread's impersonation was set or reverted
// (ImpersonateSelf, RevertToSelf, RPC impersonation): while it stands still, OpenThreadToken
// answers as it did.
namespace detail {
extern constinit thread_local DWORD t_impersonation_changes;
}  // namespace detail
inline DWORD GetThreadImpersonationChanges() { return detail::t_impersonation_changes; }

}  // namespace qel::platform

// ---- Process creation (layer-only form) ----
namespace qel::platform {

struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};

inline constexpr DWORD STILL_ACTIVE = 259;

// Starts `application` with exactly these arguments (posix_spawn; the child's argv[0] is the
// application path), in this process's environment and folder; descriptors the layer opened
// are not inherited (close-on-exec). There is no command-line string to split, so no argument
// can swallow another. The process handle is waitable and signalled when the child ends;
// hThread is a second handle of the same process (Linux has no handle of its main thread).
// Errors of the errno table (2 for a missing file, 5 when it is not executable).
BOOL create_process_with_arguments(const std::wstring& application, const std::vector<std::wstring>& arguments,
                                   PROCESS_INFORMATION* information);
// STILL_ACTIVE while the child runs; its exit status once it ended, 128 + the signal number
// when a signal ended it, or the code given to TerminateProcess.
BOOL GetExitCodeProcess(HANDLE process, DWORD* exit_code);
// SIGKILL to a child started by create_process_with_arguments (6 for other handles).
BOOL TerminateProcess(HANDLE process, UINT exit_code);

}  // namespace qel::platform
