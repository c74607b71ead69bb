// The bridge that makes processor faults, C++ throws and uncaught C++ exceptions structured
// exceptions (see start_exception_bridge in errhandlingapi.h).
//
// A fault signal arrives on the faulting thread, where almost nothing is allowed: no lock, no
// allocation. The handler fills a request on its own (alternate) stack, hands its address to
// the worker thread through a pipe and sleeps on a futex until the worker has run the handlers.
#include "platform/exception_bridge.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <limits>
#include <mutex>
#include <typeinfo>
#include <vector>

#include "platform/detail/posix.h"
#include "platform/errhandlingapi.h"
#include "platform/excpt.h"
#include "platform/processthreadsapi.h"
#include "platform/seh/exception_dispatch.h"
#include "platform/thread_start.h"

namespace qel::platform {
namespace {

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
// Faults served at once; a thread that finds no free slot lets its fault take its own course.
constexpr std::size_t kRequestSlots = 64;

// A slot's life: the faulting thread claims a free one, fills it and waits; the worker answers
// it, or frees it when the faulting thread has given up waiting (abandoned).
enum request_state : int { kFree, kFilling, kWaiting, kAnswered, kAbandoned };

// The requests live in static storage, not on the faulting thread's stack: a thread that gave
// up leaves its frame, and the worker's late answer must land somewhere that is still ours.
struct fault_request {
  EXCEPTION_RECORD record;
  CONTEXT context;
  DWORD thread_id;
  bool resume;
  std::atomic<int> state;
};
fault_request g_requests[kRequestSlots];
std::atomic<DWORD> g_answer_limit_ms{EXCEPTION_BRIDGE_ANSWER_LIMIT_MS};
struct bridge_state {
  std::atomic<bool> active{false};
  pid_t worker_pid = 0;  // a forked child has no worker: its faults take their own course
  std::atomic<pid_t> worker_tid{0};
  int request_pipe[2] = {-1, -1};
  struct sigaction previous[std::size(kFaultSignals)];
  std::terminate_handler previous_terminate = nullptr;
};
bridge_state g_bridge;
std::once_flag g_started;
bool g_start_result = false;

// Calls that wait on the worker for their time (call_on_bridge_worker_after).
struct delayed_call {
  std::chrono::steady_clock::time_point due;
  void (*call)(void*);
  void* context;
};
std::mutex g_calls_lock;  // guards delayed_calls()
std::vector<delayed_call>& delayed_calls() {
  static auto* calls = new std::vector<delayed_call>;  // never destroyed: the worker outlives exit handlers
  return *calls;
}

// The last throw of this thread, so that the unhandled filter of an uncaught exception sees the
// record and context that the vectored handlers saw (and a dump of both is recognised as one).
// A throw's context holds only the control registers, so only those are kept: every throw of
// the process passes here.
struct last_throw {
  void* object = nullptr;
  EXCEPTION_RECORD record{};
  DWORD64 rip = 0;
  DWORD64 rsp = 0;
};
thread_local last_throw t_last_throw;
// The record of the throw being shown to the vectored handlers on this thread.
thread_local const EXCEPTION_RECORD* t_announced_record = nullptr;
// On the worker, while it serves a fault: the faulting thread.
thread_local DWORD t_acting_for = 0;

std::size_t slot_of(int signal_number) {
  for (std::size_t i = 0; i < std::size(kFaultSignals); ++i)
    if (kFaultSignals[i] == signal_number) return i;
  return 0;
}

// x86-64 page-fault error code: bit 1 write, bit 4 instruction fetch.
ULONG_PTR access_kind(const ucontext_t& context) {
  const auto error = static_cast<unsigned long>(context.uc_mcontext.gregs[REG_ERR]);
  if (error & 0x10) return 8;
  return (error & 0x2) ? 1 : 0;
}

DWORD float_code(int si_code) {
  switch (si_code) {
    case FPE_INTDIV:
      return 0xC0000094;  // integer divide by zero
    case FPE_INTOVF:
      return 0xC0000095;  // integer overflow
    case FPE_FLTDIV:
      return 0xC000008E;
    case FPE_FLTOVF:
      return 0xC0000091;
    case FPE_FLTUND:
      return 0xC0000093;
    case FPE_FLTRES:
      return 0xC000008F;  // inexact result
    case FPE_FLTSUB:
      return 0xC000008C;  // array bounds exceeded
    default:
      return 0xC0000090;  // invalid operation
  }
}

void describe_fault(int signal_number, const siginfo_t& info, const ucontext_t& context, EXCEPTION_RECORD& record) {
  const auto address = reinterpret_cast<ULONG_PTR>(info.si_addr);
  switch (signal_number) {
    case SIGSEGV:
      record.ExceptionCode = static_cast<DWORD>(STATUS_ACCESS_VIOLATION);
      record.NumberParameters = 2;
      record.ExceptionInformation[0] = access_kind(context);
      record.ExceptionInformation[1] = address;
      break;
    case SIGBUS:
      record.ExceptionCode = static_cast<DWORD>(STATUS_IN_PAGE_ERROR);
      record.NumberParameters = 3;
      record.ExceptionInformation[0] = access_kind(context);
      record.ExceptionInformation[1] = address;
      record.ExceptionInformation[2] = 0xC000009C;  // the underlying status: a device data error
      break;
    case SIGILL:
      record.ExceptionCode = info.si_code == ILL_PRVOPC ? 0xC0000096 : static_cast<DWORD>(STATUS_ILLEGAL_INSTRUCTION);
      break;
    default:
      record.ExceptionCode = float_code(info.si_code);
      break;
  }
}

// Hands the signal to the handler installed before the bridge.
void chain_to_previous(int signal_number, siginfo_t* info, void* context) {
  detail::chain_to_previous_action(g_bridge.previous[slot_of(signal_number)], signal_number, info, context);
}

fault_request* claim_request() {
  for (fault_request& request : g_requests) {
    int expected = kFree;
    if (request.state.compare_exchange_strong(expected, kFilling, std::memory_order_acquire)) return &request;
  }
  return nullptr;
}

long long monotonic_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits for the worker's answer until the limit; false when the limit passed first (the slot
// is then the worker's to free).
bool wait_for_answer(fault_request& request) {
  const long long deadline = monotonic_ms() + g_answer_limit_ms.load(std::memory_order_relaxed);
  for (;;) {
    if (request.state.load(std::memory_order_acquire) == kAnswered) return true;
    const long long left = deadline - monotonic_ms();
    if (left <= 0) {
      int expected = kWaiting;
      if (request.state.compare_exchange_strong(expected, kAbandoned, std::memory_order_acq_rel)) return false;
      continue;  // answered meanwhile
    }
    const timespec limit{static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000};
    detail::futex(&request.state, FUTEX_WAIT_PRIVATE, kWaiting, &limit);
  }
}

// True when the worker answered that a handler resumed execution; the context's Rip and Rsp
// are then those to resume at.
bool ask_worker(fault_request& request, CONTEXT& context) {
  request.state.store(kWaiting, std::memory_order_release);
  fault_request* address = &request;
  if (::write(g_bridge.request_pipe[1], &address, sizeof address) != sizeof address) {
    request.state.store(kFree, std::memory_order_release);
    return false;
  }
  if (!wait_for_answer(request)) return false;
  const bool resume = request.resume;
  context.Rip = request.context.Rip;
  context.Rsp = request.context.Rsp;
  request.state.store(kFree, std::memory_order_release);
  return resume;
}

bool worker_can_serve() {
  return g_bridge.active.load(std::memory_order_acquire) && ::getpid() == g_bridge.worker_pid &&
         static_cast<pid_t>(::syscall(SYS_gettid)) != g_bridge.worker_tid.load();
}

void on_fault_signal(int signal_number, siginfo_t* info, void* raw_context) {
  const int saved_errno = errno;
  const bool from_processor = info != nullptr && info->si_code > 0;
  if (!from_processor || detail::inside_fault_guard() || !worker_can_serve()) {
    chain_to_previous(signal_number, info, raw_context);
    errno = saved_errno;
    return;
  }
  auto& context = *static_cast<ucontext_t*>(raw_context);
  fault_request* request = claim_request();
  if (request == nullptr) {
    chain_to_previous(signal_number, info, raw_context);
    errno = saved_errno;
    return;
  }
  request->thread_id = static_cast<DWORD>(::syscall(SYS_gettid));
  request->resume = false;
  std::memset(&request->record, 0, sizeof request->record);
  detail::context_from_ucontext(raw_context, request->context);
  request->record.ExceptionAddress = reinterpret_cast<PVOID>(request->context.Rip);
  describe_fault(signal_number, *info, context, request->record);
  CONTEXT resumed{};
  if (ask_worker(*request, resumed)) {
    context.uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(resumed.Rip);
    context.uc_mcontext.gregs[REG_RSP] = static_cast<greg_t>(resumed.Rsp);
  } else {
    chain_to_previous(signal_number, info, raw_context);
  }
  errno = saved_errno;
}

// Faults are dispatched like software exceptions, except that no seh_try frame of the worker
// may unwind: the frames that matter belong to the faulting thread, which is inside a signal
// handler.
// A request whose thread gave up before or while it was served is freed here, unanswered.
void serve(fault_request& request) {
  if (request.state.load(std::memory_order_acquire) == kAbandoned) {
    request.state.store(kFree, std::memory_order_release);
    return;
  }
  t_acting_for = request.thread_id;
  EXCEPTION_POINTERS pointers{&request.record, &request.context};
  bool resume = detail::run_vectored_handlers(&pointers);
  if (!resume) resume = UnhandledExceptionFilter(&pointers) == EXCEPTION_CONTINUE_EXECUTION;
  t_acting_for = 0;
  request.resume = resume;
  int expected = kWaiting;
  if (request.state.compare_exchange_strong(expected, kAnswered, std::memory_order_acq_rel))
    detail::futex(&request.state, FUTEX_WAKE_PRIVATE, 1, nullptr);
  else
    request.state.store(kFree, std::memory_order_release);
}

// How long the worker waits for a request: until the first delayed call is due (rounded up, so
// that it never wakes before), or without end when none waits.
int worker_wait_ms() {
  std::lock_guard guard(g_calls_lock);
  const std::vector<delayed_call>& calls = delayed_calls();
  if (calls.empty()) return -1;
  auto due = calls.front().due;
  for (const delayed_call& call : calls) due = std::min(due, call.due);
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, std::numeric_limits<int>::max()));
}

