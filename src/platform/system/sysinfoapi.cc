/*
 * Answers Windows system-information calls from Linux sources: POSIX clocks, /proc/meminfo,
 * /proc/stat and, for the product type, RtlGetVersion. The clock functions differ in clock and
 * unit; those that count in 100-ns units share timespec_to_100ns. The BOOL functions check
 * arguments or injected failures first, report errors through detail::fail_with and write their
 * outputs only once the data has been obtained.
 */
#include "platform/sysinfoapi.h"

#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "platform/detail/faults.h"
#include "platform/detail/posix.h"
#include "platform/winternl.h"

namespace qel::platform {
namespace {

// Nanoseconds below 100 are cut off: 1 s and 250 ns give 10,000,002 units.
ULONGLONG timespec_to_100ns(const timespec& ts) {
  return static_cast<ULONGLONG>(ts.tv_sec) * 10'000'000ULL + static_cast<ULONGLONG>(ts.tv_nsec) / 100;
}

// The values of /proc/meminfo the memory status needs, in bytes (0 when absent), from one read
// of the file: the kernel makes the whole text at each read, and one text is one moment.
struct memory_values {
  ULONGLONG total = 0;
  ULONGLONG available = 0;
  ULONGLONG swap_total = 0;
  ULONGLONG swap_free = 0;
};

memory_values read_meminfo() {
  memory_values values;
  const std::pair<const char*, ULONGLONG*> wanted[] = {{"MemTotal:", &values.total},
                                                       {"MemAvailable:", &values.available},
                                                       {"SwapTotal:", &values.swap_total},
                                                       {"SwapFree:", &values.swap_free}};
  std::ifstream in("/proc/meminfo");
  std::string name;
  ULONGLONG kib = 0;
  std::string unit;
  // getline eats the rest of the line, so entries without a unit parse like those with " kB".
  // "MemTotal: 16384 kB" stores 16,777,216; the loop ends at the first line that does not fit.
  while (in >> name >> kib) {
    std::getline(in, unit);
    for (const auto& [key, value] : wanted)
      if (name == key) *value = kib * 1024;
  }
  return values;
}

}  // namespace

void GetSystemTimeAsFileTime(FILETIME* time) {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  *time = u64_to_filetime(timespec_to_100ns(ts) + FILETIME_UNIX_EPOCH);
}

ULONGLONG GetTickCount64() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<ULONGLONG>(ts.tv_sec) * 1000 + static_cast<ULONGLONG>(ts.tv_nsec) / 1'000'000;
}

// Wraps to 0 after 2^32 ms, about 49.7 days, so differences must be taken in unsigned 32-bit
// arithmetic.
DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

BOOL QueryUnbiasedInterruptTime(ULONGLONG* unbiased_time) {
  if (unbiased_time == nullptr) return detail::fail_with(ERROR_INVALID_PARAMETER);
  // On Linux CLOCK_MONOTONIC stands still during suspend, which is what makes this time unbiased.
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  *unbiased_time = timespec_to_100ns(ts);
  return TRUE;
}

BOOL QueryUnbiasedInterruptTimeCoarse(ULONGLONG* unbiased_time) {
  if (unbiased_time == nullptr) return detail::fail_with(ERROR_INVALID_PARAMETER);
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  *unbiased_time = timespec_to_100ns(ts);
  return TRUE;
}

BOOL GlobalMemoryStatusEx(MEMORYSTATUSEX* status) {
  // The caller must set dwLength beforehand.
  if (status == nullptr || status->dwLength != sizeof(MEMORYSTATUSEX))
    return detail::fail_with(ERROR_INVALID_PARAMETER);
  if (auto error = detail::injected_failure("GlobalMemoryStatusEx")) return detail::fail_with(*error);
  const memory_values memory = read_meminfo();
  const ULONGLONG total = memory.total;
  // Guards the division below; a failed or empty read of /proc/meminfo also ends here.
  if (total == 0) return detail::fail_with(ERROR_GEN_FAILURE);
  const ULONGLONG available = memory.available;
  status->ullTotalPhys = total;
  status->ullAvailPhys = available;
  // 16 GiB in total with 4 GiB available gives 100 - 25 = 75 percent.
  status->dwMemoryLoad = static_cast<DWORD>(100 - available * 100 / total);
  status->ullTotalPageFile = total + memory.swap_total;
  status->ullAvailPageFile = available + memory.swap_free;
  status->ullTotalVirtual = 1ULL << 47;
  status->ullAvailVirtual = status->ullTotalVirtual;
  status->ullAvailExtendedVirtual = 0;
  return TRUE;
}

BOOL GetSystemTimes(FILETIME* idle, FILETIME* kernel, FILETIME* user) {
  if (auto error = detail::injected_failure("GetSystemTimes")) return detail::fail_with(*error);
  std::ifstream in("/proc/stat");
  std::string cpu;
  ULONGLONG usr = 0, nice = 0, sys = 0, idl = 0, iowait = 0, irq = 0, softirq = 0;
  // Only the first line, the sum over all processors, is labelled exactly "cpu".
  if (!(in >> cpu >> usr >> nice >> sys >> idl >> iowait >> irq >> softirq) || cpu != "cpu")
    return detail::fail_with(ERROR_GEN_FAILURE);
  // At 100 clock ticks per second one tick is 100,000 units of 100 ns.
  const ULONGLONG tick = 10'000'000ULL / static_cast<ULONGLONG>(::sysconf(_SC_CLK_TCK));
  if (idle) *idle = u64_to_filetime((idl + iowait) * tick);
  // Kernel time includes idle time, as on Windows, so busy time is kernel + user - idle.
  if (kernel) *kernel = u64_to_filetime((sys + irq + softirq + idl + iowait) * tick);
  if (user) *user = u64_to_filetime((usr + nice) * tick);
  return TRUE;
}

BOOL GetProductInfo(DWORD, DWORD, DWORD, DWORD, DWORD* product_type) {
  if (product_type == nullptr) return detail::fail_with(ERROR_INVALID_PARAMETER);
  RTL_OSVERSIONINFOEXW version{};
  version.dwOSVersionInfoSize = sizeof version;
  RtlGetVersion(&version);
  *product_type = version.wProductType == VER_NT_WORKSTATION ? PRODUCT_PROFESSIONAL : PRODUCT_STANDARD_SERVER;
  return TRUE;
}

}  // namespace qel::platform
