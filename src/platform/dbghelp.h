// The dump library: MiniDumpWriteDump and the types of its calls. The layer's "dbghelp" is a
// pseudo module (libloaderapi.h) whose export MiniDumpWriteDump is the function below, so code
// that loads the library from the system folder and looks the function up finds it.
//
// The file is a minidump as the format is publicly documented (header "MDMP", stream
// directory), filled from Linux facts: /proc/<pid>/maps, /proc/<pid>/task, the process's memory
// read with process_vm_readv. See dump/README.md for what each dump type adds.
#pragma once

#include "platform/errhandlingapi.h"
#include "platform/windef.h"

namespace qel::platform {

enum MINIDUMP_TYPE : DWORD {
  MiniDumpNormal = 0x00000000,
  MiniDumpWithDataSegs = 0x00000001,
  MiniDumpWithFullMemory = 0x00000002,
  MiniDumpWithHandleData = 0x00000004,
  MiniDumpWithUnloadedModules = 0x00000020,
  MiniDumpWithIndirectlyReferencedMemory = 0x00000040,
  MiniDumpWithProcessThreadData = 0x00000100,
  MiniDumpWithFullMemoryInfo = 0x00000800,
  MiniDumpWithThreadInfo = 0x00001000,
  MiniDumpWithTokenInformation = 0x00040000,
  MiniDumpWithModuleHeaders = 0x00080000,
};

enum MINIDUMP_STREAM_TYPE : ULONG {
  ThreadListStream = 3,
  ModuleListStream = 4,
  MemoryListStream = 5,
  ExceptionStream = 6,
  SystemInfoStream = 7,
  Memory64ListStream = 9,
  CommentStreamA = 10,
  CommentStreamW = 11,
  HandleDataStream = 12,
  MiscInfoStream = 15,
  MemoryInfoListStream = 16,
  ThreadInfoListStream = 17,
};

struct MINIDUMP_EXCEPTION_INFORMATION {
  DWORD ThreadId;
  EXCEPTION_POINTERS* ExceptionPointers;
  BOOL ClientPointers;  // TRUE: the pointers are addresses in the dumped process
};

struct MINIDUMP_USER_STREAM {
  ULONG Type;
  ULONG BufferSize;
  PVOID Buffer;
};

struct MINIDUMP_USER_STREAM_INFORMATION {
  ULONG UserStreamCount;
  MINIDUMP_USER_STREAM* UserStreamArray;
};

// Callbacks are not supported: a non-null callback information is 87.
struct MINIDUMP_CALLBACK_INFORMATION {
  PVOID CallbackRoutine;
  PVOID CallbackParam;
};

using MiniDumpWriteDumpFunction = BOOL (*)(HANDLE process, DWORD process_id, HANDLE file, MINIDUMP_TYPE type,
                                           MINIDUMP_EXCEPTION_INFORMATION* exception,
                                           MINIDUMP_USER_STREAM_INFORMATION* user_streams,
                                           MINIDUMP_CALLBACK_INFORMATION* callback);

// Writes a minidump of the process `process_id` (this one or another the caller may trace)
// into `file` (a handle of CreateFileW with write access), from the file's current start.
// The process handle must be GetCurrentProcess() or one of OpenProcess. Threads: the faulting
// thread's registers come from the exception's context record, the calling thread's from
// RtlCaptureContext; for the others only the stack and instruction pointers a thread blocked
// in a system call shows in /proc/<pid>/task/<tid>/syscall (else a zeroed context). FALSE with
// the last error set when the file cannot be written (its content is then undefined), 87 for
// bad arguments, 5 when the process's memory cannot be read.
BOOL MiniDumpWriteDump(HANDLE process, DWORD process_id, HANDLE file, MINIDUMP_TYPE type,
                       MINIDUMP_EXCEPTION_INFORMATION* exception, MINIDUMP_USER_STREAM_INFORMATION* user_streams,
                       MINIDUMP_CALLBACK_INFORMATION* callback);

}  // namespace qel::platform
