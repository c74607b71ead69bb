/*
 * Runs the periodic checks of the process watcher: GUI hang, memory, CPU, thread and handle
 * counts, and deadlock. A pass first refreshes the CPU and disk samples, because the checks judge
 * load from the difference between the last two. Most conditions must hold over several passes,
 * tracked in counters that start again once the condition clears. A check that fires sets its bit
 * in the shared findings, which keeps the same finding from being raised again in later passes.
 */
#include "crashguard/watcher_run.h"

#include "crashguard/crash_guard_log.h"
#include "crashguard/crash_guard_types.h"
#include "crashguard/process_watcher.h"
#include "log/log_client.h"
#include "platform/processthreadsapi.h"

namespace qel::crashguard::detail {
namespace p = qel::platform;
namespace {

#define QEL_SITE QEL_LOG_SITE("crashguard", "7B21E04C")

// Works for both sample kinds because each carries tick_ms. Samples taken too close together would
// give shares based on very little time: with a 500 ms minimum, one from tick 1,000 is kept at
// tick 1,400 and replaced from 1,500 on.
template <typename Sample>
bool Due(const SamplePair<Sample>& samples, std::uint64_t now_ms, std::uint64_t min_interval_ms) {
  return samples.count == 0 || now_ms - samples.current.tick_ms >= min_interval_ms;
}

}  // namespace

// Takes the first samples so that the first pass can already form a difference. The facts are held
// by reference and must outlive the run. Disk support is decided here once: if the first read
// fails, the disk is never sampled and MachineBusy goes by the processors alone.
WatcherRun::WatcherRun(ProcessWatcherController& controller, WatcherFacts& facts, const WatcherTuning& tuning,
                       std::uint32_t flags)
    : controller_(controller), module_(controller.Owner()), facts_(facts), tuning_(tuning), flags_(flags) {
  verifier_ = facts_.VerifierLoaded();
  processors_ = facts_.ProcessorCount();
  if (processors_ == 0) processors_ = 1;
  SampleCpu();
  DiskTimes first{};
  disk_usable_ = facts_.ReadDiskTimes(first);
  if (disk_usable_) disk_.Add(first);
}

// Sampling comes first since CheckCpu and MachineBusy only look at stored samples. CheckCounts is
// called without a test here because it covers two findings and checks their bits itself.
void WatcherRun::Pass() {
  SampleCpu();
  SampleDisk();
  if ((flags_ & GuiHangWatch) && !(findings_ & GuiHangFinding)) CheckGuiHang();
  if (flags_ & ResourceWatch) {
    if (!(findings_ & MemoryFinding)) CheckMemory();
    if (!(findings_ & CpuFinding)) CheckCpu();
    CheckCounts();
    if (!(findings_ & DeadlockFinding)) CheckDeadlock();
  }
}

void WatcherRun::SampleCpu() {
  if (!Due(cpu_, facts_.TickCount(), tuning_.sample_min_interval_ms)) return;
  CpuTimes sample{};
  if (facts_.ReadCpuTimes(sample)) cpu_.Add(sample);
}

void WatcherRun::SampleDisk() {
  if (!disk_usable_ || !Due(disk_, facts_.TickCount(), tuning_.sample_min_interval_ms)) return;
  DiskTimes sample{};
  if (facts_.ReadDiskTimes(sample)) disk_.Add(sample);
}

// Gives the load in processors, not as a share of the machine. Kernel time includes idle time, so
// kernel plus user is the elapsed time of all processors together, and dividing by their number
// gives that of one. With 4 processors, a system difference of 40,000,000 and a process difference
// of 9,500,000 give 0.95; two fully used processors give 2.
double WatcherRun::CpuUsage() const {
  if (cpu_.count < 2) return 0;
  const CpuTimes& a = cpu_.previous;
  const CpuTimes& b = cpu_.current;
  const double process = static_cast<double>((b.process_kernel - a.process_kernel) + (b.process_user - a.process_user));
  const double system = static_cast<double>((b.kernel - a.kernel) + (b.user - a.user)) / processors_;
  return system > 0 ? process / system : 0;
}

bool WatcherRun::MachineBusy() const {
  // Too few samples count as busy, which makes the hang and deadlock checks wait instead of
  // judging without data.
  if (cpu_.count < 2) return true;
  const CpuTimes& a = cpu_.previous;
  const CpuTimes& b = cpu_.current;
  const double idle = static_cast<double>(b.idle - a.idle);
  const double total = static_cast<double>((b.kernel - a.kernel) + (b.user - a.user));
  if (idle < tuning_.busy_idle_share * total) return true;
  if (!disk_usable_ || disk_.count < 2) return false;
  // Converted before subtracting, so a counter that went backwards gives a negative number and not
  // a huge unsigned one.
  const double query = static_cast<double>(disk_.current.query) - static_cast<double>(disk_.previous.query);
  if (query == 0) return false;
  const double idle_disk = static_cast<double>(disk_.current.idle) - static_cast<double>(disk_.previous.idle);
  // The part of the interval in which the disk was not idle: 10,000,000 elapsed with 1,500,000
  // idle gives 0.85, above the limit of 0.8.
  double busy = (query - idle_disk) / query;
  if (busy < 0) busy = 0;
  return busy > tuning_.busy_disk_share;
}

// A process in these classes may get no processor time while others run, so a lack of progress
// says little about a hang or deadlock.
bool WatcherRun::LowPriority() {
  const std::uint32_t priority_class = facts_.PriorityClass();
  return priority_class == p::IDLE_PRIORITY_CLASS || priority_class == p::BELOW_NORMAL_PRIORITY_CLASS;
}

// Needs at least two passes. One finds the active window hung and sends it a null message; a later
// one raises the finding if that window is still active and has not answered. Passes that return
// early leave a pending probe as it is.
void WatcherRun::CheckGuiHang() {
  if (LowPriority()) return;
  const std::optional<WindowId> active = facts_.ActiveWindow(controller_.MainThreadId());
  if (!active || MachineBusy() || *active == 0) return;
  if (findings_ & GuiProbePending) {
    const bool answered = facts_.DrainProbeReplies(probed_window_);
    // An answer or a change of active window ends the probe without a finding. The window may then
    // be probed anew further down.
    if (answered || *active != probed_window_) findings_ &= ~static_cast<std::uint32_t>(GuiProbePending);
    if (findings_ & GuiProbePending) {
      LogText(
          log::level::error, QEL_SITE,
          "Detected a hang in GUI thread through IsHungAppWindow+SendMessageCallback. Attempting to dump process...");
      WriteWatcherDump(module_, nullptr, false, L"suspected GUI thread hang");
      findings_ |= GuiHangFinding;
    }
  }
  if (!(findings_ & GuiHangFinding) && facts_.IsHungWindow(*active)) {
    probed_window_ = *active;
    if (facts_.SendProbe(*active)) findings_ |= GuiProbePending;
  }
}

void WatcherRun::CheckMemory() {
  if (facts_.PageHeapOn()) return;
  if (!facts_.ReadMemory(memory_)) return;
  // Looks for much private memory of which little is resident: at least 1.5 GiB private with less
  // than 128 MiB in the working set.
  const bool excessive =
      memory_.private_bytes >= tuning_.memory_private_limit && memory_.working_set < tuning_.memory_working_set_limit;
  memory_passes_ = excessive ? memory_passes_ + 1 : 0;
  // With a limit of 10, the eleventh excessive pass in a row raises the finding. The address of
  // the member goes along as an exception parameter, so the figures can be found in the dump.
  if (memory_passes_ > tuning_.memory_passes)
    RaiseFinding(MemoryFinding, L"excessive memory usage", kExcessiveMemoryCode,
                 {reinterpret_cast<p::ULONG_PTR>(&memory_)}, false);
}

void WatcherRun::CheckCpu() {
  if (CpuUsage() <= tuning_.cpu_share_limit) {
    cpu_passes_ = 0;
    return;
  }
  const std::uint64_t now = facts_.TickCount();
  if (cpu_passes_ == 0) cpu_streak_start_ = now;
  // Keeps the unsigned subtraction below from wrapping if the start lies after the current tick.
  if (cpu_streak_start_ > now) cpu_streak_start_ = 0;
  ++cpu_passes_;
  // Both limits must be exceeded. With passes 30 seconds apart, 100 passes take about 50 minutes,
  // so the three hours decide.
  if (cpu_passes_ > tuning_.cpu_passes && now - cpu_streak_start_ > tuning_.cpu_streak_ms) {
    // Compares the totals since the process started, not the last interval; mostly kernel time
    // asks for a kernel dump as well.
    const bool kernel_heavy = cpu_.current.process_kernel > cpu_.current.process_user;
    RaiseFinding(CpuFinding, L"high CPU usage", kHighCpuCode, {reinterpret_cast<p::ULONG_PTR>(&cpu_)}, kernel_heavy);
  }
}

void WatcherRun::CheckCounts() {
  if ((findings_ & ThreadFinding) && (findings_ & HandleFinding)) return;
  const std::uint32_t threads = facts_.ThreadCount();
  // Without a thread count neither limit can be judged, since the handle limit also grows with the
  // threads.
  if (threads == 0) return;
  if (!(findings_ & ThreadFinding)) {
    // With 8 processors the maximum is (8 + 60) * 5 = 340 threads. The first 10 passes in a row
    // above it only log, the next one raises the finding.
    const std::uint32_t maximum = (processors_ + tuning_.threads_base) * tuning_.threads_factor;
    if (threads <= maximum) {
      thread_passes_ = 0;
    } else if (++thread_passes_ <= tuning_.count_passes) {
      log::ErrorStream(QEL_SITE) << "Thread count is " << threads << ", expected maximum is " << maximum << " !";
    } else {
      RaiseFinding(ThreadFinding, L"excessive thread count", kExcessiveThreadsCode, {threads, maximum}, false);
    }
  }
  std::uint32_t handles = 0;
  if ((findings_ & HandleFinding) || !facts_.ReadHandleCount(handles)) return;
  // For 100 threads this allows 30,000 + 5,000 = 35,000 handles, or 12,000 under the verifier.
  const std::uint32_t maximum =
      (verifier_ ? tuning_.handle_limit_verifier : tuning_.handle_limit) + tuning_.handles_per_thread * threads;
  if (handles <= maximum) {
    handle_passes_ = 0;
  } else if (++handle_passes_ <= tuning_.count_passes) {
    log::ErrorStream(QEL_SITE) << "Handle count is " << handles << ", expected maximum is " << maximum << " !";
  } else {
    RaiseFinding(HandleFinding, L"excessive handle count", kExcessiveHandlesCode, {handles}, true);
  }
}

void WatcherRun::CheckDeadlock() {
  // Returning before the search means that passes at low priority or on a busy machine record no
  // progress and so do not count against a thread.
  if (LowPriority() || MachineBusy()) return;
  const std::uint32_t suspect = FindDeadlockSuspect();
  if (suspect == 0) return;
  std::uint64_t last_sleep = 0, last_wake = 0;
  if (!facts_.ReadPowerTimes(last_sleep, last_wake)) return;
  const std::uint64_t now = facts_.TickCount();
  // A machine that woke up a moment ago has threads that simply have not run yet.
  if (last_sleep != 0 && now <= last_wake + tuning_.wake_grace_ms) return;
  RaiseFinding(DeadlockFinding, L"deadlock suspected", kDeadlockCode,
               {suspect, static_cast<p::ULONG_PTR>(now), static_cast<p::ULONG_PTR>(last_sleep),
                static_cast<p::ULONG_PTR>(last_wake)},
               true);
}

// Returns the first thread that RecordProgress reports as stalled, or 0 for none; threads after it
// are not examined in this pass.
std::uint32_t WatcherRun::FindDeadlockSuspect() {
  for (const auto& [thread_id, watch] : controller_.CopyRegistry()) {
    ThreadTimes thread{};
    const ThreadRead read = facts_.ReadThread(thread_id, thread);
    if (read == ThreadRead::NotOpened) {
      controller_.ForgetThread(thread_id);
      continue;
    }
    if (read == ThreadRead::Unreadable) continue;
    if (watch.creation != kNotSeen && watch.creation != thread.creation) continue;  // the id was reused
    // The cycles of the dependencies are added to the thread's own, so a thread that waits for a
    // working one still shows a changing total: 1,000 + 500 becomes 1,000 + 700.
    std::uint64_t total = thread.cycles;
    for (const auto& [dependency_id, dependency] : watch.dependencies) {
      ThreadTimes times{};
      const ThreadRead dependency_read = facts_.ReadThread(dependency_id, times);
      if (dependency_read == ThreadRead::NotOpened) {
        controller_.ForgetDependency(thread_id, dependency_id);
      } else if (dependency_read == ThreadRead::Read) {
        // The first sight of a dependency stores its creation time. If a later reading differs,
        // the id belongs to another thread, whose cycles are left out.
        if (dependency.creation == kNotSeen) {
          controller_.StoreDependencyCreation(thread_id, dependency_id, times.creation);
          total += times.cycles;
        } else if (dependency.creation == times.creation) {
          total += times.cycles;
        }
      }
    }
    if (controller_.RecordProgress(thread_id, thread.creation, total, tuning_.deadlock_idle_passes)) return thread_id;
  }
  return 0;
}

}  // namespace qel::crashguard::detail
