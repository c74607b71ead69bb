// Test doubles of the process watcher: facts that a test sets field by field (with a clock it
// moves), and a crash guard module that records the dump requests the watcher makes.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "crashguard/crash_guard_module.h"
#include "crashguard/watcher_facts.h"
#include "platform/processthreadsapi.h"

namespace qel::crashguard::testing {

// Answers the watcher's questions from plain public fields, so a pass sees what the test last set.
// Time stands still until Advance or a direct write to the fields moves it.
class FakeWatcherFacts : public detail::WatcherFacts {
 public:
  struct Thread {
    detail::ThreadRead read = detail::ThreadRead::Read;
    detail::ThreadTimes times{};
  };

  // The clock and the processor times advance together: `share` of one processor for this
  // process (spent in the kernel when `in_kernel`), `idle_share` of all processors idle.
  void Advance(std::uint64_t ms, double share = 0.0, double idle_share = 0.5, bool in_kernel = false) {
    // Clock and counters change in one locked step, so ReadCpuTimes cannot pair a new tick with
    // old processor times.
    std::lock_guard guard(lock);
    // One millisecond is 10,000 units of 100 ns. 30,000 ms on 8 processors give a total of
    // 2,400,000,000 units; the process gets 300,000,000 at share 1.0, because its share is of one
    // processor and is not multiplied by their number.
    const std::uint64_t total = ms * 10'000 * processors;
    tick_ms += ms;
    system_time += ms * 10'000;
    // Idle time is counted inside kernel plus user, which alone add up to the total; a reader that
    // added idle on top would exceed the elapsed time.
    cpu.idle += static_cast<std::uint64_t>(total * idle_share);
    cpu.kernel += total / 2;
    cpu.user += total - total / 2;
    (in_kernel ? cpu.process_kernel : cpu.process_user) += static_cast<std::uint64_t>(ms * 10'000 * share);
  }

  std::uint64_t TickCount() override { return Locked(tick_ms); }
  std::uint64_t SystemTime() override { return Locked(system_time); }
  std::uint32_t ProcessorCount() override { return processors; }
  bool ReadCpuTimes(detail::CpuTimes& times) override {
    std::lock_guard guard(lock);
    times = cpu;
    times.tick_ms = tick_ms;
    return true;
  }
  bool ReadDiskTimes(detail::DiskTimes& times) override {
    std::lock_guard guard(lock);
    // The counters are filled in even when the return value says they are unusable.
    times = disk;
    times.tick_ms = tick_ms;
    return disk_usable;
  }
  bool ReadMemory(detail::MemoryUse& use) override {
    std::lock_guard guard(lock);
    use = memory;
    return true;
  }
  bool PageHeapOn() override { return page_heap; }
  bool VerifierLoaded() override { return verifier; }
  std::uint32_t ThreadCount() override { return Locked(threads); }
  bool ReadHandleCount(std::uint32_t& count) override {
    count = Locked(handles);
    return true;
  }
  std::uint32_t PriorityClass() override { return priority_class; }
  detail::ThreadRead ReadThread(std::uint32_t thread_id, detail::ThreadTimes& times) override {
    std::lock_guard guard(lock);
    auto found = watched.find(thread_id);
    // Erasing a thread from `watched` thus plays a thread that has ended. An entry with another
    // `read` value still hands out its times.
    if (found == watched.end()) return detail::ThreadRead::NotOpened;
    times = found->second.times;
    return found->second.read;
  }
  bool ReadPowerTimes(std::uint64_t& last_sleep_ms, std::uint64_t& last_wake_ms) override {
    std::lock_guard guard(lock);
    last_sleep_ms = last_sleep;
    last_wake_ms = last_wake;
    return power_known;
  }
  std::optional<detail::WindowId> ActiveWindow(std::uint32_t) override { return active_window; }
  bool IsHungWindow(detail::WindowId window) override { return window == hung_window; }
  bool SendProbe(detail::WindowId) override {
    ++probes_sent;
    return true;
  }
  bool DrainProbeReplies(detail::WindowId) override { return probe_answered; }
  bool ListProcesses(std::vector<detail::ProcessCandidate>& list, std::uint32_t& error) override {
    // A nonzero enumeration_error fails the call, though the list is still copied.
    list = processes;
    error = enumeration_error;
    return enumeration_error == 0;
  }
  std::uint32_t CurrentProcessId() override { return own_process_id; }
  std::wstring ProgramFolder() override { return program_folder; }
  std::wstring BrandPrefix() override { return brand_prefix; }

  std::mutex lock;
  std::uint64_t tick_ms = 1'000'000;
  std::uint64_t system_time = 133'000'000'000'000'000;
  std::uint32_t processors = 8;
  detail::CpuTimes cpu{};
  detail::DiskTimes disk{};
  bool disk_usable = false;
  detail::MemoryUse memory{};
  bool page_heap = false;
  bool verifier = false;
  std::uint32_t threads = 10;
  std::uint32_t handles = 100;
  std::uint32_t priority_class = platform::NORMAL_PRIORITY_CLASS;
  std::map<std::uint32_t, Thread> watched;
  std::uint64_t last_sleep = 0;
  std::uint64_t last_wake = 0;
  bool power_known = true;
  // Three cases: nullopt when the main thread cannot be opened, 0 for a program with no active
  // window, otherwise the window's id.
  std::optional<detail::WindowId> active_window = 0;
  detail::WindowId hung_window = 0;
  bool probe_answered = false;
  int probes_sent = 0;
  std::vector<detail::ProcessCandidate> processes;
  std::uint32_t enumeration_error = 0;
  std::uint32_t own_process_id = 4000;
  std::wstring program_folder = L"/opt/lumiscan/brenvale";
  std::wstring brand_prefix = L"lum";

 private:
  // Takes a reference so that the copy is made under the lock; a by-value parameter would read the
  // field before locking. Methods that already hold `lock` must not call it, since std::mutex is
  // not recursive.
  template <typename T>
  T Locked(const T& value) {
    std::lock_guard guard(lock);
    return value;
  }
};

// A crash guard module whose dump operations are recorded and then passed on to the real
// writers (or answered with `answer` when one is set).
class RecordingModule : public CrashGuardModule {
 public:
  struct Call {
    std::string writer;  // "external", "in-process", "kernel"
    std::wstring comment;
    std::uint32_t process_id = 0;
    bool unthrottled = false;
    std::int32_t fraction = 0;  // the full-dump fraction while the writer ran
    std::uint32_t exception_code = 0;
  };

