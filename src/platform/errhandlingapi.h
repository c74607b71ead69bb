// Thread-local last error, software exceptions and the structured-exception machinery.
//
// Linux has no structured exceptions. The layer keeps their dispatch order itself:
// RaiseException runs the vectored handlers, then the frame filters that seh_try pushed on
// the calling thread (innermost first), then the unhandled-exception filter. A filter that
// answers EXCEPTION_CONTINUE_EXECUTION resumes after the raise; one that answers
// EXCEPTION_EXECUTE_HANDLER unwinds to its seh_try as a C++ exception. Fault signals join the
// same dispatch through the crash guard's signal bridge (added with the crash guard).
#pragma once

#include <cstddef>
#include <functional>

#include "platform/windef.h"
#include "platform/winerror.h"

namespace qel::platform {

// Thread-local, like the Windows original.
DWORD GetLastError();
void SetLastError(DWORD code);

inline constexpr DWORD EXCEPTION_MAXIMUM_PARAMETERS = 15;
inline constexpr DWORD EXCEPTION_NONCONTINUABLE = 0x1;
inline constexpr LONG EXCEPTION_EXECUTE_HANDLER = 1;
inline constexpr LONG EXCEPTION_CONTINUE_SEARCH = 0;
inline constexpr LONG EXCEPTION_CONTINUE_EXECUTION = -1;

struct EXCEPTION_RECORD {
  DWORD ExceptionCode;
  DWORD ExceptionFlags;
  EXCEPTION_RECORD* ExceptionRecord;
  PVOID ExceptionAddress;
  DWORD NumberParameters;
  ULONG_PTR ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];
};

struct alignas(16) M128A {
  ULONGLONG Low;
  LONGLONG High;
};

// The x87/SSE state as FXSAVE stores it (Linux's fpregs have the same 512-byte layout).
struct alignas(16) XMM_SAVE_AREA32 {
  WORD ControlWord;
  WORD StatusWord;
  BYTE TagWord;
  BYTE Reserved1;
  WORD ErrorOpcode;
  DWORD ErrorOffset;
  WORD ErrorSelector;
  WORD Reserved2;
  DWORD DataOffset;
  WORD DataSelector;
  WORD Reserved3;
  DWORD MxCsr;
  DWORD MxCsr_Mask;
  M128A FloatRegisters[8];
  M128A XmmRegisters[16];
  BYTE Reserved4[96];
};

inline constexpr DWORD CONTEXT_AMD64 = 0x00100000;
inline constexpr DWORD CONTEXT_CONTROL = CONTEXT_AMD64 | 0x1;  // Rip, Rsp, SegCs, SegSs, EFlags
inline constexpr DWORD CONTEXT_INTEGER = CONTEXT_AMD64 | 0x2;
inline constexpr DWORD CONTEXT_SEGMENTS = CONTEXT_AMD64 | 0x4;
inline constexpr DWORD CONTEXT_FLOATING_POINT = CONTEXT_AMD64 | 0x8;
inline constexpr DWORD CONTEXT_FULL = CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_FLOATING_POINT;

// The x64 processor context record, byte for byte (1232 bytes), so that it can be compared as
// a whole and written into dump files as it stands. ContextFlags says which parts are filled;
// what Linux cannot tell (debug registers, the last-branch records) stays 0.
struct alignas(16) CONTEXT {
  DWORD64 P1Home, P2Home, P3Home, P4Home, P5Home, P6Home;
  DWORD ContextFlags;
  DWORD MxCsr;
  WORD SegCs, SegDs, SegEs, SegFs, SegGs, SegSs;
  DWORD EFlags;
  DWORD64 Dr0, Dr1, Dr2, Dr3, Dr6, Dr7;
  DWORD64 Rax, Rcx, Rdx, Rbx, Rsp, Rbp, Rsi, Rdi;
  DWORD64 R8, R9, R10, R11, R12, R13, R14, R15;
  DWORD64 Rip;
  XMM_SAVE_AREA32 FltSave;
  M128A VectorRegister[26];
  DWORD64 VectorControl;
  DWORD64 DebugControl, LastBranchToRip, LastBranchFromRip, LastExceptionToRip, LastExceptionFromRip;
};
static_assert(sizeof(CONTEXT) == 1232 && offsetof(CONTEXT, Rsp) == 0x98 && offsetof(CONTEXT, Rip) == 0xF8 &&
              offsetof(CONTEXT, FltSave) == 0x100);

// The calling thread's registers as they are inside this call (getcontext): integer, control
// and floating-point parts.
void RtlCaptureContext(CONTEXT* context);

struct EXCEPTION_POINTERS {
  EXCEPTION_RECORD* ExceptionRecord;
  CONTEXT* ContextRecord;
};

using PVECTORED_EXCEPTION_HANDLER = LONG (*)(EXCEPTION_POINTERS*);
using LPTOP_LEVEL_EXCEPTION_FILTER = LONG (*)(EXCEPTION_POINTERS*);

// Adds a handler to the process-wide vectored list; first != 0 puts it at the front. Null for
// a null handler (and for a failure injected by a test).
PVOID AddVectoredExceptionHandler(ULONG first, PVECTORED_EXCEPTION_HANDLER handler);
// Returns 0 when the handle is not in the list.
ULONG RemoveVectoredExceptionHandler(PVOID handle);

// Dispatches a software exception as described above. Arguments beyond 15 are cut to 15.
// An exception that nothing handles ends the process with the exception code as exit status.
void RaiseException(DWORD code, DWORD flags, DWORD argument_count, const ULONG_PTR* arguments);

// Replaces the process's unhandled-exception filter and returns the previous one. Exported by
// the layer's kernel32 (GetProcAddress), so that its first bytes can be overwritten as on
// Windows; callers within its own source file would not see such an overwrite.
LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter);
// Runs the unhandled-exception filter (the default answers EXCEPTION_CONTINUE_SEARCH).
LONG UnhandledExceptionFilter(EXCEPTION_POINTERS* pointers);

inline constexpr UINT SEM_FAILCRITICALERRORS = 0x0001;
inline constexpr UINT SEM_NOGPFAULTERRORBOX = 0x0002;
inline constexpr UINT SEM_NOOPENFILEERRORBOX = 0x8000;

// The process error mode: kept and handed back (Linux shows no error boxes, so it changes
// nothing else). Returns the previous mode.
UINT SetErrorMode(UINT mode);
UINT GetErrorMode();

// Thrown by RaiseException when a seh_try filter chose EXCEPTION_EXECUTE_HANDLER; carries a
// copy of the record. Not a std::exception: only seh_try catches it.
struct seh_unwind {
  EXCEPTION_RECORD record;
  const void* frame;
};

using seh_filter = std::function<LONG(EXCEPTION_POINTERS*)>;

// __try { body() } __except (filter(...)) { handler(code) }: runs body with filter pushed on
// the thread's frame list. Returns true when body completed, false when the handler ran.
bool seh_try(const std::function<void()>& body, const seh_filter& filter,
             const std::function<void(DWORD code)>& handler = {});

}  // namespace qel::platform
