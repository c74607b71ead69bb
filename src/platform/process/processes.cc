/*
 * Opens handles to processes and answers queries about them from /proc, in the shape of the
 * Windows process functions. OpenProcess settles the caller's rights once and stores them with the
 * pid in the object behind the handle. The query functions turn a handle back into a pid through
 * process_id_of, which checks those stored rights, and then read the figures anew. Failures are
 * reported through the last error, with errno translated where the kernel refused.
 */
#include "platform/process/processes.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include "platform/detail/faults.h"
#include "platform/detail/posix.h"
#include "platform/process/procfs.h"
#include "platform/errhandlingapi.h"
#include "platform/processthreadsapi.h"
#include "platform/winnt.h"

namespace qel::platform {
namespace {

constexpr DWORD kKnownProcessRights = PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION | MAXIMUM_ALLOWED;

bool is_current_process(HANDLE process) { return process == GetCurrentProcess(); }

// 1.5 s, held as 1 s and 500,000 us, gives 10,000,000 + 5,000,000 = 15,000,000 units. The cast
// comes first so that the multiplication is done in 64 bits.
ULONGLONG timeval_to_100ns(const timeval& tv) {
  return static_cast<ULONGLONG>(tv.tv_sec) * 10'000'000 + static_cast<ULONGLONG>(tv.tv_usec) * 10;
}

// Windows lets the owner and the administrators query a process fully; on Linux the same line
// runs between root or the owner and everyone else.
bool may_query_fully(DWORD pid) {
  const uid_t caller = ::geteuid();
  if (caller == 0) return true;
  // An owner that cannot be read counts as a refusal.
  const auto owner = detail::process_uid(pid);
  return owner && *owner == caller;
}

}  // namespace

namespace detail {

std::optional<DWORD> process_id_of(HANDLE process, DWORD any_of) {
  // The pseudo handle is recognised by its value before the lookup and passes without a check of
  // rights.
  if (is_current_process(process)) return GetCurrentProcessId();
  auto object = lookup_as<opened_process>(process);
  if (!object) return std::nullopt;
  // One common bit is enough: the queries below pass both query rights and accept a handle that
  // has either.
  if ((object->access & any_of) == 0) return fail_with(ERROR_ACCESS_DENIED), std::nullopt;
  return object->pid;
}

}  // namespace detail

HANDLE OpenProcess(DWORD access, BOOL, DWORD process_id) {
  // A right outside the known three is refused rather than dropped, so a caller never gets a
  // handle weaker than the one it asked for.
  if (access == 0 || (access & ~kKnownProcessRights) != 0) return detail::fail_with(ERROR_INVALID_PARAMETER), nullptr;
  if (auto injected = detail::injected_failure("OpenProcess", std::to_string(process_id)))
    return detail::fail_with(*injected), nullptr;
  if (!detail::read_proc_stat(process_id)) {
    // A pid that does not exist (or vanished) is an invalid parameter on Windows.
    const int err = errno;
    return detail::fail_with(err == ENOENT || err == ESRCH ? ERROR_INVALID_PARAMETER
                                                           : detail::win32_error_from_errno(err)),
           nullptr;
  }
  // Asking for full rights by name fails on another user's process, while MAXIMUM_ALLOWED alone
  // settles for the limited right.
  if ((access & PROCESS_QUERY_INFORMATION) != 0 && !may_query_fully(process_id))
    return detail::fail_with(ERROR_ACCESS_DENIED), nullptr;
  // MAXIMUM_ALLOWED: the rights this caller may hold.
  if ((access & MAXIMUM_ALLOWED) != 0)
    access = PROCESS_QUERY_LIMITED_INFORMATION | (may_query_fully(process_id) ? PROCESS_QUERY_INFORMATION : 0);
  SetLastError(ERROR_SUCCESS);
  return detail::insert_handle(std::make_shared<detail::opened_process>(process_id, access));
}

BOOL GetProcessTimes(HANDLE process, FILETIME* creation, FILETIME* exit, FILETIME* kernel, FILETIME* user) {
  if (creation == nullptr || exit == nullptr || kernel == nullptr || user == nullptr)
    return detail::fail_with(ERROR_INVALID_PARAMETER);
  const auto pid = detail::process_id_of(process, PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION);
  if (!pid) return FALSE;
  // Read on every call, so a process that has gone since OpenProcess fails here.
  const auto stat = detail::read_proc_stat(*pid);
  if (!stat) return detail::fail_errno();
  *creation = u64_to_filetime(detail::boot_ticks_to_filetime(stat->start_ticks));
  *exit = FILETIME{0, 0};
  *kernel = u64_to_filetime(detail::ticks_to_100ns(stat->kernel_ticks));
  *user = u64_to_filetime(detail::ticks_to_100ns(stat->user_ticks));
  rusage usage{};
  // This process's own times to the microsecond: the clock ticks of stat are 10 ms coarse.
  if (*pid == GetCurrentProcessId() && ::getrusage(RUSAGE_SELF, &usage) == 0) {
    *kernel = u64_to_filetime(timeval_to_100ns(usage.ru_stime));
    *user = u64_to_filetime(timeval_to_100ns(usage.ru_utime));
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL GetProcessHandleCount(HANDLE process, DWORD* count) {
  if (count == nullptr) return detail::fail_with(ERROR_INVALID_PARAMETER);
  const auto pid = detail::process_id_of(process, PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION);
  if (!pid) return FALSE;
  // The listing below is that of /proc/self, so it can answer for the calling process alone.
  if (*pid != GetCurrentProcessId()) return detail::fail_with(ERROR_INVALID_PARAMETER);
  // The open directory is itself a descriptor and shows up in its own listing: with 0, 1 and 2
  // open the loop counts 4 and the result is 3.
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) return detail::fail_errno();
  DWORD entries = 0;
  while (const dirent* entry = ::readdir(folder))
    if (entry->d_name[0] != '.') ++entries;
  ::closedir(folder);
  *count = entries > 0 ? entries - 1 : 0;  // the listing's own descriptor
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

DWORD GetPriorityClass(HANDLE process) {
  const auto pid = detail::process_id_of(process, PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION);
  if (!pid) return 0;
  const auto stat = detail::read_proc_stat(*pid);
  if (!stat) return detail::fail_errno(), 0;
  return detail::priority_class_of(*stat);
}

}  // namespace qel::platform