  DumpResult WriteDump(platform::EXCEPTION_POINTERS* pointers, const wchar_t* file_name, const wchar_t* comment,
                       const wchar_t* dumper_folder, std::uint32_t process_id, bool unthrottled) override {
    // Recorded before the outcome is known, so failed attempts and canned answers appear in
    // Calls() too.
    Record("external", pointers, comment, process_id, unthrottled);
    // A set answer ends the call here, with no dump written; an empty one lets the real writer
    // run.
    if (external_answer) return *external_answer;
    return CrashGuardModule::WriteDump(pointers, file_name, comment, dumper_folder, process_id, unthrottled);
  }
  DumpResult WriteDumpInProcess(platform::EXCEPTION_POINTERS* pointers, const wchar_t* file_name,
                                const wchar_t* comment, std::uint32_t process_id, bool unthrottled) override {
    Record("in-process", pointers, comment, process_id, unthrottled);
    if (in_process_answer) return *in_process_answer;
    return CrashGuardModule::WriteDumpInProcess(pointers, file_name, comment, process_id, unthrottled);
  }
  DumpResult WriteKernelDump(const wchar_t* file_name, bool force) override {
    // `force` takes the place of `unthrottled`; the comment stays empty and the exception code 0,
    // so kernel dumps are told apart by writer name.
    Record("kernel", nullptr, nullptr, 0, force);
    if (kernel_answer) return *kernel_answer;
    return CrashGuardModule::WriteKernelDump(file_name, force);
  }

  std::vector<Call> Calls() {
    std::lock_guard guard(lock_);
    return calls_;
  }
  void Clear() {
    std::lock_guard guard(lock_);
    calls_.clear();
  }

  std::optional<DumpResult> external_answer;
  std::optional<DumpResult> in_process_answer;
  std::optional<DumpResult> kernel_answer;

 private:
  void Record(const char* writer, platform::EXCEPTION_POINTERS* pointers, const wchar_t* comment,
              std::uint32_t process_id, bool unthrottled) {
    // The values follow the member order of Call. The fraction is sampled now, before the writer
    // runs, because the watcher may change it only while a dump is being written. A null comment
    // is kept as an empty string.
    Call call{writer, comment ? comment : L"", process_id, unthrottled, Handler().FullDumpFraction(), 0};
    // Without pointers or a record the code stays 0, which is how GUI hang and kernel dumps show
    // up.
    if (pointers != nullptr && pointers->ExceptionRecord != nullptr)
      call.exception_code = pointers->ExceptionRecord->ExceptionCode;
    std::lock_guard guard(lock_);
    calls_.push_back(std::move(call));
  }

  std::mutex lock_;
  std::vector<Call> calls_;
};

}  // namespace qel::crashguard::testing
