#include "platform/thread_start.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <sstream>
#include <string>
#include <vector>

#include "env_scope.h"
#include "platform/errhandlingapi.h"
#include "platform/exception_bridge.h"
#include "platform/processthreadsapi.h"
#include "platform/synchapi.h"
#include "platform/testing/stack_overflow.h"

namespace qel::platform {
namespace {

// Each case runs in a child, where the sanitizer gives threads no signal stacks of its own:
// the stacks seen are the layer's.
class ThreadStart : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    asan_.append("ASAN_OPTIONS", ":use_sigaltstack=0");
  }
  test::env_scope asan_;
};

// The permissions of the mapping that holds address `at` ("rw-p", "---p"), from /proc/self/maps;
// empty when nothing is mapped there.
std::string PermissionsAt(std::uintptr_t at) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    char dash = 0;
    std::string permissions;
    fields >> std::hex >> begin >> dash >> end >> permissions;
    if (begin <= at && at < end) return permissions;
  }
  return {};
}

stack_t SignalStack() {
  stack_t current{};
  ::sigaltstack(nullptr, &current);
  return current;
}

// What a thread saw of its signal stack while it ran.
struct SeenStack {
  stack_t stack{};
  std::uintptr_t Base() const { return reinterpret_cast<std::uintptr_t>(stack.ss_sp); }
  std::string permissions;
  std::string guard_permissions;
};

SeenStack Look() {
  SeenStack seen;
  seen.stack = SignalStack();
  seen.permissions = PermissionsAt(seen.Base());
  seen.guard_permissions = PermissionsAt(seen.Base() - 1);
  return seen;
}

// Exits with 0 when every check held, else prints the first that did not and exits with 1.
[[noreturn]] void Report(const std::string& failure) {
  if (!failure.empty()) std::fprintf(stderr, "%s\n", failure.c_str());
  std::_Exit(failure.empty() ? 0 : 1);
}

std::string CheckWhileRunning(const SeenStack& seen, const char* thread) {
  const std::string name(thread);
  if (seen.stack.ss_flags & SS_DISABLE) return name + ": no signal stack";
  if (seen.stack.ss_size != THREAD_SIGNAL_STACK_SIZE) return name + ": size " + std::to_string(seen.stack.ss_size);
  if (seen.permissions != "rw-p") return name + ": stack mapped " + seen.permissions;
  if (seen.guard_permissions != "---p") return name + ": no guard page below, but " + seen.guard_permissions;
  return {};
}

DWORD LookFromALayerThread(LPVOID seen) {
  *static_cast<SeenStack*>(seen) = Look();
  return 0;
}

// Checked right after the thread's end, before anything else could be mapped there.
std::string CheckReleased(const SeenStack& seen, const char* thread) {
  const std::string name(thread);
  if (!PermissionsAt(seen.Base()).empty()) return name + ": stack kept after the end";
  if (!PermissionsAt(seen.Base() - 1).empty()) return name + ": guard page kept after the end";
  return {};
}

std::string Checked(const SeenStack& seen, const char* thread) {
  std::string failure = CheckWhileRunning(seen, thread);
  return failure.empty() ? CheckReleased(seen, thread) : failure;
}

std::string EveryThreadHasItsOwnStack() {
  SeenStack first;
  SeenStack second;
  // Both look while both run, so that a stack one of them gave back cannot be the other's.
  std::latch both_looked(2);
  std::thread a = start_thread([&] {
    first = Look();
    both_looked.arrive_and_wait();
  });
  std::thread b = start_thread([&] {
    second = Look();
    both_looked.arrive_and_wait();
  });
  a.join();
  b.join();
  for (const auto& [seen, name] : {std::pair{&first, "first"}, {&second, "second"}})
    if (std::string failure = Checked(*seen, name); !failure.empty()) return failure;
  if (first.stack.ss_sp == second.stack.ss_sp) return "two threads share one stack";
  // A thread handle is signalled when the routine returns, a moment before the thread ends:
  // only what the thread saw is checked.
  SeenStack layer;
  const HANDLE thread = CreateThread(nullptr, 0, &LookFromALayerThread, &layer, 0, nullptr);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  return CheckWhileRunning(layer, "CreateThread");
}

