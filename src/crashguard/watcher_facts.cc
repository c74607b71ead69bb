/*
 * Answers the process watcher's questions about its own process and the machine through Windows
 * calls, and hands the results back in the plain types of WatcherFacts. The executable path, the
 * processor count and the address of the global flags query are fetched once at construction,
 * while the other facts are read afresh on request. CPU and disk samples carry the tick clock, so
 * that a caller can tell how old they are. SendProbe, ProbeReply and DrainProbeReplies share one
 * window and one answer flag, so only the latest probe counts.
 */
#include "crashguard/watcher_facts.h"

#include <exception>

#include "crashguard/program_file.h"
#include "kalvik/paths.h"
#include "platform/disk_queries.h"
#include "platform/errhandlingapi.h"
#include "platform/handleapi.h"
#include "platform/libloaderapi.h"
#include "platform/powerbase.h"
#include "platform/processthreadsapi.h"
#include "platform/psapi.h"
#include "platform/sysinfoapi.h"
#include "platform/winerror.h"
#include "platform/winnt.h"
#include "platform/winuser.h"
#include "product/product_info.h"
#include "root/systools.h"

namespace qel::crashguard::detail {
namespace p = qel::platform;
namespace {

constexpr p::DWORD kPageHeapFlag = 0x0200'0000;
// File times and the power times count in units of 100 ns, so 25,000,000 units become 2,500 ms.
constexpr std::uint64_t k100nsPerMs = 10'000;

std::uint64_t Ticks(const p::FILETIME& time) { return p::filetime_to_u64(time); }

// The image path of a process that can be opened with limited query access; empty otherwise.
std::wstring ImagePathOf(p::HANDLE process) {
  wchar_t buffer[p::MAX_PATH] = {};
  // The call returns the number of characters written, which is 0 on failure, so the string built
  // from it is then empty.
  const p::DWORD length = p::K32GetProcessImageFileNameW(process, buffer, p::MAX_PATH);
  return std::wstring(buffer, length);
}

class SystemWatcherFacts : public WatcherFacts {
 public:
  SystemWatcherFacts() : executable_(ExecutablePath()) {
    p::SYSTEM_INFO info{};
    p::GetSystemInfo(&info);
    // Kept at 1 or more because callers divide the processors' time by it.
    processors_ = info.dwNumberOfProcessors == 0 ? 1 : info.dwNumberOfProcessors;
    using Flags = p::ULONG (*)();
    // Looked up by name at run time; the pointer stays null if ntdll does not export the function,
    // and PageHeapOn tests for that.
    global_flags_ =
        reinterpret_cast<Flags>(p::GetProcAddress(p::GetModuleHandleW(L"ntdll.dll"), "RtlGetNtGlobalFlags"));
  }

  std::uint64_t TickCount() override { return p::GetTickCount64(); }
  std::uint64_t SystemTime() override {
    p::FILETIME now{};
    p::GetSystemTimeAsFileTime(&now);
    return Ticks(now);
  }
  std::uint32_t ProcessorCount() override { return processors_; }

  // Both queries must succeed before the output is assigned, so a failed read leaves the caller's
  // sample as it was.
  bool ReadCpuTimes(CpuTimes& times) override {
    p::FILETIME idle{}, kernel{}, user{}, creation{}, exit{}, process_kernel{}, process_user{};
    if (!p::GetSystemTimes(&idle, &kernel, &user)) return false;
    if (!p::GetProcessTimes(p::GetCurrentProcess(), &creation, &exit, &process_kernel, &process_user)) return false;
    times = CpuTimes{TickCount(), Ticks(idle), Ticks(kernel), Ticks(user), Ticks(process_kernel), Ticks(process_user)};
    return true;
  }

  bool ReadDiskTimes(DiskTimes& times) override {
    p::DISK_PERFORMANCE_TIMES counters{};
    // The path only serves to find the disk that holds the executable. An empty path counts as a
    // disk without counters.
    if (executable_.empty() || p::QueryDiskPerformanceOfPath(executable_.c_str(), &counters) != p::ERROR_SUCCESS)
      return false;
    times = DiskTimes{TickCount(), counters.ReadTime, counters.WriteTime, counters.QueryTime, counters.IdleTime};
    return true;
  }

  bool ReadMemory(MemoryUse& use) override {
    p::PROCESS_MEMORY_COUNTERS_EX counters{};
    // The size passed here tells Windows that the extended structure is meant, the one that has
    // PrivateUsage.
    if (!p::K32GetProcessMemoryInfo(p::GetCurrentProcess(), &counters, sizeof(counters))) return false;
    use = MemoryUse{counters.PrivateUsage, counters.WorkingSetSize};
    return true;
  }

  // Without the query the page heap counts as off.
  bool PageHeapOn() override { return global_flags_ != nullptr && (global_flags_() & kPageHeapFlag) != 0; }
  // Asks only whether the module is already in the process; the call neither loads it nor adds a
  // reference.
  bool VerifierLoaded() override { return p::GetModuleHandleW(L"verifier.dll") != nullptr; }
  std::uint32_t ThreadCount() override { return static_cast<std::uint32_t>(p::thread_ids_of_current_process().size()); }
  bool ReadHandleCount(std::uint32_t& count) override {
    p::DWORD handles = 0;
    if (!p::GetProcessHandleCount(p::GetCurrentProcess(), &handles)) return false;
    count = handles;
    return true;
  }
  std::uint32_t PriorityClass() override { return p::GetPriorityClass(p::GetCurrentProcess()); }

