// Native (ntdll) facts: the true Windows version and the shared user data page.
//
// The Windows version is configuration: QEL_WINDOWS_VERSION "major.minor.build" (default
// 10.0.19045) and QEL_WINDOWS_PRODUCT_TYPE "workstation" (default), "server" or "dc". The native
// processor architecture is Linux's machine (uname -m, or QEL_NATIVE_MACHINE for tests).
#pragma once

#include "platform/windef.h"

namespace qel::platform {

inline constexpr UCHAR VER_NT_WORKSTATION = 1;
inline constexpr UCHAR VER_NT_DOMAIN_CONTROLLER = 2;
inline constexpr UCHAR VER_NT_SERVER = 3;
inline constexpr ULONG VER_PLATFORM_WIN32_NT = 2;

// Windows' layout (284 bytes): the service-pack text is UTF-16, hence char16_t.
struct RTL_OSVERSIONINFOEXW {
  ULONG dwOSVersionInfoSize;
  ULONG dwMajorVersion;
  ULONG dwMinorVersion;
  ULONG dwBuildNumber;
  ULONG dwPlatformId;
  char16_t szCSDVersion[128];
  USHORT wServicePackMajor;
  USHORT wServicePackMinor;
  USHORT wSuiteMask;
  UCHAR wProductType;
  UCHAR wReserved;
};
static_assert(sizeof(RTL_OSVERSIONINFOEXW) == 284);

// Fills the record from the configured version; 0xC000000D when the size field is neither 284
// nor the 276 of the shorter record.
NTSTATUS RtlGetVersion(RTL_OSVERSIONINFOEXW* info);

inline constexpr USHORT PROCESSOR_ARCHITECTURE_INTEL = 0;
inline constexpr USHORT PROCESSOR_ARCHITECTURE_ARM = 5;
inline constexpr USHORT PROCESSOR_ARCHITECTURE_IA64 = 6;
inline constexpr USHORT PROCESSOR_ARCHITECTURE_AMD64 = 9;
inline constexpr USHORT PROCESSOR_ARCHITECTURE_ARM64 = 12;
inline constexpr USHORT PROCESSOR_ARCHITECTURE_UNKNOWN = 0xFFFF;

// The fields of the shared user data page (0x7FFE0000 on Windows) that our code reads.
struct KUSER_SHARED_DATA {
  USHORT NativeProcessorArchitecture;
};

// Linux has no such page at a fixed address; the layer fills one record per call.
KUSER_SHARED_DATA GetUserSharedData();

}  // namespace qel::platform

// Process queries of the system tools (implemented in winternl_processes.cc).
namespace qel::platform {

enum PROCESSINFOCLASS : int { ProcessBasicInformation = 0, ProcessProtectionInformation = 61 };

struct PROCESS_BASIC_INFORMATION {
  NTSTATUS ExitStatus;
  PVOID PebBaseAddress;
  ULONG_PTR AffinityMask;
  LONG BasePriority;
  ULONG_PTR UniqueProcessId;
  ULONG_PTR InheritedFromUniqueProcessId;
};
static_assert(sizeof(PROCESS_BASIC_INFORMATION) == 48);

// ProcessBasicInformation (48 bytes) from /proc/<pid>/stat: the parent pid, the base priority
// of the priority class, the first 64 processors of the affinity, exit status 0x103 (running),
// the block of RtlGetCurrentPeb for the calling process only. ProcessProtectionInformation (one
// byte): 0, Linux has no protected processes (a test may set the calling
// process's byte, platform/testing/process_protection.h). 0xC0000004 for a wrong length,
// 0xC0000003 for other classes, 0xC0000008/0xC0000022 for a bad handle or missing right.
NTSTATUS NtQueryInformationProcess(HANDLE process, PROCESSINFOCLASS type, PVOID information, ULONG length,
                                   ULONG* return_length);

// ---- Thread information ----

enum THREADINFOCLASS : int { ThreadBasePriority = 3, ThreadIoPriority = 22, ThreadPagePriority = 24 };

// ThreadBasePriority: a LONG, one of the named thread priorities -2..2 (as SetThreadPriority;
// other values 0xC000000D). The others a ULONG each (else 0xC0000004): the I/O priority 0..3 (very low, low, normal,
// high; the idle class, best-effort levels 7, 4 and 0 through ioprio_set) and the page priority 0..7 (kept only: Linux
// has no page priority of a thread); 0xC000000D for other values, 0xC0000003 for other classes. Handles as
// SetThreadPriority (processthreadsapi.h): 0xC0000008 for a bad one, 0xC0000022 for one of OpenThread.
NTSTATUS NtSetInformationThread(HANDLE thread, THREADINFOCLASS type, PVOID information, ULONG length);

// ---- Debug control ----

inline constexpr ULONG SysDbgGetLiveKernelDump = 37;

// Linux has no live kernel dump (nor the rest of the system's debug control): every command
// answers STATUS_NOT_IMPLEMENTED, the failure callers already handle.
NTSTATUS NtSystemDebugControl(ULONG command, PVOID input, ULONG input_length, PVOID output, ULONG output_length,
                              ULONG* return_length);

}  // namespace qel::platform
