// The crash guard's small value types: install switches and results, dump request flags and
// dump results.
#pragma once

#include <cstdint>

namespace qel::crashguard {

// Install switches (a bit set). 0x002, 0x008, 0x040 and 0x080 are accepted and do nothing.
enum CrashGuardInstallFlags : std::uint32_t {
  UnhandledFilter = 0x001,       // unhandled-exception filter; dropped when the dump watcher attaches
  ResourceWatch = 0x004,         // process watcher: memory, CPU, threads, handles, deadlocks
  GuiHangWatch = 0x010,          // process watcher: GUI hangs
  AttachDumpWatcher = 0x020,     // with UnhandledFilter only: attach the resident dump watcher
  VectoredHandler = 0x100,       // vectored exception handler, added last
  SuppressErrorDialogs = 0x200,  // process error mode 0x8003
};

// What the program passes: every switch but the GUI-hang check.
inline constexpr std::uint32_t kProgramInstallFlags = 0x3EF;

using InstallResult = std::uint32_t;
namespace install_result {
inline constexpr InstallResult Installed = 0;            // hooks, and the dump watcher or a dumper file
inline constexpr InstallResult InternalDumpingOnly = 1;  // hooks, no dumper file
inline constexpr InstallResult AlreadyInstalled = 2;     // or manual dumping only from this module
inline constexpr InstallResult NoDumpDirectory = 3;
inline constexpr InstallResult HooksFailed = 5;
inline constexpr InstallResult CannotInstall = 6;  // shutting down, or no executable path
}  // namespace install_result

// Flags of one dump request.
enum DumpFlags : std::uint32_t {
  NoDumpFlags = 0,
  Manual = 1,       // file name "-manual", else "-unhandled"
  FullMemory = 2,   // full memory whatever the full-dump fraction says
  Unthrottled = 4,  // no budget, no duplicate test, dumper minimum interval 0
};

using DumpResult = std::uint32_t;
namespace dump_result {
inline constexpr DumpResult Written = 0;
inline constexpr DumpResult NotInstalled = 2;
inline constexpr DumpResult NoTarget = 4;  // no process to dump, or no dumper path
inline constexpr DumpResult FileNotCreated = 5;
inline constexpr DumpResult AllAttemptsFailed = 6;  // or the system refused a live kernel dump
inline constexpr DumpResult DumperNotStarted = 7;
inline constexpr DumpResult Busy = 8;          // also: budget exhausted or a duplicate
inline constexpr DumpResult NotAvailable = 9;  // no dump function, or no live kernel dumps
}  // namespace dump_result

}  // namespace qel::crashguard