void run_due_calls() {
  std::vector<delayed_call> due;
  {
    std::lock_guard guard(g_calls_lock);
    std::vector<delayed_call>& calls = delayed_calls();
    const auto now = std::chrono::steady_clock::now();
    for (auto it = calls.begin(); it != calls.end();) {
      if (it->due > now) {
        ++it;
        continue;
      }
      due.push_back(*it);
      it = calls.erase(it);
    }
  }
  for (const delayed_call& call : due) call.call(call.context);
}

// A null request only wakes the worker, so that it waits again for the next call due.
void* worker_main(void*) {
  g_bridge.worker_tid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
  for (;;) {
    pollfd requests{g_bridge.request_pipe[0], POLLIN, 0};
    const int ready = ::poll(&requests, 1, worker_wait_ms());
    if (ready < 0 && errno != EINTR) return nullptr;
    if (ready > 0) {
      fault_request* request = nullptr;
      const ssize_t got = ::read(g_bridge.request_pipe[0], &request, sizeof request);
      if (got == sizeof request && request != nullptr)
        serve(*request);
      else if (got < 0 && errno != EINTR)
        return nullptr;
    }
    run_due_calls();
  }
}

CONTEXT throw_context(DWORD64 rip, DWORD64 rsp) {
  CONTEXT context{};
  context.ContextFlags = CONTEXT_CONTROL;
  context.Rip = rip;
  context.Rsp = rsp;
  return context;
}

