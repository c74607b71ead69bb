#include "crashguard/exception_interception.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "crashguard/crash_guard_module.h"
#include "crashguard/crash_handler.h"
#include "crashguard/testing/crash_children.h"
#include "crashguard/testing/read_minidump.h"
#include "env_scope.h"
#include "log/testing/log_capture.h"
#include "platform/errhandlingapi.h"
#include "platform/exception_bridge.h"
#include "platform/processthreadsapi.h"
#include "platform/synchapi.h"
#include "platform/testing/stack_overflow.h"
#include "platform/thread_start.h"
#include "root/exceptions.h"
#include "root/text.h"
#include "sandbox.h"
#include "settings/testing/settings_double.h"

namespace qel::crashguard {
namespace {

namespace p = qel::platform;
using detail::ApplyFirstChanceRules;
using detail::DumpRequest;

class derived_fatal : public exceptions::fatal {
 public:
  derived_fatal() : exceptions::fatal("derived") {}
};

const wchar_t* const kCause = L"Cause: VectoredExceptionHandler";

// A C++ throw as the bridge shows it to the vectored handlers.
struct ThrowRecord {
  template <typename T>
  explicit ThrowRecord(const T& object) {
    record.ExceptionCode = p::EXCEPTION_CPP_THROW;
    record.NumberParameters = p::EXCEPTION_CPP_PARAMETERS;
    record.ExceptionInformation[0] = p::EXCEPTION_CPP_MAGIC;
    record.ExceptionInformation[1] = reinterpret_cast<p::ULONG_PTR>(&object);
    record.ExceptionInformation[2] = reinterpret_cast<p::ULONG_PTR>(&typeid(object));
  }
  p::EXCEPTION_RECORD record{};
  p::CONTEXT context{};
  p::EXCEPTION_POINTERS pointers{&record, &context};
};

// Runs the rules on a fresh request; the verdict, and the request as the rules left it.
bool Rules(const detail::CrashHandler& handler, p::EXCEPTION_POINTERS* pointers, DumpRequest& request) {
  request = DumpRequest{pointers, kCause, Manual};
  return ApplyFirstChanceRules(handler, request);
}

TEST(FirstChanceRules, ThrownTypesAreComparedByType) {
  CrashGuardModule module;
  const exceptions::fatal fatal("abc");
  const std::bad_alloc bad_alloc;
  const std::runtime_error runtime_error("no");
  const derived_fatal derived;
  const struct {
    const char* name;
    ThrowRecord thrown;
    bool dump;
    std::wstring comment;
  } cases[] = {
      {"fatal adds its text", ThrowRecord(fatal), true, std::wstring(kCause) + L"\nException: abc"},
      {"bad_alloc", ThrowRecord(bad_alloc), true, kCause},
      {"runtime_error", ThrowRecord(runtime_error), false, kCause},
      {"only the most derived type counts", ThrowRecord(derived), false, kCause},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ThrowRecord thrown = c.thrown;
    thrown.pointers = {&thrown.record, &thrown.context};
    DumpRequest request;
    EXPECT_EQ(Rules(module.Handler(), &thrown.pointers, request), c.dump);
    if (c.dump) {
      EXPECT_EQ(request.comment, c.comment);
      EXPECT_EQ(request.flags, Manual);
    }
  }
}

TEST(FirstChanceRules, BrokenThrowRecordsGiveNoDump) {
  CrashGuardModule module;
  const exceptions::fatal fatal("abc");
  ThrowRecord few(fatal);
  few.record.NumberParameters = 2;
  ThrowRecord null_type(fatal);
  null_type.record.ExceptionInformation[2] = 0;
  // A type pointer into nowhere: following it faults inside the rules.
  ThrowRecord wild_type(fatal);
  wild_type.record.ExceptionInformation[2] = 0x10;
  for (ThrowRecord* thrown : {&few, &null_type, &wild_type}) {
    thrown->pointers = {&thrown->record, &thrown->context};
    DumpRequest request;
    EXPECT_FALSE(Rules(module.Handler(), &thrown->pointers, request));
  }
}

struct Notice {
  explicit Notice(std::uint32_t code, std::vector<p::ULONG_PTR> parameters) {
    record.ExceptionCode = code;
    record.NumberParameters = static_cast<p::DWORD>(parameters.size());
    std::copy(parameters.begin(), parameters.end(), record.ExceptionInformation);
  }
  p::EXCEPTION_RECORD record{};
  p::CONTEXT context{};
  p::EXCEPTION_POINTERS pointers{&record, &context};
};

p::ULONG_PTR Address(const void* pointer) { return reinterpret_cast<p::ULONG_PTR>(pointer); }

TEST(FirstChanceRules, NoticesAndTheirFlags) {
  CrashGuardModule module;
  static const char kText[] = "stalled queue";
  const p::ULONG_PTR length = sizeof kText - 1;
  p::EXCEPTION_POINTERS caught{};
  const struct {
    const char* name;
    std::uint32_t code;
    std::vector<p::ULONG_PTR> parameters;
    bool dump;
    std::uint32_t flags;
    std::wstring comment;
    bool replaced;
  } cases[] = {
      // clang-format off
      {"diagnostic", 0x60AA0004, {length, Address(kText)}, true, Manual,
       std::wstring(kCause) + L" - Cause: stalled queue", false},
      {"diagnostic, full", 0x60AA0005, {length, Address(kText)}, true, Manual | FullMemory,
       std::wstring(kCause) + L" - Cause: stalled queue", false},
      {"diagnostic, unthrottled", 0x60AA0008, {length, Address(kText)}, true, Manual | FullMemory | Unthrottled,
       std::wstring(kCause) + L" - Cause: stalled queue", false},
      {"text cut at 260 bytes", 0x60AA0004, {3, Address(kText)}, true, Manual, std::wstring(kCause) + L" - Cause: sta",
       false},
      // clang-format on
      {"unreadable text", 0x60AA0004, {length, 0x10}, true, Manual, kCause, false},
      {"no text", 0x60AA0004, {}, true, Manual, kCause, false},
      {"caught exception", 0x60AA0006, {Address(&caught)}, true, Manual, kCause, true},
      {"caught exception, full", 0x60AA0007, {Address(&caught)}, true, Manual | FullMemory, kCause, true},
      {"caught exception without parameters", 0x60AA0006, {}, true, Manual, kCause, false},
      {"detach notice", 0x60AA0003, {}, false, Manual, kCause, false},
      {"0x60AA0009", 0x60AA0009, {}, false, Manual, kCause, false},
      {"access violation", 0xC0000005, {1, 0}, false, Manual, kCause, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Notice notice(c.code, c.parameters);
    DumpRequest request;
    ASSERT_EQ(Rules(module.Handler(), &notice.pointers, request), c.dump);
    if (!c.dump) continue;
    EXPECT_EQ(request.flags, c.flags);
    EXPECT_EQ(request.comment, c.comment);
    EXPECT_EQ(request.pointers, c.replaced ? &caught : &notice.pointers);
  }
}

TEST(FirstChanceRules, AttachedWatcherTakesTheNotices) {
  CrashGuardModule module;
  module.Handler().SetAttached(true);
  for (std::uint32_t code = 0x60AA0004; code <= 0x60AA0008; ++code) {
    SCOPED_TRACE(code);
    Notice notice(code, {});
    DumpRequest request;
    EXPECT_FALSE(Rules(module.Handler(), &notice.pointers, request));
  }
}

TEST(ExceptionEntry, RefusesWithoutInstall) {
  log::test::log_capture log;
  CrashGuardModule module;
  EXPECT_EQ(module.Handler().HandleException(nullptr, true, nullptr, Manual, 1), dump_result::NotInstalled);
  EXPECT_TRUE(log.contains("error", "CrashHandler not installed."));
}

// ---- Whole-process cases: each runs in a child of its own (the hooks are process-wide and the
// first unhandled exception is dumped once per process).

using testing::WriteThroughNull;

[[gnu::noinline]] void ExecuteIllegalInstruction() { asm volatile("ud2"); }

template <typename E>
void ThrowOnAThread(E exception) {
  std::thread([exception] { throw exception; }).join();
}

template <typename E>
void ThrowAndCatch(E exception) {
  try {
    throw exception;
  } catch (const E&) {
  }
}

using testing::ChildProcesses;
using testing::DumpFiles;
using testing::DumpFolder;
using testing::ExitWithDumpCount;
using testing::InstallCrashGuard;
using testing::OnlyDump;
using CrashChildren = ChildProcesses;

using p::testing::overflow_the_stack;

// An interactive process leaves the fault to the system, which ends it by the signal; a
// service is ended at once with the exception code. The dump names the fault and holds the
// faulting thread with its stack, even when the stack itself has run out.
TEST_F(CrashChildren, FaultsAreDumpedAndEndTheProcess) {
  const struct {
    const char* name;
    void (*fault)();
    int signal;
    const char* code;
  } cases[] = {
      {"null pointer write", WriteThroughNull, SIGSEGV, "0xc0000005"},
      {"illegal instruction", ExecuteIllegalInstruction, SIGILL, "0xc000001d"},
      {"stack overflow on the main thread", overflow_the_stack, SIGSEGV, "0xc0000005"},
  };
  for (const auto& c : cases) {
    for (const bool service : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (service ? " in a service" : " in an interactive process"));
      std::filesystem::remove_all(DumpFolder());
      // As much of the exception code as an exit status keeps.
      const int status = static_cast<int>(std::stoul(c.code, nullptr, 16) & 0xFF);
      if (service) {
        EXPECT_EXIT(
            {
              InstallCrashGuard(3, true);
              c.fault();
            },
            ::testing::ExitedWithCode(status), "");
      } else {
        EXPECT_EXIT(
            {
              InstallCrashGuard(3, false);
              c.fault();
            },
            ::testing::KilledBySignal(c.signal), "");
      }
      EXPECT_EQ(OnlyDump(), "-unhandled.mdmp");
      if (testing::OnlyDumpPath().empty()) continue;
      const testing::DumpFields dump = testing::ReadDump(testing::OnlyDumpPath());
      EXPECT_EQ(dump.at("exception_code"), c.code);
      EXPECT_EQ(dump.at("exception_thread_listed"), "yes");
      EXPECT_NE(dump.at("exception_thread_stack_bytes"), "0") << "the faulting thread's stack";
      EXPECT_EQ(dump.at("comment"), "Dumped by CrashHandler");
      EXPECT_EQ(dump.at("exception_address"), dump.at("exception_context_rip"));
    }
  }
}

// Where the overflowing thread writes its id, for the parent to find it in the dump.
std::string OverflowingThreadFile() { return test::sandbox_path("overflowing-thread"); }

// Waits for `go` (when given), tells its id and overflows its stack.
p::DWORD TellAndOverflow(p::LPVOID go) {
  if (go != nullptr) p::WaitForSingleObject(static_cast<p::HANDLE>(go), p::INFINITE);
  test::write_file(OverflowingThreadFile(), std::to_string(p::GetCurrentThreadId()));
  overflow_the_stack();
  return 0;
}

void OverflowOnALayerThread() {
  InstallCrashGuard(3);
  p::WaitForSingleObject(p::CreateThread(nullptr, 0, &TellAndOverflow, nullptr, 0, nullptr), p::INFINITE);
}

void OverflowOnALayerThreadBegunBeforeTheInstall() {
  const p::HANDLE go = p::CreateEventW(nullptr, p::TRUE, p::FALSE, nullptr);
  const p::HANDLE thread = p::CreateThread(nullptr, 0, &TellAndOverflow, go, 0, nullptr);
  InstallCrashGuard(3);
  p::SetEvent(go);
  p::WaitForSingleObject(thread, p::INFINITE);
}

void OverflowOnAThreadTheProjectStartsItself() {
  InstallCrashGuard(3);
  p::start_thread(&TellAndOverflow, nullptr).join();
}

// A stack overflow on any thread the project starts is dumped as one on the main thread is,
// with the overflowing thread as the exception's thread.
TEST_F(CrashChildren, StackOverflowOnAnyThreadIsDumped) {
  const struct {
    const char* name;
    void (*run)();
  } cases[] = {
      {"a thread of the layer", OverflowOnALayerThread},
      {"a thread of the layer begun before the install", OverflowOnALayerThreadBegunBeforeTheInstall},
      {"a thread the project starts itself", OverflowOnAThreadTheProjectStartsItself},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(DumpFolder());
    std::filesystem::remove(OverflowingThreadFile());
    EXPECT_EXIT(c.run(), ::testing::KilledBySignal(SIGSEGV), "");
    EXPECT_EQ(OnlyDump(), "-unhandled.mdmp");
    if (testing::OnlyDumpPath().empty()) continue;
    const testing::DumpFields dump = testing::ReadDump(testing::OnlyDumpPath());
    EXPECT_EQ(dump.at("exception_code"), "0xc0000005");
    EXPECT_EQ(dump.at("exception_thread"), test::read_file(OverflowingThreadFile()));
    EXPECT_EQ(dump.at("exception_thread_listed"), "yes");
    EXPECT_NE(dump.at("exception_thread_stack_bytes"), "0") << "the overflowing thread's stack";
  }
}

TEST_F(CrashChildren, UncaughtExceptionIsDumpedThenTerminates) {
  EXPECT_EXIT(
      {
        InstallCrashGuard(3);
        ThrowOnAThread(std::runtime_error("nobody catches this"));
      },
      ::testing::KilledBySignal(SIGABRT), "nobody catches this");
  EXPECT_EQ(OnlyDump(), "-unhandled.mdmp");
}

// Dumped at first chance; the unhandled filter then sees the same context and writes no second.
TEST_F(CrashChildren, UncaughtBadAllocIsDumpedOnce) {
  EXPECT_EXIT(
      {
        InstallCrashGuard(3);
        ThrowOnAThread(std::bad_alloc());
      },
      ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_EQ(OnlyDump(), "-manual.mdmp");
}

TEST_F(CrashChildren, CaughtBadAllocAndFatalAreDumpedAtFirstChance) {
  const struct {
    const char* name;
    void (*body)();
    std::string dump;
  } cases[] = {
      {"bad_alloc", [] { ThrowAndCatch(std::bad_alloc()); }, "-manual.mdmp"},
      {"fatal", [] { ThrowAndCatch(exceptions::fatal("abc")); }, "-manual.mdmp"},
      {"runtime_error", [] { ThrowAndCatch(std::runtime_error("abc")); }, "files: 0"},
      {"derived from fatal", [] { ThrowAndCatch(derived_fatal()); }, "files: 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(DumpFolder());
    EXPECT_EXIT(
        {
          InstallCrashGuard(3);
          c.body();
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(OnlyDump(), c.dump);
  }
}

// Each level keeps a frame of its own (no tail call), so each depth throws with another
// stack pointer.
[[gnu::noinline]] void ThrowBadAllocAtDepth(int depth) {
  [[maybe_unused]] volatile char frame[64] = {};
  if (depth > 0)
    ThrowBadAllocAtDepth(depth - 1);
  else
    ThrowAndCatch(std::bad_alloc());
  frame[0] = 1;
}

void RaiseUnthrottledNotice() {
  static const char kText[] = "unthrottled";
  const p::ULONG_PTR parameters[] = {sizeof kText - 1, Address(kText)};
  p::seh_try([&] { p::RaiseException(0x60AA0008, 0, 2, parameters); },
             [](p::EXCEPTION_POINTERS*) { return p::EXCEPTION_CONTINUE_EXECUTION; });
}

// Three counted dumps (each from another stack depth, so no two contexts are equal), then the
// budget refuses a counted notice and lets an unthrottled one through.
TEST_F(CrashChildren, BudgetCountsOnlyCountedCodes) {
  EXPECT_EXIT(
      {
        InstallCrashGuard(3);
        for (int depth = 0; depth < 5; ++depth) ThrowBadAllocAtDepth(depth);
        if (DumpFiles().size() != 3) std::_Exit(100 + static_cast<int>(DumpFiles().size()));
        exceptions::raise_diagnostic("counted");
        if (DumpFiles().size() != 3) std::_Exit(110 + static_cast<int>(DumpFiles().size()));
        RaiseUnthrottledNotice();
        ExitWithDumpCount();
      },
      ::testing::ExitedWithCode(4), "");
}

[[noreturn]] void RaiseTheSameExceptionTwiceThenUnthrottledTwice() {
  InstallCrashGuard(10);
  testing::HandMadeException caught(0xC0000005, 0x1234, 0x5678);
  for (int i = 0; i < 2; ++i) exceptions::raise_exception_dump(&caught.pointers);
  if (DumpFiles().size() != 1) std::_Exit(100 + static_cast<int>(DumpFiles().size()));
  for (int i = 0; i < 2; ++i) RaiseUnthrottledNotice();
  ExitWithDumpCount();
}

TEST_F(CrashChildren, SameContextIsDumpedOnceUnlessUnthrottled) {
  EXPECT_EXIT(RaiseTheSameExceptionTwiceThenUnthrottledTwice(), ::testing::ExitedWithCode(3), "");
}

[[noreturn]] void PassTwoExceptionsToTheUnhandledFilter() {
  InstallCrashGuard(3);
  p::EXCEPTION_RECORD records[2] = {};
  records[0].ExceptionCode = 0xC0000005;
  records[1].ExceptionCode = 0xC000001D;
  p::CONTEXT contexts[2] = {};
  contexts[0].Rip = 1;
  contexts[1].Rip = 2;
  for (int i = 0; i < 2; ++i) {
    p::EXCEPTION_POINTERS pointers{&records[i], &contexts[i]};
    if (p::UnhandledExceptionFilter(&pointers) != p::EXCEPTION_CONTINUE_SEARCH) std::_Exit(100);
  }
  ExitWithDumpCount();
}

TEST_F(CrashChildren, SecondUnhandledExceptionIsNotDumped) {
  EXPECT_EXIT(PassTwoExceptionsToTheUnhandledFilter(), ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(OnlyDump(), "-unhandled.mdmp");
}

// The repairable cases resume the thread without a dump and leave the one dump of an unhandled
// exception to the fault that follows.
[[noreturn]] void PassTheRepairableCasesThenAFault() {
  InstallCrashGuard(3);
  log::test::log_capture log;
  const struct {
    p::DWORD code;
    p::LONG answer;
  } cases[] = {{0xC000070A, p::EXCEPTION_CONTINUE_EXECUTION},
               {0xC0000710, p::EXCEPTION_CONTINUE_EXECUTION},
               {0xC0000005, p::EXCEPTION_CONTINUE_SEARCH}};
  for (int i = 0; i < 3; ++i) {
    p::EXCEPTION_RECORD record{};
    record.ExceptionCode = cases[i].code;
    p::CONTEXT context{};
    context.Rip = 100 + i;
    p::EXCEPTION_POINTERS pointers{&record, &context};
    if (p::UnhandledExceptionFilter(&pointers) != cases[i].answer) std::_Exit(100 + i);
  }
  if (!log.contains("warning", "Warning: STATUS_THREADPOOL_HANDLE_EXCEPTION exception was dispatched."))
    std::_Exit(110);
  if (!log.contains("warning", "Warning: STATUS_CALLBACK_RETURNED_WHILE_IMPERSONATING exception was dispatched."))
    std::_Exit(111);
  ExitWithDumpCount();
}

// A dump callback that throws a bad_alloc of its own runs on the thread whose handler is
// dumping: the re-entry mark keeps that throw from a dump of its own (which would also spend
// the budget). Two more throws then fill the budget of three.
[[noreturn]] void ThrowInsideTheDumpCallback() {
  InstallCrashGuard(3);
  const auto callback = GlobalModuleHolder::Get()->RegisterDumpCallback([] { ThrowAndCatch(std::bad_alloc()); });
  ThrowBadAllocAtDepth(0);
  const int after_first = static_cast<int>(DumpFiles().size());
  ThrowBadAllocAtDepth(1);
  ThrowBadAllocAtDepth(2);
  std::_Exit(after_first * 10 + static_cast<int>(DumpFiles().size()));
}

TEST_F(CrashChildren, ThrowWhileDumpingIsNotDumpedAgain) {
  EXPECT_EXIT(ThrowInsideTheDumpCallback(), ::testing::ExitedWithCode(13), "");
}

TEST_F(CrashChildren, FilterResumesTheRepairableCasesWithoutADump) {
  EXPECT_EXIT(PassTheRepairableCasesThenAFault(), ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(OnlyDump(), "-unhandled.mdmp");
}

// ---- The exit routine.

std::string HandleText(p::HANDLE handle, int digits = 8);

// In the child: a thread that ends the process with 77 once the event is signalled, and a
// watchdog that ends it with 99 should the exit hang.
void WatchTheExit(p::HANDLE event) {
  std::thread([event] {
    p::WaitForSingleObject(event, p::INFINITE);
    std::_Exit(77);
  }).detach();
  std::thread([] {
    p::Sleep(5000);
    std::_Exit(99);
  }).detach();
}

TEST_F(ChildProcesses, ExitRoutineSignalsTheEventAndHoldsTheExit) {
  EXPECT_EXIT(
      {
        p::HANDLE event = p::CreateEventW(nullptr, 1, 0, nullptr);
        InstallCrashGuard(3);
        ::setenv("QEL_CRASH_SIGNAL_EVENT", HandleText(event).c_str(), 1);
        WatchTheExit(event);
        std::exit(0);
      },
      ::testing::ExitedWithCode(77), "");
}

std::string HandleText(p::HANDLE handle, int digits) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%0*X", digits, static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(handle)));
  return text;
}

// Anything but an event of this process, written in exactly ten characters, lets the exit
// finish instead of hanging it. The texts of the wrong length name the event itself.
TEST_F(ChildProcesses, ExitRoutineIgnoresWhatIsNoEvent) {
  const struct {
    const char* name;
    std::string (*text)(p::HANDLE event, p::HANDLE mutex);
  } cases[] = {
      {"a mutex", [](p::HANDLE, p::HANDLE mutex) { return HandleText(mutex); }},
      {"no such handle", [](p::HANDLE, p::HANDLE) { return std::string("0x7FFFFFF0"); }},
      {"nine characters", [](p::HANDLE event, p::HANDLE) { return HandleText(event, 7); }},
      {"eleven characters", [](p::HANDLE event, p::HANDLE) { return HandleText(event, 9); }},
      {"not hexadecimal", [](p::HANDLE, p::HANDLE) { return std::string("0x0000000G"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          p::HANDLE event = p::CreateEventW(nullptr, 1, 0, nullptr);
          p::HANDLE mutex = p::CreateMutexW(nullptr, 0, nullptr);
          InstallCrashGuard(3);
          ::setenv("QEL_CRASH_SIGNAL_EVENT", c.text(event, mutex).c_str(), 1);
          WatchTheExit(event);
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// ---- Threads.

// Eight threads throw bad_alloc at once, each from its own stack: the budget of three lets
// exactly three dumps through.
TEST_F(CrashChildren, ConcurrencyBudgetHoldsAcrossThreads) {
  EXPECT_EXIT(
      {
        InstallCrashGuard(3);
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) threads.emplace_back([] { ThrowBadAllocAtDepth(0); });
        for (auto& thread : threads) thread.join();
        ExitWithDumpCount();
      },
      ::testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace qel::crashguard
