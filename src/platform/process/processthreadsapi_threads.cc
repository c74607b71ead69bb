// Thread-local slots, thread CPU time and thread times (declared in processthreadsapi.h).
#include "platform/processthreadsapi.h"

#include <pthread.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/detail/faults.h"
#include "platform/detail/posix.h"
#include "platform/errhandlingapi.h"
#include "platform/sysinfoapi.h"

namespace qel::platform {
namespace {

bool is_current_thread(HANDLE thread) { return thread == GetCurrentThread(); }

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

// Field 22 of /proc/self/task/<tid>/stat: the start in clock ticks after boot. The command
// name (field 2) may hold blanks, so counting starts after its closing parenthesis.
bool thread_start_ticks(ULONGLONG& ticks) {
  std::ifstream file("/proc/self/task/" + std::to_string(GetCurrentThreadId()) + "/stat");
  std::string line;
  if (!std::getline(file, line)) return false;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  for (int number = 3; number < 22; ++number) fields >> field;
  return static_cast<bool>(fields >> ticks);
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
  if (!is_current_thread(thread)) return detail::fail_with(ERROR_INVALID_HANDLE);
  if (auto error = detail::injected_failure("QueryThreadCycleTime")) return detail::fail_with(*error);
  timespec ts{};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return detail::fail_errno();
  *cycles = static_cast<ULONGLONG>(ts.tv_sec) * 1'000'000'000 + static_cast<ULONGLONG>(ts.tv_nsec);
  return TRUE;
}

BOOL GetThreadTimes(HANDLE thread, FILETIME* creation, FILETIME* exit, FILETIME* kernel, FILETIME* user) {
  if (!creation || !exit || !kernel || !user) return detail::fail_with(ERROR_INVALID_PARAMETER);
  if (!is_current_thread(thread)) return detail::fail_with(ERROR_INVALID_HANDLE);
  if (auto error = detail::injected_failure("GetThreadTimes")) return detail::fail_with(*error);
  rusage usage{};
  if (::getrusage(RUSAGE_THREAD, &usage) != 0) return detail::fail_errno();
  ULONGLONG start_ticks = 0;
  if (!thread_start_ticks(start_ticks)) return detail::fail_with(ERROR_GEN_FAILURE);
  const auto ticks_per_second = static_cast<ULONGLONG>(::sysconf(_SC_CLK_TCK));
  const ULONGLONG started = boot_time_seconds() * 10'000'000 + start_ticks * 10'000'000 / ticks_per_second;
  *creation = u64_to_filetime(started + FILETIME_UNIX_EPOCH);
  *exit = FILETIME{0, 0};
  *kernel = u64_to_filetime(timeval_to_ticks(usage.ru_stime));
  *user = u64_to_filetime(timeval_to_ticks(usage.ru_utime));
  return TRUE;
}

}  // namespace qel::platform