[[noreturn]] void on_terminate() {
  if (std::exception_ptr current = std::current_exception()) {
    last_throw& last = t_last_throw;
    EXCEPTION_RECORD record = last.record;
    CONTEXT context = throw_context(last.rip, last.rsp);
    // The exception_ptr of libstdc++ holds the address of the thrown object.
    void* object = nullptr;
    static_assert(sizeof current == sizeof object);
    std::memcpy(&object, static_cast<const void*>(&current), sizeof object);
    if (last.object != object) {
      record = EXCEPTION_RECORD{};
      record.ExceptionCode = EXCEPTION_CPP_THROW;
      record.ExceptionAddress = __builtin_return_address(0);
      RtlCaptureContext(&context);
    }
    EXCEPTION_POINTERS pointers{&record, &context};
    UnhandledExceptionFilter(&pointers);
  }
  if (g_bridge.previous_terminate != nullptr) g_bridge.previous_terminate();
  std::abort();
}

bool start() {
  if (::pipe2(g_bridge.request_pipe, O_CLOEXEC) != 0) return false;
  // The worker alone is no thread of start_thread: a fault of its own is never served (no other
  // thread could run the handlers for it), so a signal stack would not help it.
  pthread_t worker;
  if (::pthread_create(&worker, nullptr, &worker_main, nullptr) != 0) return false;
  ::pthread_detach(worker);
  g_bridge.worker_pid = ::getpid();
  // The thread that installs the bridge (the program's main thread, which the project does not
  // start) gets a signal stack too, so that even a stack overflow there reaches the handlers.
  keep_a_signal_stack();
  struct sigaction action {};
  action.sa_sigaction = &on_fault_signal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < std::size(kFaultSignals); ++i)
    ::sigaction(kFaultSignals[i], &action, &g_bridge.previous[i]);
  g_bridge.previous_terminate = std::set_terminate(&on_terminate);
  g_bridge.active.store(true, std::memory_order_release);
  return true;
}

