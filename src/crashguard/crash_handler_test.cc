#include "crashguard/crash_handler.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <thread>

#include "crashguard/crash_guard_module.h"
#include "crashguard/testing/crash_children.h"
#include "platform/exception_bridge.h"
#include "platform/processthreadsapi.h"
#include "platform/synchapi.h"

namespace qel::crashguard {
namespace {

namespace p = qel::platform;
using CrashChildren = testing::ChildProcesses;

// A dumper that hangs is given up on while the faulting thread still waits for the handlers,
// so that the in-process fallback runs.
TEST(CrashHandlerLimits, DumperWaitEndsBeforeTheFaultingThreadGivesUp) {
  EXPECT_LT(detail::kDefaultDumperTimeLimitMs, p::EXCEPTION_BRIDGE_ANSWER_LIMIT_MS);
}

using testing::WriteThroughNull;

// A fault inside a dump callback: its handlers run for a thread that holds the handler lock,
// find the busy mark and answer at once; the fault then ends the process by its signal and the
// dump being written stays. A watchdog ends a hanging child with 99.
TEST_F(CrashChildren, FaultWhileDumpingFindsTheHandlerBusy) {
  std::filesystem::remove_all(testing::DumpFolder());
  EXPECT_EXIT(
      {
        testing::InstallCrashGuard(3);
        std::thread([] {
          p::Sleep(60000);
          std::_Exit(99);
        }).detach();
        const auto callback = GlobalModuleHolder::Get()->RegisterDumpCallback([] { WriteThroughNull(); });
        GlobalModuleHolder::Get()->WriteDumpInProcess(nullptr, nullptr, L"first", 0, true);
        std::_Exit(98);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  EXPECT_EQ(testing::OnlyDump(), "-manual.mdmp");
}

// An unthrottled dump is not compared with the last dumped context, but it becomes the last
// dumped context: a counted request with the same context that follows is a duplicate.
[[noreturn]] void DumpUnthrottledThenCountedWithTheSameContext() {
  testing::InstallCrashGuard(10);
  testing::HandMadeException caught(0xC0000005, 0x4321, 0x8765);
  detail::CrashHandler& handler = GlobalModuleHolder::Get()->Handler();
  const DumpResult unthrottled =
      handler.HandleException(&caught.pointers, false, nullptr, Manual | Unthrottled, p::GetCurrentProcessId());
  const DumpResult counted = handler.HandleException(&caught.pointers, true, nullptr, Manual, p::GetCurrentProcessId());
  std::_Exit(static_cast<int>(unthrottled * 100 + counted * 10 + testing::DumpFiles().size()));
}

TEST_F(CrashChildren, UnthrottledDumpIsRememberedForTheDuplicateTest) {
  std::filesystem::remove_all(testing::DumpFolder());
  EXPECT_EXIT(DumpUnthrottledThenCountedWithTheSameContext(), ::testing::ExitedWithCode(81), "");
}

}  // namespace
}  // namespace qel::crashguard
