// Guarded calls: the __try { ... } __except (EXCEPTION_EXECUTE_HANDLER) { ... } of code that
// may execute an instruction the processor or the system does not support, or touch memory it
// must not.
//
// Linux delivers such faults as signals. The layer keeps, per thread, a stack of guards; a
// SIGILL, SIGSEGV or SIGBUS raised by the processor on a thread inside a guard ends the guarded
// code there (siglongjmp, so destructors of its frames do not run, as with a Windows fault
// caught by __except). The same signals outside a guard, or sent by another process, go to
// whatever handler was installed before the layer's (the default action when none was).
#pragma once

#include "platform/windef.h"
#include "platform/winerror.h"

namespace qel::platform {

// The exception code of a C++ exception leaving the guarded code, as the Windows compiler's
// own exceptions carry it.
inline constexpr DWORD EXCEPTION_CPP = 0xE06D7363;

using guarded_function = DWORD (*)(void* argument);

// Runs function(argument). Returns 0 and the function's result in *result when it returns;
// otherwise the exception code: 0xC000001D for SIGILL, 0xC0000005 for SIGSEGV, 0xC0000006 for
// SIGBUS, the code of a software exception raised with RaiseException, or EXCEPTION_CPP for a
// C++ exception (which is swallowed). *result is untouched then. Guards nest.
DWORD guarded_call(guarded_function function, void* argument, DWORD* result);

}  // namespace qel::platform