using cxa_throw_function = void (*)(void*, std::type_info*, void (*)(void*));

cxa_throw_function runtime_throw() {
  static const auto function = reinterpret_cast<cxa_throw_function>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  return function;
}

// Shows the throw to the vectored handlers and keeps it for the unhandled filter.
[[gnu::noinline]] void announce_throw(void* object, std::type_info* type, void* throw_site, void* frame) {
  EXCEPTION_RECORD record{};
  record.ExceptionCode = EXCEPTION_CPP_THROW;
  record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
  record.ExceptionAddress = throw_site;
  record.NumberParameters = EXCEPTION_CPP_PARAMETERS;
  record.ExceptionInformation[0] = EXCEPTION_CPP_MAGIC;
  record.ExceptionInformation[1] = reinterpret_cast<ULONG_PTR>(object);
  record.ExceptionInformation[2] = reinterpret_cast<ULONG_PTR>(type);
  CONTEXT context = throw_context(reinterpret_cast<DWORD64>(throw_site), reinterpret_cast<DWORD64>(frame));
  EXCEPTION_POINTERS pointers{&record, &context};
  // A handler may throw (and catch) on its own; the outer throw is announced again afterwards.
  const EXCEPTION_RECORD* const outer = t_announced_record;
  t_announced_record = &record;
  detail::run_vectored_handlers(&pointers);
  t_announced_record = outer;
  last_throw& last = t_last_throw;
  last.object = object;
  last.record = record;
  last.rip = context.Rip;
  last.rsp = context.Rsp;
}

}  // namespace

const std::type_info* announced_throw_type(const EXCEPTION_RECORD& record) {
  if (&record != t_announced_record) return nullptr;
  return reinterpret_cast<const std::type_info*>(record.ExceptionInformation[2]);
}

void detail::set_bridge_answer_limit(DWORD milliseconds) { g_answer_limit_ms.store(milliseconds); }

DWORD exception_thread_id() { return t_acting_for != 0 ? t_acting_for : GetCurrentThreadId(); }

bool start_exception_bridge() {
  std::call_once(g_started, [] { g_start_result = start(); });
  return g_start_result;
}

bool call_on_bridge_worker_after(DWORD delay_ms, void (*call)(void*), void* context) {
  if (!g_bridge.active.load(std::memory_order_acquire) || ::getpid() != g_bridge.worker_pid) return false;
  {
    std::lock_guard guard(g_calls_lock);
    delayed_calls().push_back(
        delayed_call{std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms), call, context});
  }
  fault_request* wake = nullptr;
  if (::write(g_bridge.request_pipe[1], &wake, sizeof wake) == sizeof wake) return true;
  // The worker could not be told: the caller waits on its own.
  std::lock_guard guard(g_calls_lock);
  std::erase_if(delayed_calls(), [&](const delayed_call& c) { return c.call == call && c.context == context; });
  return false;
}

}  // namespace qel::platform

// The runtime's throw entry, interposed: every `throw` of the process comes here first. The
// runtime's own comes next in the lookup order (after a sanitizer's, which wraps it).
extern "C" [[noreturn]] void __cxa_throw(void* object, std::type_info* type, void (*destructor)(void*)) {
  using namespace qel::platform;
  if (g_bridge.active.load(std::memory_order_relaxed))
    announce_throw(object, type, __builtin_return_address(0), __builtin_frame_address(0));
  runtime_throw()(object, type, destructor);
  std::abort();  // the runtime's throw does not return
}
