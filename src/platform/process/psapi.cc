/*
 * Answers the process status queries from /proc: the list of process ids, the path of a process's
 * image and its memory counters. The two calls that take a handle first resolve it to a process id
 * with query rights, then read that process's /proc entries. Results go into buffers the caller
 * sized, and a successful call also resets the last error.
 */
#include "platform/psapi.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/detail/posix.h"
#include "platform/process/processes.h"
#include "platform/process/procfs.h"
#include "platform/errhandlingapi.h"
#include "platform/unicode.h"
#include "platform/winnt.h"

namespace qel::platform {
namespace {

constexpr DWORD kQueryRights = PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION;

// A "VmRSS:   1234 kB" value in bytes; 0 when absent (kernel threads have none).
SIZE_T status_bytes(const std::string& status, std::string_view key) {
  // Parsing stops at the blank before "kB", so "1234 kB" gives 1234 * 1024 = 1,263,616. An absent
  // key yields an empty text, which parses as 0.
  const std::string value = detail::status_field(status, key);
  return static_cast<SIZE_T>(std::strtoull(value.c_str(), nullptr, 10)) * 1024;
}

}  // namespace

BOOL K32EnumProcesses(DWORD* ids, DWORD size, DWORD* returned) {
  if (ids == nullptr || returned == nullptr) return detail::fail_with(ERROR_INVALID_PARAMETER);
  DIR* folder = ::opendir("/proc");
  if (folder == nullptr) return detail::fail_errno();
  std::vector<DWORD> found;
  while (const dirent* entry = ::readdir(folder)) {
    char* end = nullptr;
    const unsigned long id = std::strtoul(entry->d_name, &end, 10);
    // Processes are the entries whose names are numbers throughout; names such as "self" or
    // "meminfo" fail this test.
    if (end != entry->d_name && *end == '\0') found.push_back(static_cast<DWORD>(id));
  }
  ::closedir(folder);
  std::sort(found.begin(), found.end());
  // Whole ids only: 10 bytes have room for two. The size returned is what was written, not what
  // was needed, so a caller whose array came back full should retry with a larger one.
  const std::size_t fits = std::min<std::size_t>(found.size(), size / sizeof(DWORD));
  std::copy_n(found.begin(), fits, ids);
  *returned = static_cast<DWORD>(fits * sizeof(DWORD));
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

DWORD K32GetProcessImageFileNameW(HANDLE process, LPWSTR name, DWORD size) {
  if (name == nullptr || size == 0) return detail::fail_with(ERROR_INVALID_PARAMETER), 0;
  const auto pid = detail::process_id_of(process, kQueryRights);
  if (!pid) return 0;
  const auto image = detail::process_image_path(*pid);
  if (!image) return detail::fail_errno(), 0;
  const std::wstring wide = unicode::path_to_wide(*image);
  // The terminating zero needs a place too: a path of 10 characters needs a size of at least 11.
  // The length returned leaves the zero out.
  if (wide.size() >= size) return detail::fail_with(ERROR_INSUFFICIENT_BUFFER), 0;
  wide.copy(name, wide.size());
  name[wide.size()] = L'\0';
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(wide.size());
}

BOOL K32GetProcessMemoryInfo(HANDLE process, PROCESS_MEMORY_COUNTERS* counters, DWORD size) {
  if (counters == nullptr || size < sizeof(PROCESS_MEMORY_COUNTERS))
    return detail::fail_with(ERROR_INSUFFICIENT_BUFFER);
  const auto pid = detail::process_id_of(process, kQueryRights);
  if (!pid) return FALSE;
  const auto stat = detail::read_proc_stat(*pid);
  const auto status = detail::read_proc_file(*pid, "status");
  // Both files are checked before the caller's structure is written, so a process that ends
  // between the reads gives an error and leaves the counters untouched.
  if (!stat || !status) return detail::fail_errno();
  PROCESS_MEMORY_COUNTERS result{};
  result.cb = sizeof(PROCESS_MEMORY_COUNTERS);
  result.PageFaultCount = static_cast<DWORD>(stat->minor_faults + stat->major_faults);
  result.PeakWorkingSetSize = status_bytes(*status, "VmHWM");
  result.WorkingSetSize = status_bytes(*status, "VmRSS");
  result.PagefileUsage = status_bytes(*status, "VmData") + status_bytes(*status, "VmStk");
  // The peak repeats the current sum of data and stack, so it can fall from one call to the next.
  result.PeakPagefileUsage = result.PagefileUsage;
  *counters = result;
  // The size given selects the longer structure, so it must match the object really passed. cb is
  // then rewritten to tell the caller which form was filled.
  if (size >= sizeof(PROCESS_MEMORY_COUNTERS_EX)) {
    auto* extended = static_cast<PROCESS_MEMORY_COUNTERS_EX*>(counters);
    extended->cb = sizeof(PROCESS_MEMORY_COUNTERS_EX);
    extended->PrivateUsage = status_bytes(*status, "VmData") + status_bytes(*status, "VmSwap");
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace qel::platform
