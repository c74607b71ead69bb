/*
 * Checks guarded_call by running small functions that each end in one way and comparing the code
 * and the result it hands back. Further tests nest one guard in another and raise a fault after
 * the guard has gone, which must reach the handler set earlier.
 */
#include "platform/excpt.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>

#include "platform/errhandlingapi.h"

namespace qel::platform {
namespace {

DWORD returns_seven(void*) { return 7; }

DWORD executes_undefined_instruction(void*) {
  asm volatile("ud2");
  return 0;
}

// Reads a page that allows no access.
DWORD reads_forbidden_page(void*) {
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return 0;
  // The volatile read must really happen, and before the munmap, since the read itself is the
  // fault under test.
  const DWORD value = *static_cast<volatile int*>(page);
  munmap(page, 4096);
  return value;
}

DWORD raises_software_exception(void*) {
  RaiseException(0xE0001234, 0, 0, nullptr);
  return 0;
}

DWORD throws_cpp_exception(void*) { throw std::runtime_error("thrown"); }

// A fault inside a guard that sits inside another guard: the inner one catches it.
DWORD nests_a_faulting_guard(void*) {
  DWORD ignored = 0;
  const DWORD inner = guarded_call(executes_undefined_instruction, nullptr, &ignored);
  // The verdict travels as the outer call's result: 1 when the inner guard caught the fault, while
  // the outer code stays 0.
  return inner == static_cast<DWORD>(STATUS_ILLEGAL_INSTRUCTION) ? 1 : 0;
}

TEST(GuardedCall, ResultsOfEachKindOfEnd) {
  const struct {
    const char* name;
    guarded_function function;
    DWORD code;
  } cases[] = {
      {"returns", returns_seven, 0},
      {"illegal instruction", executes_undefined_instruction, static_cast<DWORD>(STATUS_ILLEGAL_INSTRUCTION)},
      {"access violation", reads_forbidden_page, static_cast<DWORD>(STATUS_ACCESS_VIOLATION)},
      {"software exception", raises_software_exception, 0xE0001234},
      {"C++ exception", throws_cpp_exception, EXCEPTION_CPP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No case returns 99, so finding it afterwards shows that a call which failed left the result
    // unwritten.
    DWORD result = 99;
    EXPECT_EQ(guarded_call(c.function, nullptr, &result), c.code);
    EXPECT_EQ(result, c.code == 0 ? 7u : 99u);
  }
}

TEST(GuardedCall, GuardsNestAndRecover) {
  DWORD result = 0;
  EXPECT_EQ(guarded_call(nests_a_faulting_guard, nullptr, &result), 0u);
  EXPECT_EQ(result, 1u);
  // The guard is gone again: a later fault inside a fresh guard is still caught.
  EXPECT_EQ(guarded_call(reads_forbidden_page, nullptr, &result), static_cast<DWORD>(STATUS_ACCESS_VIOLATION));
}

void exit_42(int) { _exit(42); }

TEST(GuardedCallDeathTest, FaultOutsideAGuardReachesTheEarlierHandler) {
  // This style runs the binary anew for the child, so no earlier test has used up the one-time
  // installation and exit_42 is in place when the layer saves the previous handler.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        struct sigaction action {};
        action.sa_handler = exit_42;
        sigaction(SIGILL, &action, nullptr);
        DWORD ignored = 0;
        guarded_call(returns_seven, nullptr, &ignored);  // installs the layer's handler
        asm volatile("ud2");
      },
      ::testing::ExitedWithCode(42), "");
}

}  // namespace
}  // namespace qel::platform