  // Separates a thread that cannot be opened, which the caller drops from its registry, from one
  // that opens but does not give its times, which is merely skipped. The scoped handle closes the
  // thread on each return path.
  ThreadRead ReadThread(std::uint32_t thread_id, ThreadTimes& times) override {
    systools::scoped_handle thread(p::OpenThread(p::THREAD_QUERY_LIMITED_INFORMATION, p::FALSE, thread_id));
    if (!thread) return ThreadRead::NotOpened;
    p::FILETIME creation{}, exit{}, kernel{}, user{};
    if (!p::GetThreadTimes(thread.get(), &creation, &exit, &kernel, &user)) return ThreadRead::Unreadable;
    p::ULONGLONG cycles = 0;
    times.creation = Ticks(creation);
    // Without a cycle count, kernel plus user time stands in. The unit differs, but the value
    // still grows as the thread runs, which is what a progress check needs.
    times.cycles = p::QueryThreadCycleTime(thread.get(), &cycles) ? cycles : Ticks(kernel) + Ticks(user);
    return ThreadRead::Read;
  }

  bool ReadPowerTimes(std::uint64_t& last_sleep_ms, std::uint64_t& last_wake_ms) override {
    p::ULONGLONG sleep = 0, wake = 0;
    // The result is an NTSTATUS, where negative values are errors. Both outputs are written only
    // after both queries succeed, so the caller never gets a half-filled pair.
    if (p::CallNtPowerInformation(p::LastSleepTime, nullptr, 0, &sleep, sizeof(sleep)) < 0) return false;
    if (p::CallNtPowerInformation(p::LastWakeTime, nullptr, 0, &wake, sizeof(wake)) < 0) return false;
    last_sleep_ms = sleep / k100nsPerMs;
    last_wake_ms = wake / k100nsPerMs;
    return true;
  }

  std::optional<WindowId> ActiveWindow(std::uint32_t thread_id) override {
    p::GUITHREADINFO info{};
    // GetGUIThreadInfo fails unless the structure's size is filled in first.
    info.cbSize = sizeof(info);
    if (!p::GetGUIThreadInfo(thread_id, &info)) return std::nullopt;
    return reinterpret_cast<WindowId>(info.hwndActive);
  }
  bool IsHungWindow(WindowId window) override { return p::IsHungAppWindow(reinterpret_cast<p::HWND>(window)); }
  bool SendProbe(WindowId window) override {
    // The window and the cleared flag are set before the message goes out, so an answer to an
    // earlier probe cannot pass for this one. The callback receives this object's address, so the
    // object must outlive an outstanding probe.
    probed_ = window;
    answered_ = false;
    return p::SendMessageCallbackW(reinterpret_cast<p::HWND>(window), 0, 0, 0, &ProbeReply,
                                   reinterpret_cast<p::ULONG_PTR>(this));
  }
  // The replies arrive through the callback; no message queue delivers any other way here.
  bool DrainProbeReplies(WindowId window) override { return answered_ && probed_ == window; }

  // Appends to the caller's list and leaves out processes that cannot be opened or whose image
  // path cannot be read. Only a failed enumeration makes it return false.
  bool ListProcesses(std::vector<ProcessCandidate>& processes, std::uint32_t& error) override {
    std::vector<p::DWORD> ids(512);
    p::DWORD returned = 0;
    for (;;) {
      const auto bytes = static_cast<p::DWORD>(ids.size() * sizeof(p::DWORD));
      if (!p::K32EnumProcesses(ids.data(), bytes, &returned)) {
        error = p::GetLastError();
        return false;
      }
      // K32EnumProcesses does not say when the buffer was too small, so a completely filled one is
      // taken as possibly cut off. With 512 ids, 2,048 returned bytes lead to another try with 522
      // entries.
      if (returned < bytes) break;
      ids.resize(returned / sizeof(p::DWORD) + 10);
    }
    ids.resize(returned / sizeof(p::DWORD));
    for (const p::DWORD id : ids) {
      systools::scoped_handle process(p::OpenProcess(p::PROCESS_QUERY_LIMITED_INFORMATION, p::FALSE, id));
      if (!process) continue;
      std::wstring image = ImagePathOf(process.get());
      if (image.empty()) continue;
      // A parent that cannot be determined stays 0 and the process is still listed, since it may
      // yet be matched by name.
      std::uint32_t parent = 0;
      try {
        parent = systools::get_parent_process_id(process.get());
      } catch (const std::exception&) {
      }
      processes.push_back(ProcessCandidate{id, parent, std::move(image)});
    }
    return true;
  }
  std::uint32_t CurrentProcessId() override { return p::GetCurrentProcessId(); }

  std::wstring ProgramFolder() override {
    try {
      return kalvik::GetProgramDirectory();
    } catch (const std::exception&) {
      // An empty folder matches no path in LiesUnder, so only children of this process can then be
      // selected as connected.
      return {};
    }
  }
  std::wstring BrandPrefix() override {
    try {
      return product::get_product_info().brand_prefix;
    } catch (const std::exception&) {
      return {};
    }
  }

 private:
  // Static because Windows takes a plain function pointer; the object comes back through the data
  // argument. A late reply from a window probed earlier fails the comparison and is ignored.
  static void ProbeReply(p::HWND window, p::UINT message, p::ULONG_PTR data, p::LRESULT) {
    auto* self = reinterpret_cast<SystemWatcherFacts*>(data);
    if (message == 0 && reinterpret_cast<WindowId>(window) == self->probed_) self->answered_ = true;
  }

  std::wstring executable_;
  std::uint32_t processors_ = 1;
  p::ULONG (*global_flags_)() = nullptr;
  WindowId probed_ = 0;
  bool answered_ = false;
};

}  // namespace

std::unique_ptr<WatcherFacts> MakeSystemWatcherFacts() { return std::make_unique<SystemWatcherFacts>(); }

}  // namespace qel::crashguard::detail
