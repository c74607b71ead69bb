/*
 * Checks the dispatch order and the effect of each answer by having handlers and filters append
 * their names to a shared trace while they return scripted answers. Cases that end the process run
 * as exit tests in a child process, so the test runner survives them. The remaining tests cover
 * the contents of the exception record, handler registration, the error mode and the per-thread
 * last error. Handlers and the filter are process-wide state, so tests that install them in the
 * runner also take them out again.
 */
#include "platform/errhandlingapi.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/testing/fault_injection.h"

namespace qel::platform {
namespace {

// The order in which handlers and filters saw the exception, by name.
std::vector<std::string> g_order;
// Vectored handlers are plain function pointers and cannot capture, so each reads its scripted
// answer here by its template index; the cases set slots 0 and 1.
LONG g_answers[4] = {};

template <int I>
LONG vectored(EXCEPTION_POINTERS*) {
  g_order.push_back("vectored" + std::to_string(I));
  return g_answers[I];
}

// Resumes, so a raise that no frame accepts returns to the test and does not end the process.
LONG unhandled(EXCEPTION_POINTERS*) {
  g_order.push_back("unhandled");
  return EXCEPTION_CONTINUE_EXECUTION;
}

// Scoped registration of the test's handlers: vectored1 last, vectored0 first, the filter.
struct handlers {
  // vectored1 is appended and vectored0 then inserted at the front, so the call order is the
  // reverse of the registration order. This shows that the `first` argument counts.
  handlers() {
    g_order.clear();
    second = AddVectoredExceptionHandler(0, &vectored<1>);
    first = AddVectoredExceptionHandler(1, &vectored<0>);
    previous = SetUnhandledExceptionFilter(&unhandled);
  }
  // Without this, the next case would meet the handlers of the previous one and its trace would
  // hold extra names.
  ~handlers() {
    RemoveVectoredExceptionHandler(first);
    RemoveVectoredExceptionHandler(second);
    SetUnhandledExceptionFilter(previous);
  }
  PVOID first;
  PVOID second;
  LPTOP_LEVEL_EXCEPTION_FILTER previous;
};

TEST(ExceptionDispatch, OrderAndAnswers) {
  struct dispatch_case {
    const char* name;
    LONG vectored0, vectored1, inner, outer;
    std::vector<std::string> order;
    bool body_completes;  // the raise returned
    const char* handler_ran;
  };
  constexpr LONG search = EXCEPTION_CONTINUE_SEARCH;
  constexpr LONG resume = EXCEPTION_CONTINUE_EXECUTION;
  constexpr LONG handle = EXCEPTION_EXECUTE_HANDLER;
  const std::vector<dispatch_case> cases = {
      {"nobody handles: unhandled filter resumes",
       search,
       search,
       search,
       search,
       {"vectored0", "vectored1", "inner", "outer", "unhandled"},
       true,
       ""},
      {"first vectored handler resumes", resume, search, search, search, {"vectored0"}, true, ""},
      {"second vectored handler resumes", search, resume, search, search, {"vectored0", "vectored1"}, true, ""},
      {"inner frame resumes", search, search, resume, search, {"vectored0", "vectored1", "inner"}, true, ""},
      {"inner frame handles", search, search, handle, search, {"vectored0", "vectored1", "inner"}, false, "inner"},
      {"outer frame handles",
       search,
       search,
       search,
       handle,
       {"vectored0", "vectored1", "inner", "outer"},
       false,
       "outer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, which also empties the trace.
    handlers scope;
    g_answers[0] = c.vectored0;
    g_answers[1] = c.vectored1;
    bool completed = false;
    std::string handler_ran;
    DWORD handled_code = 0;
    // Two nested frames, so that an outer answer of `handle` has to unwind through the inner
    // seh_try. There completed stays false and just the outer handler runs, although both filters
    // were asked.
    seh_try(
        [&] {
          seh_try(
              [&] {
                RaiseException(0xE0001234, 0, 0, nullptr);
                completed = true;
              },
              [&](EXCEPTION_POINTERS*) {
                g_order.push_back("inner");
                return c.inner;
              },
              [&](DWORD code) { handler_ran = "inner", handled_code = code; });
        },
        [&](EXCEPTION_POINTERS*) {
          g_order.push_back("outer");
          return c.outer;
        },
        [&](DWORD code) { handler_ran = "outer", handled_code = code; });
    EXPECT_EQ(g_order, c.order);
    EXPECT_EQ(completed, c.body_completes);
    EXPECT_EQ(handler_ran, c.handler_ran);
    // On resume no handler runs and handled_code keeps its initial 0, so the code is compared just
    // for the cases that unwind.
    if (!c.body_completes) {
      EXPECT_EQ(handled_code, 0xE0001234u);
    }
  }
}

TEST(ExceptionDispatch, RecordCarriesCodeFlagsAndArguments) {
  // Static because the handler below must be captureless to convert to a function pointer. The
  // record is copied since the original lives on RaiseException's stack.
  static EXCEPTION_RECORD seen;
  auto* handler = AddVectoredExceptionHandler(1, [](EXCEPTION_POINTERS* pointers) -> LONG {
    seen = *pointers->ExceptionRecord;
    return EXCEPTION_CONTINUE_EXECUTION;
  });
  // More arguments than a record holds, with values 100 to 119 so that a shifted or missing entry
  // shows up. The count must be cut to the maximum and the leading values kept in order.
  ULONG_PTR arguments[20];
  for (ULONG_PTR i = 0; i < 20; ++i) arguments[i] = 100 + i;
  // 0xFE has the non-continuable bit, 1, clear, so the recorded flags are 0 and the handler's
  // resume answer is honoured.
  RaiseException(0x60AA0004, 0xFE, 20, arguments);  // only the non-continuable bit is kept
  RemoveVectoredExceptionHandler(handler);
  EXPECT_EQ(seen.ExceptionCode, 0x60AA0004u);
  EXPECT_EQ(seen.ExceptionFlags, 0u);
  ASSERT_EQ(seen.NumberParameters, EXCEPTION_MAXIMUM_PARAMETERS);
  for (DWORD i = 0; i < EXCEPTION_MAXIMUM_PARAMETERS; ++i) EXPECT_EQ(seen.ExceptionInformation[i], 100 + i);
  EXPECT_NE(seen.ExceptionAddress, nullptr);
}

TEST(ExceptionDispatch, RemovingUnknownHandlerFails) {
  // Handles are small ids counted up from 1, so 0x7777 matches no handler registered here.
  EXPECT_EQ(RemoveVectoredExceptionHandler(reinterpret_cast<PVOID>(0x7777)), 0u);
  EXPECT_EQ(AddVectoredExceptionHandler(1, nullptr), nullptr);
}

TEST(ExceptionDispatch, UnhandledExceptionEndsTheProcessWithItsCode) {
  // An exit status keeps the low 8 bits of the code, so 0xE0000042 is seen as 0x42.
  EXPECT_EXIT(RaiseException(0xE0000042, 0, 0, nullptr), ::testing::ExitedWithCode(0x42), "");
}

TEST(ExceptionDispatch, NonContinuableExceptionCannotResume) {
  // The handler is registered in the child, so the runner's list is untouched. Had the raise
  // returned, _Exit(0) would give status 0 instead of 0x43.
  EXPECT_EXIT(
      {
        AddVectoredExceptionHandler(1, [](EXCEPTION_POINTERS*) { return EXCEPTION_CONTINUE_EXECUTION; });
        RaiseException(0xE0000043, EXCEPTION_NONCONTINUABLE, 0, nullptr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0x43), "");
}

TEST(ErrorMode, KeptAndHandedBack) {
  const UINT original = GetErrorMode();
  EXPECT_EQ(SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX), original);
  // The three flags are 0x0001, 0x0002 and 0x8000, together 0x8003.
  EXPECT_EQ(GetErrorMode(), 0x8003u);
  EXPECT_EQ(SetErrorMode(original), 0x8003u);
}

TEST(ExceptionDispatch, InjectedFailureAddsNoVectoredHandler) {
  testing::failure_scope scope;
  testing::inject_failure("AddVectoredExceptionHandler", ERROR_NOT_ENOUGH_MEMORY);
  // The injected failure is used up by this call, so the same registration succeeds right after
  // it.
  EXPECT_EQ(AddVectoredExceptionHandler(0, &vectored<0>), nullptr);
  PVOID added = AddVectoredExceptionHandler(0, &vectored<0>);
  EXPECT_NE(added, nullptr);
  EXPECT_EQ(RemoveVectoredExceptionHandler(added), 1u);
}

TEST(LastErrorConcurrency, IsPerThread) {
  SetLastError(5);
  DWORD other = 0;
  // Joining before the checks makes `other` safe to read and ensures the thread's 87 was set
  // before this thread's 5 is read back.
  std::thread([&] {
    SetLastError(87);
    other = GetLastError();
  }).join();
  EXPECT_EQ(other, 87u);
  EXPECT_EQ(GetLastError(), 5u);
}

}  // namespace
}  // namespace qel::platform
