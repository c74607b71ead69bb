#include "platform/exception_bridge.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

#include "platform/errhandlingapi.h"
#include "platform/processthreadsapi.h"
#include "platform/testing/bridge_answer_limit.h"

namespace qel::platform {
namespace {

// Each case runs in a child: the bridge stays for the life of the process.
class ExceptionBridge : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

char* g_page = nullptr;
DWORD g_faulting_thread = 0;

// Opens the page that the fault was about and resumes: the faulting write then succeeds. Exits
// with a code of its own when the record is not what the fault was.
LONG OpenThePage(EXCEPTION_POINTERS* pointers) {
  const EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
  if (record.ExceptionCode != 0xC0000005) std::_Exit(10);
  if (record.NumberParameters != 2 || record.ExceptionInformation[0] != 1) std::_Exit(11);
  if (record.ExceptionInformation[1] != reinterpret_cast<ULONG_PTR>(g_page + 8)) std::_Exit(12);
  if (pointers->ContextRecord->Rip != reinterpret_cast<DWORD64>(record.ExceptionAddress)) std::_Exit(13);
  if (exception_thread_id() != g_faulting_thread || GetCurrentThreadId() == g_faulting_thread) std::_Exit(14);
  ::mprotect(g_page, 4096, PROT_READ | PROT_WRITE);
  return EXCEPTION_CONTINUE_EXECUTION;
}

[[noreturn]] void WriteIntoAClosedPageAndResume() {
  g_page = static_cast<char*>(::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  g_faulting_thread = GetCurrentThreadId();
  if (!start_exception_bridge()) std::_Exit(20);
  AddVectoredExceptionHandler(1, &OpenThePage);
  *static_cast<volatile char*>(g_page + 8) = 42;
  std::_Exit(g_page[8]);
}

TEST_F(ExceptionBridge, FaultReachesVectoredHandlersWhichMayResume) {
  EXPECT_EXIT(WriteIntoAClosedPageAndResume(), ::testing::ExitedWithCode(42), "");
}

LONG ExitWithCodeLowBits(EXCEPTION_POINTERS* pointers) {
  std::_Exit(static_cast<int>(pointers->ExceptionRecord->ExceptionCode & 0x7F));
}

[[noreturn]] void ExecuteUndefinedInstruction() {
  start_exception_bridge();
  SetUnhandledExceptionFilter(&ExitWithCodeLowBits);
  asm volatile("ud2");
  std::_Exit(0);
}

TEST_F(ExceptionBridge, UnhandledFaultReachesTheFilter) {
  EXPECT_EXIT(ExecuteUndefinedInstruction(), ::testing::ExitedWithCode(0x1D), "");
}

// The sanitizer would report the division before the processor faults.
[[noreturn]] __attribute__((no_sanitize("undefined"))) void DivideByZero() {
  start_exception_bridge();
  SetUnhandledExceptionFilter(&ExitWithCodeLowBits);
  volatile int zero = 0;
  volatile int dividend = 7;  // a constant 1 / x would be computed without a division
  volatile int result = dividend / zero;
  std::_Exit(result);
}

TEST_F(ExceptionBridge, DivisionByZeroHasItsOwnCode) {
  EXPECT_EXIT(DivideByZero(), ::testing::ExitedWithCode(0x94 & 0x7F), "");
}

// Without a filter that resumes, the fault takes the course it had without the bridge.
TEST_F(ExceptionBridge, UnhandledFaultEndsTheProcessByItsSignal) {
  EXPECT_EXIT(
      {
        start_exception_bridge();
        asm volatile("ud2");
      },
      ::testing::KilledBySignal(SIGILL), "");
}

int g_throws_seen = 0;

LONG CountRuntimeErrors(EXCEPTION_POINTERS* pointers) {
  const EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
  if (record.ExceptionCode != EXCEPTION_CPP_THROW || record.NumberParameters != EXCEPTION_CPP_PARAMETERS ||
      record.ExceptionInformation[0] != EXCEPTION_CPP_MAGIC)
    return EXCEPTION_CONTINUE_SEARCH;
  const auto* type = reinterpret_cast<const std::type_info*>(record.ExceptionInformation[2]);
  const auto* object = reinterpret_cast<const std::runtime_error*>(record.ExceptionInformation[1]);
  if (*type == typeid(std::runtime_error) && std::strcmp(object->what(), "seen") == 0) ++g_throws_seen;
  return EXCEPTION_CONTINUE_EXECUTION;  // has no effect on a throw
}

[[noreturn]] void ThrowAndCatchTwice() {
  start_exception_bridge();
  AddVectoredExceptionHandler(1, &CountRuntimeErrors);
  int caught = 0;
  for (int i = 0; i < 2; ++i) {
    try {
      throw std::runtime_error("seen");
    } catch (const std::runtime_error&) {
      ++caught;
    }
  }
  std::_Exit(g_throws_seen * 10 + caught);
}

TEST_F(ExceptionBridge, ThrowsAreShownToVectoredHandlersFirst) {
  EXPECT_EXIT(ThrowAndCatchTwice(), ::testing::ExitedWithCode(22), "");
}

// What the handler learnt of each C++ throw record: 1 the announced type was the thrown one,
// 2 no type was announced for the record, 3 a copy of the record was taken for the throw,
// 4 another type was announced.
int g_type_answers[2] = {};
int g_records_seen = 0;

LONG NoteTheAnnouncedType(EXCEPTION_POINTERS* pointers) {
  const EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
  if (record.ExceptionCode != EXCEPTION_CPP_THROW || g_records_seen >= 2) return EXCEPTION_CONTINUE_EXECUTION;
  const EXCEPTION_RECORD copy = record;
  int answer = 0;
  if (announced_throw_type(copy) != nullptr)
    answer = 3;
  else if (const std::type_info* type = announced_throw_type(record))
    answer = *type == typeid(std::logic_error) ? 1 : 4;
  else
    answer = 2;
  g_type_answers[g_records_seen++] = answer;
  return EXCEPTION_CONTINUE_EXECUTION;
}

// A real throw announces its type; a record raised by hand with the same parameters does not,
// since its parameters may point anywhere.
[[noreturn]] void ThrowThenRaiseALookAlike() {
  start_exception_bridge();
  AddVectoredExceptionHandler(1, &NoteTheAnnouncedType);
  try {
    throw std::logic_error("real");
  } catch (const std::logic_error&) {
  }
  const std::logic_error object("raised");
  const ULONG_PTR parameters[] = {EXCEPTION_CPP_MAGIC, reinterpret_cast<ULONG_PTR>(&object),
                                  reinterpret_cast<ULONG_PTR>(&typeid(object))};
  RaiseException(EXCEPTION_CPP_THROW, 0, EXCEPTION_CPP_PARAMETERS, parameters);
  std::_Exit(g_type_answers[0] * 10 + g_type_answers[1]);
}

TEST_F(ExceptionBridge, OnlyTheRuntimesThrowAnnouncesItsType) {
  EXPECT_EXIT(ThrowThenRaiseALookAlike(), ::testing::ExitedWithCode(12), "");
}

const void* g_thrown_at = nullptr;

LONG NoteTheThrow(EXCEPTION_POINTERS* pointers) {
  if (pointers->ExceptionRecord->ExceptionCode == EXCEPTION_CPP_THROW)
    g_thrown_at = reinterpret_cast<const void*>(pointers->ContextRecord->Rip);
  return EXCEPTION_CONTINUE_SEARCH;
}

// The filter sees the uncaught exception with the context of its throw.
LONG ExitWhenItIsTheThrow(EXCEPTION_POINTERS* pointers) {
  const bool same = pointers->ExceptionRecord->ExceptionCode == EXCEPTION_CPP_THROW &&
                    reinterpret_cast<const void*>(pointers->ContextRecord->Rip) == g_thrown_at &&
                    g_thrown_at != nullptr;
  std::_Exit(same ? 33 : 34);
}

[[noreturn]] void LeaveAnExceptionUncaught() {
  start_exception_bridge();
  AddVectoredExceptionHandler(1, &NoteTheThrow);
  SetUnhandledExceptionFilter(&ExitWhenItIsTheThrow);
  std::thread([] { throw std::runtime_error("uncaught"); }).join();
  std::_Exit(0);
}

TEST_F(ExceptionBridge, UncaughtExceptionReachesTheFilter) {
  EXPECT_EXIT(LeaveAnExceptionUncaught(), ::testing::ExitedWithCode(33), "");
}

// ---- A faulting thread that gives up waiting for a stuck worker.

char* g_slow_page = nullptr;
char* g_quick_page = nullptr;
std::atomic<bool> g_gave_up{false};
std::atomic<bool> g_release_worker{false};

// The handler installed before the bridge: reached when the faulting thread gives up. It opens
// the page, so the write succeeds when it runs again.
void OpenTheSlowPage(int, siginfo_t*, void*) {
  ::mprotect(g_slow_page, 4096, PROT_READ | PROT_WRITE);
  g_gave_up.store(true);
}

// Holds the worker on the slow page's fault until released; resumes the quick page's fault.
LONG HoldTheWorker(EXCEPTION_POINTERS* pointers) {
  const auto address = reinterpret_cast<char*>(pointers->ExceptionRecord->ExceptionInformation[1]);
  if (address == g_quick_page + 8) {
    ::mprotect(g_quick_page, 4096, PROT_READ | PROT_WRITE);
    return EXCEPTION_CONTINUE_EXECUTION;
  }
  while (!g_release_worker.load()) std::this_thread::yield();
  return EXCEPTION_CONTINUE_SEARCH;
}

// After the give-up the faulting thread's signal stack is filled with a pattern; the worker,
// released, finishes its late answer before it serves the next fault. The pattern must stay.
[[noreturn]] void GiveUpOnAStuckWorker() {
  g_slow_page = static_cast<char*>(::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  g_quick_page = static_cast<char*>(::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  struct sigaction before {};
  before.sa_sigaction = &OpenTheSlowPage;
  before.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&before.sa_mask);
  ::sigaction(SIGSEGV, &before, nullptr);
  testing::set_bridge_answer_limit(200);
  if (!start_exception_bridge()) std::_Exit(20);
  AddVectoredExceptionHandler(1, &HoldTheWorker);
  *static_cast<volatile char*>(g_slow_page + 8) = 1;
  if (!g_gave_up.load()) std::_Exit(21);
  stack_t signal_stack{};
  if (::sigaltstack(nullptr, &signal_stack) != 0 || signal_stack.ss_sp == nullptr) std::_Exit(22);
  std::memset(signal_stack.ss_sp, 0xAB, signal_stack.ss_size);
  g_release_worker.store(true);
  std::thread([] { *static_cast<volatile char*>(g_quick_page + 8) = 2; }).join();
  const auto* bytes = static_cast<const unsigned char*>(signal_stack.ss_sp);
  for (std::size_t i = 0; i < signal_stack.ss_size; ++i)
    if (bytes[i] != 0xAB) std::_Exit(1);
  std::_Exit(0);
}

TEST_F(ExceptionBridge, WorkerNeverWritesIntoAnAbandonedFrame) {
  EXPECT_EXIT(GiveUpOnAStuckWorker(), ::testing::ExitedWithCode(0), "");
}

// What the delayed calls of CallsOnTheWorkerInTheOrderTheyComeDue saw, in the order they ran.
struct DelayedCalls {
  std::mutex lock;
  std::condition_variable ran;
  std::vector<std::pair<int, std::chrono::steady_clock::time_point>> seen;  // the call, when
  std::vector<pid_t> threads;
};
DelayedCalls g_delayed;

template <int Call>
void RecordDelayedCall(void*) {
  std::lock_guard guard(g_delayed.lock);
  g_delayed.seen.emplace_back(Call, std::chrono::steady_clock::now());
  g_delayed.threads.push_back(static_cast<pid_t>(::syscall(SYS_gettid)));
  g_delayed.ran.notify_all();
}

[[noreturn]] void CallsOnTheWorkerInTheOrderTheyComeDue() {
  if (call_on_bridge_worker_after(0, &RecordDelayedCall<0>, nullptr)) std::_Exit(20);  // no bridge yet
  if (!start_exception_bridge()) std::_Exit(21);
  const auto start = std::chrono::steady_clock::now();
  if (!call_on_bridge_worker_after(80, &RecordDelayedCall<1>, nullptr)) std::_Exit(22);
  if (!call_on_bridge_worker_after(20, &RecordDelayedCall<2>, nullptr)) std::_Exit(23);
  std::unique_lock guard(g_delayed.lock);
  if (!g_delayed.ran.wait_for(guard, std::chrono::seconds(20), [] { return g_delayed.seen.size() == 2; }))
    std::_Exit(24);
  if (g_delayed.seen[0].first != 2 || g_delayed.seen[1].first != 1) std::_Exit(25);      // the sooner one first
  if (g_delayed.seen[0].second - start < std::chrono::milliseconds(20)) std::_Exit(26);  // never before its time
  if (g_delayed.seen[1].second - start < std::chrono::milliseconds(80)) std::_Exit(27);
  const auto self = static_cast<pid_t>(::syscall(SYS_gettid));
  if (g_delayed.threads[0] == self || g_delayed.threads[1] != g_delayed.threads[0]) std::_Exit(28);
  guard.unlock();
  // A forked child has no worker: its calls are refused.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(call_on_bridge_worker_after(0, &RecordDelayedCall<3>, nullptr) ? 1 : 0);
  int status = -1;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::_Exit(29);
  std::_Exit(0);
}

// The bridge's worker serves delayed calls between faults: each when its time has come, the
// sooner first, and none where the bridge does not run.
TEST_F(ExceptionBridge, CallsOnTheWorkerInTheOrderTheyComeDue) {
  EXPECT_EXIT(CallsOnTheWorkerInTheOrderTheyComeDue(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qel::platform
