// Process status: the file behind a mapped address, image file names and memory counters of a
// process handle.
#pragma once

#include "platform/windef.h"

namespace qel::platform {

// The file mapped at `address` in the current process (/proc/self/maps) in the kernel's
// device form: the device name of its volume (see FindFirstVolumeW), '\', then the path below
// the mount point with Linux's '/' separators, so that the volume route of the conversion
// gives back the native path. Another process is 5; an address without a file 487. Returns
// the characters stored; a name that does not fit is cut (with 122).
DWORD K32GetMappedFileNameW(HANDLE process, LPVOID address, LPWSTR file_name, DWORD size);

struct PROCESS_MEMORY_COUNTERS {
  DWORD cb;
  DWORD PageFaultCount;
  SIZE_T PeakWorkingSetSize;
  SIZE_T WorkingSetSize;
  SIZE_T QuotaPeakPagedPoolUsage;
  SIZE_T QuotaPagedPoolUsage;
  SIZE_T QuotaPeakNonPagedPoolUsage;
  SIZE_T QuotaNonPagedPoolUsage;
  SIZE_T PagefileUsage;
  SIZE_T PeakPagefileUsage;
};
static_assert(sizeof(PROCESS_MEMORY_COUNTERS) == 72);

// The extended record: PrivateUsage is the memory the process has committed for itself.
struct PROCESS_MEMORY_COUNTERS_EX : PROCESS_MEMORY_COUNTERS {
  SIZE_T PrivateUsage;
};
static_assert(sizeof(PROCESS_MEMORY_COUNTERS_EX) == 80);

// The process ids of the system (the numeric entries of /proc, ascending). `size` and
// *returned are in bytes; when the list does not fit, it is cut to the buffer, as on Windows
// (the caller tells by a full buffer and asks again with a larger one).
BOOL K32EnumProcesses(DWORD* ids, DWORD size, DWORD* returned);

// The image path from /proc/<pid>/exe: a Linux path, not the device form; the characters
// copied without terminator, 0 on failure (5 for another user's process when not root, 2 for
// kernel threads, 122 when it does not fit).
DWORD K32GetProcessImageFileNameW(HANDLE process, LPWSTR name, DWORD size);
// From /proc/<pid>/stat and status: page faults minor + major, working set VmRSS (peak VmHWM),
// page-file usage VmData + VmStk (private memory; Linux keeps no peak, so the peak repeats it);
// the pool quotas have no Linux counterpart and are 0. Kernel threads give zeros. With a size of
// PROCESS_MEMORY_COUNTERS_EX, PrivateUsage is VmData + VmSwap (private data, resident or
// swapped out).
BOOL K32GetProcessMemoryInfo(HANDLE process, PROCESS_MEMORY_COUNTERS* counters, DWORD size);

}  // namespace qel::platform
