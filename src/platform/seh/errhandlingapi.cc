/*
 * Offers a raised exception first to the process-wide vectored handlers, then to the calling
 * thread's seh_try frames from innermost to outermost, and last to the unhandled-exception filter.
 * Filters run before any unwinding, while the raising code is still on the stack; a frame that
 * accepts is then reached by a C++ throw of seh_unwind that names it. The handler list is shared
 * under a mutex, the filter and the error mode are atomics, and the frame chain is per thread and
 * needs no lock.
 */
#include "platform/errhandlingapi.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/detail/faults.h"
#include "platform/seh/exception_dispatch.h"

namespace qel::platform {
namespace {

struct vectored_entry {
  PVECTORED_EXCEPTION_HANDLER handler;
  int id;
};

// Room for more handlers than a process ever adds; a fixed bound lets every dispatch copy the
// list to its stack without allocating (C++ throws pass through here).
constexpr std::size_t kMaxVectoredHandlers = 64;

struct vectored_list {
  std::mutex lock;
  std::vector<vectored_entry> entries;
  int next_id = 1;
};

struct handler_snapshot {
  std::array<PVECTORED_EXCEPTION_HANDLER, kMaxVectoredHandlers> handlers;
  std::size_t count = 0;
};

vectored_list& vectored() {
  static auto* list = new vectored_list;  // never destroyed: handlers may run during exit
  return *list;
}

std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> g_unhandled_filter{nullptr};
std::atomic<UINT> g_error_mode{0};

// One active seh_try, living on its stack and linked to the enclosing one. Its address is also the
// identity that an unwind is aimed at.
struct frame {
  const seh_filter* filter;
  frame* outer;
};
thread_local frame* t_frames = nullptr;

// Releases the lock before any handler runs, so a handler may add or remove handlers without
// deadlock. In return, a handler removed during a dispatch can still be called by that dispatch.
// The array cannot overflow because AddVectoredExceptionHandler refuses a 65th entry.
handler_snapshot snapshot_handlers() {
  auto& list = vectored();
  std::lock_guard guard(list.lock);
  handler_snapshot snapshot;
  for (const auto& e : list.entries) snapshot.handlers[snapshot.count++] = e.handler;
  return snapshot;
}

}  // namespace

PVOID AddVectoredExceptionHandler(ULONG first, PVECTORED_EXCEPTION_HANDLER handler) {
  if (!handler) return nullptr;
  if (detail::injected_failure("AddVectoredExceptionHandler")) return nullptr;
  auto& list = vectored();
  std::lock_guard guard(list.lock);
  if (list.entries.size() >= kMaxVectoredHandlers) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  vectored_entry entry{handler, list.next_id++};
  if (first)
    list.entries.insert(list.entries.begin(), entry);
  else
    list.entries.push_back(entry);
  // The handle is the id and not an address, so it survives the vector moving its entries. Ids
  // start at 1, which keeps the first handles distinct from the null of a failure.
  return reinterpret_cast<PVOID>(static_cast<std::intptr_t>(entry.id));
}

ULONG RemoveVectoredExceptionHandler(PVOID handle) {
  auto& list = vectored();
  std::lock_guard guard(list.lock);
  const auto id = static_cast<int>(reinterpret_cast<std::intptr_t>(handle));
  auto it = std::find_if(list.entries.begin(), list.entries.end(),
                         [id](const vectored_entry& e) { return e.id == id; });
  if (it == list.entries.end()) return 0;
  list.entries.erase(it);
  return 1;
}

LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter) {
  return g_unhandled_filter.exchange(filter);
}

UINT SetErrorMode(UINT mode) { return g_error_mode.exchange(mode); }

UINT GetErrorMode() { return g_error_mode.load(); }

LONG UnhandledExceptionFilter(EXCEPTION_POINTERS* pointers) {
  auto filter = g_unhandled_filter.load();
  return filter ? filter(pointers) : EXCEPTION_CONTINUE_SEARCH;
}

