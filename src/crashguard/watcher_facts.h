// What the process watcher reads about the process and the machine, and the limits it applies.
// The facts sit behind one interface so that tests can play any situation (a runaway memory
// use, a stalled thread, a machine that just woke up) with an injected clock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qel::crashguard::detail {

// The limits of the checks; production keeps these values.
struct WatcherTuning {
  std::uint32_t pass_interval_ms = 30'000;
  // The set-up and the first pass wait this long: every finding takes several passes, so a
  // process that ends sooner gives the checks nothing to watch.
  std::uint32_t first_pass_delay_ms = 30'000;
  std::uint64_t sample_min_interval_ms = 500;
  // Memory: private bytes at least this and a working set below that, more than 10 passes.
  std::uint64_t memory_private_limit = 0x6000'0000;
  std::uint64_t memory_working_set_limit = 0x800'0000;
  std::uint32_t memory_passes = 10;
  // CPU: above 0.9 processors for more than 100 passes and more than three hours.
  double cpu_share_limit = 0.9;
  std::uint32_t cpu_passes = 100;
  std::uint64_t cpu_streak_ms = 10'800'000;
  // Threads: (processors + 60) * 5; handles: 30,000 (7,000 under the verifier) + 50 per thread.
  std::uint32_t threads_base = 60;
  std::uint32_t threads_factor = 5;
  std::uint32_t handle_limit = 30'000;
  std::uint32_t handle_limit_verifier = 7'000;
  std::uint32_t handles_per_thread = 50;
  std::uint32_t count_passes = 10;  // passes over a count limit that only log
  // Deadlock: more than 5 unchanged passes, no finding within a minute after a wake.
  std::uint32_t deadlock_idle_passes = 5;
  std::uint64_t wake_grace_ms = 60'000;
  // Busy machine: idle below 0.1 of the processors' time, or the disk busy above 0.8.
  double busy_idle_share = 0.1;
  double busy_disk_share = 0.8;
  // The user-mode stack trace database is switched off 48 hours after it was switched on.
  std::uint64_t stack_trace_lifetime_100ns = 1'728'000'000'000;
};

// One sample of the processors' times and this process's times (100-ns units).
struct CpuTimes {
  std::uint64_t tick_ms = 0;
  std::uint64_t idle = 0;
  std::uint64_t kernel = 0;  // includes idle, as the system reports it
  std::uint64_t user = 0;
  std::uint64_t process_kernel = 0;
  std::uint64_t process_user = 0;
};

// One sample of the disk's performance counters (100-ns units).
struct DiskTimes {
  std::uint64_t tick_ms = 0;
  std::uint64_t read = 0;
  std::uint64_t write = 0;
  std::uint64_t query = 0;
  std::uint64_t idle = 0;
};

struct MemoryUse {
  std::uint64_t private_bytes = 0;
  std::uint64_t working_set = 0;
};

struct ThreadTimes {
  std::uint64_t creation = 0;  // file time
  std::uint64_t cycles = 0;
};

enum class ThreadRead {
  Read,
  NotOpened,   // the thread cannot be opened (it has ended): it leaves the registry
  Unreadable,  // opened, but its priority or times cannot be read: skipped this pass
};

// A process that may be connected to this one.
struct ProcessCandidate {
  std::uint32_t process_id = 0;
  std::uint32_t parent_process_id = 0;
  std::wstring image_path;
};

using WindowId = std::uintptr_t;

class WatcherFacts {
 public:
  virtual ~WatcherFacts() = default;

  // Clocks: milliseconds of the tick clock, and the system time as a file time.
  virtual std::uint64_t TickCount() = 0;
  virtual std::uint64_t SystemTime() = 0;

  virtual std::uint32_t ProcessorCount() = 0;
  virtual bool ReadCpuTimes(CpuTimes& times) = 0;
  // False when the executable's disk has no performance counters (the sampler is unavailable).
  virtual bool ReadDiskTimes(DiskTimes& times) = 0;
  virtual bool ReadMemory(MemoryUse& use) = 0;
  virtual bool PageHeapOn() = 0;
  virtual bool VerifierLoaded() = 0;
  // 0 when the threads cannot be counted.
  virtual std::uint32_t ThreadCount() = 0;
  virtual bool ReadHandleCount(std::uint32_t& count) = 0;
  virtual std::uint32_t PriorityClass() = 0;
  virtual ThreadRead ReadThread(std::uint32_t thread_id, ThreadTimes& times) = 0;
  // Milliseconds of the tick clock; false when the system does not tell.
  virtual bool ReadPowerTimes(std::uint64_t& last_sleep_ms, std::uint64_t& last_wake_ms) = 0;

  // The GUI probe: the active window of a thread (nothing when the thread cannot be opened or
  // its priority cannot be read, 0 when it has none), the system's hung test, the null message
  // with a reply callback, and the draining of the watcher's own queue (true when the probed
  // window answered).
  virtual std::optional<WindowId> ActiveWindow(std::uint32_t thread_id) = 0;
  virtual bool IsHungWindow(WindowId window) = 0;
  virtual bool SendProbe(WindowId window) = 0;
  virtual bool DrainProbeReplies(WindowId window) = 0;

  // Connected processes: every process whose image path can be read; false (with the system
  // error) when the processes cannot be enumerated.
  virtual bool ListProcesses(std::vector<ProcessCandidate>& processes, std::uint32_t& error) = 0;
  virtual std::uint32_t CurrentProcessId() = 0;
  // The product's program folder and its three-letter brand prefix; empty when unknown.
  virtual std::wstring ProgramFolder() = 0;
  virtual std::wstring BrandPrefix() = 0;
};

// The facts of this process and machine, read through the platform layer.
std::unique_ptr<WatcherFacts> MakeSystemWatcherFacts();

}  // namespace qel::crashguard::detail
