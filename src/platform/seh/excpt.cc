/*
 * Runs a function so that a processor fault, a software exception or a C++ exception inside it
 * comes back as a code. guarded_call installs the signal handlers once, then nests two layers: a
 * seh_try frame for raised exceptions and, within it, a sigsetjmp frame for faults. Each thread
 * chains its guards through t_guard, and the signal handler jumps to the innermost. Signals that
 * no guard takes go on to the handler installed before.
 */
#include "platform/excpt.h"

#include <setjmp.h>
#include <signal.h>

#include <cstddef>
#include <mutex>

#include "platform/errhandlingapi.h"
#include "platform/seh/exception_dispatch.h"

namespace qel::platform {
namespace {

constexpr int kFaultSignals[] = {SIGILL, SIGSEGV, SIGBUS};

struct previous_handlers {
  struct sigaction of[std::size(kFaultSignals)];
};
previous_handlers g_previous;
std::once_flag g_installed;

struct fault_guard {
  sigjmp_buf resume;
  fault_guard* outer;
};

// Written by the signal handler and read after siglongjmp: thread-local rather than a local of
// the guarded frame, whose non-volatile locals are indeterminate after the jump.
thread_local fault_guard* t_guard = nullptr;
thread_local DWORD t_fault_code = 0;

DWORD exception_code_of(int signal_number) {
  switch (signal_number) {
    case SIGILL:
      return static_cast<DWORD>(STATUS_ILLEGAL_INSTRUCTION);
    case SIGBUS:
      return static_cast<DWORD>(STATUS_IN_PAGE_ERROR);
    default:
      return static_cast<DWORD>(STATUS_ACCESS_VIOLATION);
  }
}

// The index is shared by kFaultSignals and g_previous.of, so SIGSEGV gives 1 in both.
std::size_t slot_of(int signal_number) {
  for (std::size_t i = 0; i < std::size(kFaultSignals); ++i)
    if (kFaultSignals[i] == signal_number) return i;
  return 0;
}

void chain_to_previous(int signal_number, siginfo_t* info, void* context) {
  detail::chain_to_previous_action(g_previous.of[slot_of(signal_number)], signal_number, info, context);
}

void on_fault_signal(int signal_number, siginfo_t* info, void* context) {
  // The kernel gives a fault a positive si_code; a signal sent by kill or raise has zero or less
  // and is passed on even inside a guard.
  const bool from_processor = info != nullptr && info->si_code > 0;
  if (t_guard != nullptr && from_processor) {
    t_fault_code = exception_code_of(signal_number);
    siglongjmp(t_guard->resume, 1);
  }
  chain_to_previous(signal_number, info, context);
}

void install_fault_handlers() {
  struct sigaction action {};
  action.sa_sigaction = &on_fault_signal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < std::size(kFaultSignals); ++i) ::sigaction(kFaultSignals[i], &action, &g_previous.of[i]);
}

// The innermost part: faults jump back here. Kept apart from the software-exception frame so
// that a jump never skips that frame's bookkeeping.
DWORD call_under_fault_guard(guarded_function function, void* argument, DWORD* result) {
  fault_guard guard;
  guard.outer = t_guard;
  // The 1 saves the signal mask: the signal is blocked while its handler runs, and without the
  // restore it would stay blocked after the jump.
  if (sigsetjmp(guard.resume, 1) != 0) {
    t_guard = guard.outer;
    return t_fault_code;
  }
  t_guard = &guard;
  try {
    *result = function(argument);
  } catch (...) {
    // The guard lives in this stack frame, so it is unlinked before the exception leaves;
    // guarded_call turns the exception into EXCEPTION_CPP.
    t_guard = guard.outer;
    throw;
  }
  t_guard = guard.outer;
  return 0;
}

}  // namespace

bool detail::inside_fault_guard() { return t_guard != nullptr; }

DWORD guarded_call(guarded_function function, void* argument, DWORD* result) {
  std::call_once(g_installed, install_fault_handlers);
  DWORD code = 0;
  try {
    seh_try([&] { code = call_under_fault_guard(function, argument, result); },
            [](EXCEPTION_POINTERS*) { return EXCEPTION_EXECUTE_HANDLER; }, [&](DWORD raised) { code = raised; });
  } catch (...) {
    code = EXCEPTION_CPP;
  }
  return code;
}

namespace detail {

void chain_to_previous_action(const struct sigaction& previous, int signal_number, siginfo_t* info, void* context) {
  if (previous.sa_flags & SA_SIGINFO) {
    if (previous.sa_sigaction != nullptr) previous.sa_sigaction(signal_number, info, context);
    return;
  }
  if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(signal_number);
    return;
  }
  ::signal(signal_number, SIG_DFL);
  if (info->si_code <= 0) ::raise(signal_number);
}

}  // namespace detail
}  // namespace qel::platform
