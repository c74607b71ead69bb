// One run of the process watcher's worker thread: its samplers, its pass counters and its
// findings. A pass samples the processors and the disk, runs the GUI-hang check and the
// resource and deadlock checks, and raises each kind of finding at most once per run.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "crashguard/watcher_facts.h"
#include "platform/errhandlingapi.h"
#include "platform/windef.h"

namespace qel::crashguard {
class CrashGuardModule;
}

namespace qel::crashguard::detail {

class ProcessWatcherController;

// Finding bits.
enum WatcherFinding : std::uint32_t {
  MemoryFinding = 1,
  CpuFinding = 2,
  ThreadFinding = 4,
  HandleFinding = 8,
  DeadlockFinding = 16,
  GuiHangFinding = 32,
  GuiProbePending = 64,
};

// The custom exception codes of the findings.
inline constexpr std::uint32_t kExcessiveMemoryCode = 0xE06D7771;
inline constexpr std::uint32_t kHighCpuCode = 0xE06D7772;
inline constexpr std::uint32_t kExcessiveThreadsCode = 0xE06D7773;
inline constexpr std::uint32_t kExcessiveHandlesCode = 0xE06D7774;
inline constexpr std::uint32_t kDeadlockCode = 0xE06D7775;

// Keeps two samples at least `min_interval_ms` apart: a request closer to the current sample
// than that is ignored.
template <typename Sample>
struct SamplePair {
  int count = 0;  // samples taken, up to 2
  Sample previous{};
  Sample current{};
  void Add(const Sample& sample) {
    previous = current;
    current = sample;
    if (count < 2) ++count;
  }
};

class WatcherRun {
 public:
  // `flags`: the install flags (CrashGuardInstallFlags) that choose the checks.
  WatcherRun(ProcessWatcherController& controller, WatcherFacts& facts, const WatcherTuning& tuning,
             std::uint32_t flags);

  // One pass: samples, then the GUI-hang check (0x010) and the resource and deadlock checks
  // (0x004).
  void Pass();
  std::uint32_t Findings() const { return findings_; }

  // The share of one processor this process used between the last two CPU samples.
  double CpuUsage() const;
  // The machine is too busy to tell a hang from a slow machine.
  bool MachineBusy() const;

 private:
  void SampleCpu();
  void SampleDisk();
  void CheckGuiHang();
  void CheckMemory();
  void CheckCpu();
  // The thread and handle checks; false when the threads cannot be counted.
  void CheckCounts();
  void CheckDeadlock();
  // The id of a registered thread whose cycles stood still too long, or 0.
  std::uint32_t FindDeadlockSuspect();
  bool LowPriority();

  // Raises the finding's exception under a guard whose filter writes a full-memory watcher
  // dump, dumps the connected processes, asks for a kernel dump when told, and sets the bit.
  void RaiseFinding(WatcherFinding finding, const wchar_t* cause, std::uint32_t code,
                    std::initializer_list<platform::ULONG_PTR> parameters, bool kernel_dump);
  void DumpConnectedProcesses();

  ProcessWatcherController& controller_;
  CrashGuardModule& module_;
  WatcherFacts& facts_;
  const WatcherTuning& tuning_;
  std::uint32_t flags_;
  bool verifier_ = false;
  std::uint32_t processors_ = 1;
  std::uint32_t memory_passes_ = 0;
  std::uint32_t cpu_passes_ = 0;
  std::uint32_t thread_passes_ = 0;
  std::uint32_t handle_passes_ = 0;
  std::uint64_t cpu_streak_start_ = 0;
  SamplePair<CpuTimes> cpu_;
  SamplePair<DiskTimes> disk_;
  bool disk_usable_ = false;
  MemoryUse memory_{};
  WindowId probed_window_ = 0;
  std::uint32_t findings_ = 0;
};

// The comment "Cause: Process watcher, " + cause; with full memory the module's full-dump
// fraction is 1 while the dump is written. The external dumper first, in-process when it fails.
void WriteWatcherDump(CrashGuardModule& module, platform::EXCEPTION_POINTERS* pointers, bool full_memory,
                      const std::wstring& cause);

// The processes a finding dumps beside this one: children of this process and processes of the
// product's service names, and of those only the ones whose image lies under the product's
// program folder (a name alone says nothing about who made the program).
std::vector<std::uint32_t> SelectConnectedProcesses(const std::vector<ProcessCandidate>& processes,
                                                    std::uint32_t own_process_id, const std::wstring& brand_prefix,
                                                    const std::wstring& program_folder);

// Switches the user-mode stack trace database of the executable off once it has been on for
// longer than `lifetime_100ns` (the time it was switched on is in "CrashGuardUms").
void ExpireStackTraceDatabase(const std::wstring& executable_name, std::uint64_t now_filetime,
                              std::uint64_t lifetime_100ns);

}  // namespace qel::crashguard::detail