TEST_F(ThreadStart, EveryThreadHasItsOwnSignalStackUntilItEnds) {
  EXPECT_EXIT(Report(EveryThreadHasItsOwnStack()), ::testing::ExitedWithCode(0), "");
}

std::string ExistingStackIsKept() {
  std::string failure;
  start_thread([&] {
    const stack_t before = SignalStack();
    {
      const thread_signal_stack again;
      if (SignalStack().ss_sp != before.ss_sp) failure = "replaced while in place";
    }
    if (SignalStack().ss_sp != before.ss_sp || (SignalStack().ss_flags & SS_DISABLE)) failure = "released by another";
  }).join();
  return failure;
}

TEST_F(ThreadStart, AThreadThatHasOneKeepsIt) {
  EXPECT_EXIT(Report(ExistingStackIsKept()), ::testing::ExitedWithCode(0), "");
}

// What a thread_local object's destructor found of the thread's signal stack: these destructors
// run after the thread's body, and so after its signal stack object has gone.
std::string seen_at_thread_exit;  // written by the thread, read after its join

// Whether every page of [begin, begin + size) is mapped: mincore answers ENOMEM for a hole.
bool AllPagesMapped(void* begin, std::size_t size) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const auto first = reinterpret_cast<std::uintptr_t>(begin) & ~(page - 1);
  const std::size_t length = reinterpret_cast<std::uintptr_t>(begin) + size - first;
  std::vector<unsigned char> residency((length + page - 1) / page);
  return ::mincore(reinterpret_cast<void*>(first), length, residency.data()) == 0 || errno != ENOMEM;
}

struct CheckAtThreadExit {
  bool touched = false;
  ~CheckAtThreadExit() {
    const stack_t now = SignalStack();
    if (!(now.ss_flags & SS_DISABLE) && !AllPagesMapped(now.ss_sp, now.ss_size))
      seen_at_thread_exit = "a signal stack of unmapped memory is still registered";
    else
      seen_at_thread_exit = "checked";
  }
};
thread_local CheckAtThreadExit check_at_thread_exit;

std::string TheStackIsOffOrMappedAtThreadExit() {
  SeenStack seen;
  start_thread([&] {
    check_at_thread_exit.touched = true;  // constructed now: destroyed when the thread exits
    seen = Look();
  }).join();
  if (std::string failure = CheckWhileRunning(seen, "thread"); !failure.empty()) return failure;
  if (seen_at_thread_exit.empty()) return "the thread_local object's destructor did not run";
  return seen_at_thread_exit == "checked" ? "" : seen_at_thread_exit;
}

// A fault in a thread_local destructor must find either no signal stack or a mapped one: a
// stack given back while still registered would turn that fault into a death without a dump.
TEST_F(ThreadStart, AtThreadExitTheSignalStackIsOffOrStillMapped) {
  EXPECT_EXIT(Report(TheStackIsOffOrMappedAtThreadExit()), ::testing::ExitedWithCode(0), "");
}

LONG ExitWithCodeLowBits(EXCEPTION_POINTERS* pointers) {
  std::_Exit(static_cast<int>(pointers->ExceptionRecord->ExceptionCode & 0x7F));
}

// A thread begun before the bridge starts overflows its stack after it has started.
[[noreturn]] void OverflowOnAThreadBegunBeforeTheBridge() {
  const HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread thread = start_thread([go] {
    WaitForSingleObject(go, INFINITE);
    testing::overflow_the_stack();
  });
  if (!start_exception_bridge()) std::_Exit(20);
  SetUnhandledExceptionFilter(&ExitWithCodeLowBits);
  SetEvent(go);
  thread.join();
  std::_Exit(21);
}

TEST_F(ThreadStart, StackOverflowOfTheThreadReachesTheFilter) {
  EXPECT_EXIT(OverflowOnAThreadBegunBeforeTheBridge(), ::testing::ExitedWithCode(0x05), "");
}

}  // namespace
}  // namespace qel::platform
