// Private to the platform layer: the shared dispatch of software exceptions and fault signals.
#pragma once

#include <signal.h>

#include "platform/errhandlingapi.h"

namespace qel::platform::detail {

enum class dispatch_result { continue_execution, unhandled };

// Runs the vectored handlers in order; true when one resumed execution (the rest are skipped).
bool run_vectored_handlers(EXCEPTION_POINTERS* pointers);

// Vectored handlers, then the thread's seh_try frames (which may unwind when allowed), then
// the unhandled-exception filter.
dispatch_result dispatch_exception(EXCEPTION_POINTERS* pointers, bool frames_may_unwind);

// The layer plays the attached debugger for the notifications a debugger would act on: the
// thread-naming exception 0x406D1388 names the thread.
void notify_debugger(const EXCEPTION_POINTERS& pointers);

// True while the calling thread runs inside guarded_call (excpt.h), whose own fault handling
// takes the fault signals raised there. Async-signal-safe.
bool inside_fault_guard();

// The registers of a signal's (or getcontext's) ucontext_t in the x64 context record; on
// other processors only what is common (instruction and stack pointer) is filled.
void context_from_ucontext(const void* ucontext, CONTEXT& context);

// Hands a signal to the handler `previous` that was installed before ours. With the default
// action (or "ignore", which cannot work for a fault) the default is restored: a processor
// fault then recurs when the instruction runs again and ends the process as it would have
// without us; a sent signal is raised again and delivered when our handler returns.
void chain_to_previous_action(const struct sigaction& previous, int signal_number, siginfo_t* info, void* context);

// How long a faulting thread waits for the bridge's worker (EXCEPTION_BRIDGE_ANSWER_LIMIT_MS
// unless a test shortens it).
void set_bridge_answer_limit(DWORD milliseconds);

}  // namespace qel::platform::detail
