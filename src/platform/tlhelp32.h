// Toolhelp snapshots of the running processes, taken from /proc.
#pragma once

#include "platform/windef.h"

namespace qel::platform {

inline constexpr DWORD TH32CS_SNAPPROCESS = 0x00000002;

// Windows' field order. szExeFile holds wchar_t (4 bytes on Linux), so the record is 1088 bytes
// instead of 568; dwSize must be sizeof(PROCESSENTRY32W).
struct PROCESSENTRY32W {
  DWORD dwSize;
  DWORD cntUsage;
  DWORD th32ProcessID;
  ULONG_PTR th32DefaultHeapID;
  DWORD th32ModuleID;
  DWORD cntThreads;
  DWORD th32ParentProcessID;
  LONG pcPriClassBase;
  DWORD dwFlags;
  WCHAR szExeFile[MAX_PATH];
};

// TH32CS_SNAPPROCESS only (other flags: 87), process id ignored as on Windows for that flag.
// Reads every /proc/<pid> at once; a process that vanishes meanwhile is left out. The name is
// the kernel's command name, as ps shows it (the executed file's name), completed from the
// image path or the first argument when the kernel cut it at 15 bytes; threads from
// num_threads; base priority from the priority class (see GetPriorityClass).
// INVALID_HANDLE_VALUE on failure.
HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD process_id);
// 18 at the end of the snapshot; 87 when dwSize is wrong.
BOOL Process32FirstW(HANDLE snapshot, PROCESSENTRY32W* entry);
BOOL Process32NextW(HANDLE snapshot, PROCESSENTRY32W* entry);

}  // namespace qel::platform
