// The exception bridge of the layer: Linux's processor faults, C++ throws and uncaught C++
// exceptions joined to the structured-exception dispatch of errhandlingapi.h.
#pragma once

#include <typeinfo>

#include "platform/errhandlingapi.h"

namespace qel::platform {

// Linux has no structured exceptions for processor faults and C++ exceptions; this bridge gives
// them (no Windows counterpart: Windows does it always). Once started, for the whole process:
// - a SIGSEGV, SIGBUS, SIGILL or SIGFPE raised by the processor outside a guarded call
//   (excpt.h) is caught on the faulting thread's alternate signal stack and dispatched as
//   0xC0000005 (parameters: access 0 read, 1 write, 8 execute; the address), 0xC0000006 (the
//   same and 0xC000009C), 0xC000001D, 0xC0000096 or the 0xC000008C..0xC0000095 family. Every
//   thread the project starts has that stack (thread_start.h), and the thread that starts the
//   bridge gets one; a stack overflow on a thread without one (begun by other code) cannot be
//   caught and ends the process by its signal. Vectored handlers run first, then the
//   unhandled-exception filter (seh_try frames are not consulted). The faulting thread waits in
//   the signal handler while a worker thread started here runs the handlers, since they lock,
//   allocate and write files. A handler that resumes execution resumes at the context's Rip
//   and Rsp; otherwise the signal goes on to the handler installed before the bridge (the
//   default action: the process ends by the signal);
// - every C++ throw is first shown to the vectored handlers (on the throwing thread) as
//   EXCEPTION_CPP_THROW with the parameters below; their answers do not change the throw;
// - a C++ exception that nothing catches reaches the unhandled-exception filter (with the
//   record and context of its throw) before the terminate handler installed before the bridge.
// A faulting thread waits at most EXCEPTION_BRIDGE_ANSWER_LIMIT_MS for the handlers (a worker
// stuck on a lock would otherwise hang the process for ever); then the fault takes its own
// course, and the handlers' late answer is dropped. Waits inside the handlers' work should end
// well before this limit.
// False when the worker thread cannot be started. Later calls do nothing.
bool start_exception_bridge();

inline constexpr DWORD EXCEPTION_BRIDGE_ANSWER_LIMIT_MS = 300 * 1000;

// Runs `call(context)` once on the bridge's worker thread when `delay_ms` have passed: the
// worker waits for faults anyway, so a start that is not due yet needs no thread of its own to
// wait for it (no Windows counterpart). False when the bridge does not run in this process (not
// started, or a forked child): the caller then waits on a thread of its own. The call must be
// short, as faults wait while it runs, and must not fault itself (no other thread serves it).
bool call_on_bridge_worker_after(DWORD delay_ms, void (*call)(void*), void* context);

// The thread whose exception the calling thread is handling: the faulting thread while the
// bridge's worker runs the handlers for it, else the calling thread itself.
DWORD exception_thread_id();

// The code of a C++ throw and its parameters: EXCEPTION_CPP_MAGIC, the address of the thrown
// object, the address of the std::type_info of its most derived type.
inline constexpr DWORD EXCEPTION_CPP_THROW = 0xE06D7363;
inline constexpr ULONG_PTR EXCEPTION_CPP_MAGIC = 0x19930520;
inline constexpr DWORD EXCEPTION_CPP_PARAMETERS = 3;

// The most derived type of the object thrown, when record is the record of the C++ throw that
// the bridge is showing to the vectored handlers on the calling thread; else nullptr. The
// parameters of such a record come from the runtime's own throw and are always readable; those
// of a record raised with RaiseException may hold anything.
const std::type_info* announced_throw_type(const EXCEPTION_RECORD& record);

}  // namespace qel::platform