namespace detail {

// Any answer but EXCEPTION_CONTINUE_EXECUTION, even EXCEPTION_EXECUTE_HANDLER, moves on to the
// next handler.
bool run_vectored_handlers(EXCEPTION_POINTERS* pointers) {
  const handler_snapshot snapshot = snapshot_handlers();
  for (std::size_t i = 0; i < snapshot.count; ++i)
    if (snapshot.handlers[i](pointers) == EXCEPTION_CONTINUE_EXECUTION) return true;
  return false;
}

dispatch_result dispatch_exception(EXCEPTION_POINTERS* pointers, bool frames_may_unwind) {
  if (run_vectored_handlers(pointers)) return dispatch_result::continue_execution;
  for (frame* f = t_frames; f != nullptr; f = f->outer) {
    const LONG answer = (*f->filter)(pointers);
    if (answer == EXCEPTION_CONTINUE_EXECUTION) return dispatch_result::continue_execution;
    // When frames may not unwind, an EXCEPTION_EXECUTE_HANDLER answer is passed over and the
    // search goes on outward. The throw carries a copy of the record, since the original can lie
    // in a stack frame that unwinding destroys, as RaiseException's does.
    if (answer == EXCEPTION_EXECUTE_HANDLER && frames_may_unwind)
      throw seh_unwind{*pointers->ExceptionRecord, f};
  }
  if (UnhandledExceptionFilter(pointers) == EXCEPTION_CONTINUE_EXECUTION)
    return dispatch_result::continue_execution;
  return dispatch_result::unhandled;
}

}  // namespace detail

void RaiseException(DWORD code, DWORD flags, DWORD argument_count, const ULONG_PTR* arguments) {
  EXCEPTION_RECORD record{};
  record.ExceptionCode = code;
  record.ExceptionFlags = flags & EXCEPTION_NONCONTINUABLE;
  record.ExceptionAddress = __builtin_return_address(0);
  record.NumberParameters = std::min(argument_count, EXCEPTION_MAXIMUM_PARAMETERS);
  for (DWORD i = 0; arguments && i < record.NumberParameters; ++i)
    record.ExceptionInformation[i] = arguments[i];
  CONTEXT context{};
  context.ContextFlags = CONTEXT_CONTROL;
  context.Rip = reinterpret_cast<DWORD64>(record.ExceptionAddress);
  context.Rsp = reinterpret_cast<DWORD64>(__builtin_frame_address(0));
  EXCEPTION_POINTERS pointers{&record, &context};

  detail::notify_debugger(pointers);
  // A resume answer to a non-continuable exception is not honoured and falls through to the exit.
  if (detail::dispatch_exception(&pointers, true) == detail::dispatch_result::continue_execution &&
      !(record.ExceptionFlags & EXCEPTION_NONCONTINUABLE))
    return;
  // Nothing handled it: like Windows, the process ends with the exception code.
  std::_Exit(static_cast<int>(code));
}

bool seh_try(const std::function<void()>& body, const seh_filter& filter,
             const std::function<void(DWORD code)>& handler) {
  frame self{&filter, t_frames};
  t_frames = &self;
  try {
    body();
  } catch (const seh_unwind& unwind) {
    // Popped before the handler runs, so an exception raised inside the handler goes to the outer
    // frames and not to this filter again.
    t_frames = self.outer;
    // An unwind aimed at an outer seh_try is rethrown until it reaches the frame whose address it
    // carries.
    if (unwind.frame != &self) throw;
    if (handler) handler(unwind.record.ExceptionCode);
    return false;
  } catch (...) {
    // Ordinary C++ exceptions pass through, but the chain must still drop this frame or it would
    // point into a dead stack frame.
    t_frames = self.outer;
    throw;
  }
  t_frames = self.outer;
  return true;
}

}  // namespace qel::platform
