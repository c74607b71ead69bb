// System time, memory, processor-time and product facts.
#pragma once

#include "platform/windef.h"

namespace qel::platform {

// Ticks of 100 ns between 1601-01-01 and 1970-01-01.
inline constexpr ULONGLONG FILETIME_UNIX_EPOCH = 116444736000000000ULL;

// FILETIME (100 ns since 1601) <-> 100-ns ticks since 1970, as the status file keeps them.
constexpr LONGLONG filetime_to_unix_ticks(const FILETIME& ft) {
  return static_cast<LONGLONG>(filetime_to_u64(ft) - FILETIME_UNIX_EPOCH);
}
constexpr FILETIME unix_ticks_to_filetime(LONGLONG ticks) {
  return u64_to_filetime(static_cast<ULONGLONG>(ticks) + FILETIME_UNIX_EPOCH);
}

// CLOCK_REALTIME as 100 ns since 1601.
void GetSystemTimeAsFileTime(FILETIME* time);
// Milliseconds of CLOCK_MONOTONIC (Linux counts from boot, without suspend).
ULONGLONG GetTickCount64();

struct MEMORYSTATUSEX {
  DWORD dwLength;
  DWORD dwMemoryLoad;
  ULONGLONG ullTotalPhys;
  ULONGLONG ullAvailPhys;
  ULONGLONG ullTotalPageFile;
  ULONGLONG ullAvailPageFile;
  ULONGLONG ullTotalVirtual;
  ULONGLONG ullAvailVirtual;
  ULONGLONG ullAvailExtendedVirtual;
};

// From /proc/meminfo: MemTotal/MemAvailable; the page file is memory plus swap (commit limit).
// dwLength must be sizeof(MEMORYSTATUSEX) (87 otherwise).
BOOL GlobalMemoryStatusEx(MEMORYSTATUSEX* status);

// Idle, kernel and user time of all processors from /proc/stat, in 100-ns units. As on
// Windows, the kernel time includes the idle time.
BOOL GetSystemTimes(FILETIME* idle, FILETIME* kernel, FILETIME* user);

inline constexpr DWORD PRODUCT_STANDARD_SERVER = 0x00000007;
inline constexpr DWORD PRODUCT_PROFESSIONAL = 0x00000030;

// The product type of the configured Windows edition (QEL_WINDOWS_PRODUCT_TYPE: "workstation"
// gives PRODUCT_PROFESSIONAL, "server" and "dc" PRODUCT_STANDARD_SERVER); the version arguments
// are not checked.
BOOL GetProductInfo(DWORD major, DWORD minor, DWORD sp_major, DWORD sp_minor, DWORD* product_type);

}  // namespace qel::platform

namespace qel::platform {

// The layer's "Windows" folder (QEL_ROOT/var/lib/qel/windows) and its system32 folder; the
// length, or the size needed including the terminator when the buffer is too small. Not
// created.
UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size);
UINT GetSystemDirectoryW(LPWSTR buffer, UINT size);

}  // namespace qel::platform
