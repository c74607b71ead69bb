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
// The same, cut to 32 bits: it wraps after 49.7 days, so callers compare differences.
DWORD GetTickCount();
// CLOCK_MONOTONIC in 100-ns units: like the Windows counter it stands still while the machine
// is suspended. Always TRUE; null is 87.
BOOL QueryUnbiasedInterruptTime(ULONGLONG* unbiased_time);
// Layer-only: the same time as the last clock tick left it (CLOCK_MONOTONIC_COARSE, behind by at
// most one tick of 1-10 ms), as the Windows counter reads it between interrupts; a third of the
// precise read's cost, for stamps taken per task. Always TRUE; null is 87.
BOOL QueryUnbiasedInterruptTimeCoarse(ULONGLONG* unbiased_time);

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

// --- Processor and memory-layout facts ---

namespace qel::platform {

// Windows' record without the old OEM-id union: the architecture is the first WORD.
struct SYSTEM_INFO {
  WORD wProcessorArchitecture;
  WORD wReserved;
  DWORD dwPageSize;
  LPVOID lpMinimumApplicationAddress;
  LPVOID lpMaximumApplicationAddress;
  DWORD_PTR dwActiveProcessorMask;
  DWORD dwNumberOfProcessors;
  DWORD dwProcessorType;
  DWORD dwAllocationGranularity;
  WORD wProcessorLevel;
  WORD wProcessorRevision;
};

inline constexpr DWORD PROCESSOR_AMD_X8664 = 8664;

// Page size from sysconf; allocation granularity fixed at 65,536 as on Windows (mmap itself
// works per page); application addresses 0x10000 to the top of the 47-bit user space less
// 64 KiB; online processors from sysconf and their mask (first 64 CPUs) from sysfs;
// level and revision are the family and model/stepping of /proc/cpuinfo (0 when absent).
// The architecture is the one this program is built for.
void GetSystemInfo(SYSTEM_INFO* info);
// The same with the machine's native architecture (uname -m or QEL_NATIVE_MACHINE).
void GetNativeSystemInfo(SYSTEM_INFO* info);

using KAFFINITY = ULONG_PTR;

// Every int is a value of this type (a fixed underlying type), so an unknown one reaches the
// function's check instead of being undefined.
enum LOGICAL_PROCESSOR_RELATIONSHIP : int { RelationProcessorCore = 0 };

inline constexpr BYTE LTP_PC_SMT = 0x1;

struct GROUP_AFFINITY {
  KAFFINITY Mask;
  WORD Group;
  WORD Reserved[3];
};

struct PROCESSOR_RELATIONSHIP {
  BYTE Flags;
  BYTE EfficiencyClass;
  BYTE Reserved[20];
  WORD GroupCount;
  GROUP_AFFINITY GroupMask[1];
};

// Windows' record restricted to its processor-core form (48 bytes per core).
struct SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX {
  LOGICAL_PROCESSOR_RELATIONSHIP Relationship;
  DWORD Size;
  PROCESSOR_RELATIONSHIP Processor;
};

// RelationProcessorCore only (other relations 87): one record per core of the online
// processors, cores told apart by sysfs thread siblings (one core per processor without sysfs);
// groups of 64 processors. 122 with the size needed when the buffer is too small.
BOOL GetLogicalProcessorInformationEx(LOGICAL_PROCESSOR_RELATIONSHIP relation,
                                      SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX* buffer, DWORD* length);

// The shared Windows folder of a multi-user system: the layer's Windows folder (as
// GetWindowsDirectoryW).
UINT GetSystemWindowsDirectoryW(LPWSTR buffer, UINT size);

}  // namespace qel::platform

namespace qel::platform {

// Provider "RSMB" (0x52534D42) only, id ignored: the SMBIOS table of
// /sys/firmware/dmi/tables (DMI) with the version of its entry point (smbios_entry_point, 2.x
// "_SM_", 3.x "_SM3_" or legacy "_DMI_"), behind the 8-byte header {calling method, major,
// minor, DMI revision, u32 length}. Returns the bytes needed (the buffer is filled when they
// fit) or 0 with the error: 1168 when the machine exposes no table (or it is unreadable), 87
// for another provider.
UINT GetSystemFirmwareTable(DWORD provider, DWORD id, void* buffer, DWORD size);

}  // namespace qel::platform
