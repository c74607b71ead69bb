// The debugger output. Linux has no debugger channel a program can write to, so the text goes
// to a sink chosen by QEL_DEBUG_OUTPUT: unset or empty is silent (the default, as on Windows
// without a debugger), "stderr" writes to standard error, any other value names a file the
// text is appended to (opened without following links). Tests capture it instead
// (testing/debug_output.h).
#pragma once

#include "platform/windef.h"

namespace qel::platform {

// Writes the text as it is (no line end added) to the sink; never fails, never sets an error.
void OutputDebugStringA(LPCSTR text);
// The same after conversion to UTF-8.
void OutputDebugStringW(LPCWSTR text);

}  // namespace qel::platform

namespace qel::platform {

// Whether a tracer (ptrace) is attached to this process: "TracerPid" of /proc/self/status.
BOOL IsDebuggerPresent();
// The same fact, for the current process only (another process: FALSE with 87). Unlike
// IsDebuggerPresent it cannot be made inert by overwriting a function's first bytes.
BOOL CheckRemoteDebuggerPresent(HANDLE process, BOOL* present);

}  // namespace qel::platform
