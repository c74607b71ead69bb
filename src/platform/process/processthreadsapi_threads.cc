// Thread-local slots, thread CPU time and thread times (declared in processthreadsapi.h).
#include <dirent.h>
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/detail/faults.h"
#include "platform/detail/handles.h"
#include "platform/detail/posix.h"
#include "platform/errhandlingapi.h"
#include "platform/process/procfs.h"
#include "platform/process/threads.h"
#include "platform/processthreadsapi.h"
#include "platform/sysinfoapi.h"

namespace qel::platform {
namespace {

constexpr DWORD kThreadQueryRights = THREAD_QUERY_INFORMATION | THREAD_QUERY_LIMITED_INFORMATION;

using detail::opened_thread;

bool is_current_thread(HANDLE thread) { return thread == GetCurrentThread(); }

std::string task_path(DWORD tid, const char* name) { return "/proc/self/task/" + std::to_string(tid) + "/" + name; }

// The thread id behind a pseudo handle or a handle of OpenThread; nothing with 6 otherwise.
std::optional<DWORD> thread_id_of(HANDLE thread) {
  if (is_current_thread(thread)) return GetCurrentThreadId();
  auto object = detail::lookup_as<opened_thread>(thread);
  if (!object) return std::nullopt;
  return object->tid;
}

ULONGLONG timeval_to_ticks(const timeval& tv) {
  return static_cast<ULONGLONG>(tv.tv_sec) * 10'000'000 + static_cast<ULONGLONG>(tv.tv_usec) * 10;
}

// Seconds since 1970 at which the machine booted ("btime" of /proc/stat); 0 when unknown.
ULONGLONG boot_time_seconds() {
  std::ifstream stat("/proc/stat");
  std::string key;
  ULONGLONG value = 0;
  while (stat >> key) {
    if (key == "btime" && stat >> value) return value;
    stat.ignore(1 << 16, '\n');
  }
  return 0;
}

struct task_stat {
  ULONGLONG user_ticks = 0;    // field 14
  ULONGLONG kernel_ticks = 0;  // field 15
  ULONGLONG start_ticks = 0;   // field 22: the start in clock ticks after boot
};

// /proc/self/task/<tid>/stat. The command name (field 2) may hold blanks, so counting starts
// after its closing parenthesis.
bool read_task_stat(DWORD tid, task_stat& stat) {
  std::ifstream file(task_path(tid, "stat"));
  std::string line;
  if (!std::getline(file, line)) return false;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  for (int number = 3; number < 14; ++number) fields >> field;
  fields >> stat.user_ticks >> stat.kernel_ticks;
  for (int number = 16; number < 22; ++number) fields >> field;
  return static_cast<bool>(fields >> stat.start_ticks);
}

ULONGLONG clock_ticks_to_100ns(ULONGLONG ticks) {
  return ticks * 10'000'000 / static_cast<ULONGLONG>(::sysconf(_SC_CLK_TCK));
}

// The thread's creation as FILETIME ticks. The boot time is read once: /proc/stat is costly to
// produce and a creation time, once given, does not move.
ULONGLONG created_of(const task_stat& stat) {
  static const ULONGLONG boot = boot_time_seconds();
  return boot * 10'000'000 + clock_ticks_to_100ns(stat.start_ticks) + FILETIME_UNIX_EPOCH;
}

// The first field of /proc/self/task/<tid>/schedstat: nanoseconds spent on a processor.
bool read_task_run_time(DWORD tid, ULONGLONG& nanoseconds) {
  std::ifstream file(task_path(tid, "schedstat"));
  return static_cast<bool>(file >> nanoseconds);
}

}  // namespace

DWORD TlsAlloc() {
  pthread_key_t key;
  if (::pthread_key_create(&key, nullptr) != 0) return detail::fail_with(ERROR_NOT_ENOUGH_MEMORY), TLS_OUT_OF_INDEXES;
  return static_cast<DWORD>(key);
}

LPVOID TlsGetValue(DWORD index) {
  if (index == TLS_OUT_OF_INDEXES) return detail::fail_with(ERROR_INVALID_PARAMETER), nullptr;
  SetLastError(ERROR_SUCCESS);  // callers tell a stored null from a failure by the last error
  return ::pthread_getspecific(static_cast<pthread_key_t>(index));
}

BOOL TlsSetValue(DWORD index, LPVOID value) {
  if (index == TLS_OUT_OF_INDEXES) return detail::fail_with(ERROR_INVALID_PARAMETER);
  const int err = ::pthread_setspecific(static_cast<pthread_key_t>(index), value);
  return err == 0 ? TRUE : detail::fail_errno(err);
}

BOOL TlsFree(DWORD index) {
  if (index == TLS_OUT_OF_INDEXES) return detail::fail_with(ERROR_INVALID_PARAMETER);
  const int err = ::pthread_key_delete(static_cast<pthread_key_t>(index));
  return err == 0 ? TRUE : detail::fail_errno(err);
}

BOOL QueryThreadCycleTime(HANDLE thread, ULONGLONG* cycles) {
  if (cycles == nullptr) return detail::fail_with(ERROR_INVALID_PARAMETER);
  const auto tid = thread_id_of(thread);
  if (!tid) return FALSE;
  if (auto error = detail::injected_failure("QueryThreadCycleTime")) return detail::fail_with(*error);
  if (!is_current_thread(thread)) {
    if (!read_task_run_time(*tid, *cycles)) return detail::fail_with(ERROR_FILE_NOT_FOUND);
    return TRUE;
  }
  timespec ts{};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return detail::fail_errno();
  *cycles = static_cast<ULONGLONG>(ts.tv_sec) * 1'000'000'000 + static_cast<ULONGLONG>(ts.tv_nsec);
  return TRUE;
}

BOOL GetThreadTimes(HANDLE thread, FILETIME* creation, FILETIME* exit, FILETIME* kernel, FILETIME* user) {
  if (!creation || !exit || !kernel || !user) return detail::fail_with(ERROR_INVALID_PARAMETER);
  const auto tid = thread_id_of(thread);
  if (!tid) return FALSE;
  if (auto error = detail::injected_failure("GetThreadTimes")) return detail::fail_with(*error);
  if (is_current_thread(thread)) {
    // A thread's start never changes: the calling thread reads it once, then only its usage.
    // Kept with the thread id, so that a forked child's thread reads its own.
    thread_local DWORD t_created_tid = 0;
    thread_local ULONGLONG t_created = 0;
    if (t_created_tid != *tid) {
      task_stat stat;
      if (!read_task_stat(*tid, stat)) return detail::fail_with(ERROR_GEN_FAILURE);
      t_created = created_of(stat);
      t_created_tid = *tid;
    }
    rusage usage{};
    if (::getrusage(RUSAGE_THREAD, &usage) != 0) return detail::fail_errno();
    *creation = u64_to_filetime(t_created);
    *exit = FILETIME{0, 0};
    *kernel = u64_to_filetime(timeval_to_ticks(usage.ru_stime));
    *user = u64_to_filetime(timeval_to_ticks(usage.ru_utime));
    return TRUE;
  }
  task_stat stat;
  if (!read_task_stat(*tid, stat)) return detail::fail_with(ERROR_FILE_NOT_FOUND);
  *creation = u64_to_filetime(created_of(stat));
  *exit = FILETIME{0, 0};
  *kernel = u64_to_filetime(clock_ticks_to_100ns(stat.kernel_ticks));
  *user = u64_to_filetime(clock_ticks_to_100ns(stat.user_ticks));
  return TRUE;
}

HANDLE OpenThread(DWORD access, BOOL, DWORD thread_id) {
  if (access == 0 || (access & ~kThreadQueryRights) != 0) return detail::fail_with(ERROR_INVALID_PARAMETER), nullptr;
  if (auto injected = detail::injected_failure("OpenThread", std::to_string(thread_id)))
    return detail::fail_with(*injected), nullptr;
  task_stat stat;
  if (thread_id == 0 || !read_task_stat(thread_id, stat)) return detail::fail_with(ERROR_INVALID_PARAMETER), nullptr;
  SetLastError(ERROR_SUCCESS);
  return detail::insert_handle(std::make_shared<opened_thread>(thread_id));
}

std::vector<DWORD> thread_ids_of_current_process() { return detail::read_task_ids("/proc/self/task"); }

}  // namespace qel::platform
