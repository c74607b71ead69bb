// The crash guard's dump engine, one per module: it holds the install state, the dump folder,
// the dumper path, the dump budget and the crash guard's settings, and writes the dumps.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "crashguard/crash_guard_types.h"
#include "crashguard/crash_hooks.h"
#include "crashguard/dump_file_name.h"
#include "crashguard/exception_thread_lock.h"
#include "crashguard/process_watcher.h"
#include "platform/dbghelp.h"
#include "platform/errhandlingapi.h"
#include "platform/windef.h"

namespace qel::crashguard {

class CrashGuardModule;

namespace detail {

inline constexpr std::int32_t kDefaultFullDumpFraction = 256;
// How long a dump operation waits for the external dumper before it gives up on it: well
// inside the time the exception bridge lets a faulting thread wait, so that the in-process
// fallback still runs for a fault whose dumper hangs.
inline constexpr platform::DWORD kDefaultDumperTimeLimitMs = platform::EXCEPTION_BRIDGE_ANSWER_LIMIT_MS / 2;

class CrashHandler {
 public:
  explicit CrashHandler(CrashGuardModule& owner);
  CrashHandler(const CrashHandler&) = delete;
  CrashHandler& operator=(const CrashHandler&) = delete;
  ~CrashHandler();

  // The install of the handler and its hooks (the module's Install decides whether to call
  // it and with which flags). Results as in install_result.
  InstallResult Install(const std::wstring& dump_folder, const std::wstring& dumper_folder, std::uint32_t flags,
                        std::uint32_t budget);
  bool IsInstalled() const { return installed_.load(); }
  // Clears the installed mark and removes the hooks; false when it was not installed.
  bool RemoveInstallation();

  // An existing file is the dumper itself; anything else is a folder holding "zeRudi.exe".
  void SetDumperFolder(const std::wstring& path);
  std::wstring DumperPath() const;
  void SetDumpFolder(const std::wstring& folder);
  std::wstring DumpFolder() const;
  std::int32_t Budget() const { return budget_.load(); }
  // Takes one dump from the budget; returns the budget before.
  std::int32_t TakeFromBudget() { return budget_.fetch_sub(1); }
  // Set by the unhandled filter: from then on every dump also fires "unhandled dump written".
  void MarkUnhandledSeen() { unhandled_seen_.store(true); }
  bool UnhandledSeen() const { return unhandled_seen_.load(); }

  // The exception entry of the two exception hooks: the budget (when
  // counted and not Unthrottled), the duplicate test, the external dumper, then in-process.
  DumpResult HandleException(platform::EXCEPTION_POINTERS* pointers, bool counted, const wchar_t* comment,
                             std::uint32_t flags, std::uint32_t process_id);

  // Reads FullDumpFraction and DumpFirstChance through the settings module when it is up (it is
  // never brought up for them); a failed read, or none, keeps the current value. Never throws.
  void ReadSettings();
  std::int32_t FullDumpFraction() const { return full_dump_fraction_.load(); }
  // Returns the previous fraction.
  std::int32_t ExchangeFullDumpFraction(std::int32_t fraction) { return full_dump_fraction_.exchange(fraction); }
  bool DumpFirstChance() const { return dump_first_chance_.load(); }
  bool IsAttached() const { return attached_.load(); }
  void SetAttached(bool attached) { attached_.store(attached); }

  CrashHooks& Hooks() { return hooks_; }
  ProcessWatcher& Watcher() { return watcher_; }

  // The dump writers. Each runs under the handler lock with the busy mark set (8 when another
  // operation holds it) and fires "dump written" (and "unhandled dump written" once an
  // unhandled exception was seen). A file name of null gives the generated name; a process id
  // other than this process's dumps that process.
  // In this process through the dump library: 9 without MiniDumpWriteDump, 5 when the file
  // cannot be created (or its path does not fit), 4 when the process cannot be opened, 6 when
  // three attempts failed.
  DumpResult WriteInProcess(platform::EXCEPTION_POINTERS* pointers, const wchar_t* file_name, const wchar_t* comment,
                            std::uint32_t flags, std::uint32_t process_id);
  // Through the external dumper: its exit code; 4 without a dumper path, 7 when it cannot be
  // started, does not end in time or a path does not fit.
  DumpResult WriteExternal(platform::EXCEPTION_POINTERS* pointers, const wchar_t* file_name, const wchar_t* comment,
                           std::uint32_t flags, const wchar_t* dumper_folder, std::uint32_t process_id);
  // A live kernel dump: 0 when one exists already (unless forced), 6 when the system refuses
  // (always, on Linux), 9 before Windows 8.1. Throws qel::exceptions::error when the file
  // cannot be created.
  DumpResult WriteKernel(const wchar_t* file_name, bool force);

  // Full memory for this request: FullMemory, or this process drawn by the full-dump fraction
  // (FullDumpFraction not 0 and dividing the seed, signed remainder).
  bool WantsFullMemory(std::uint32_t flags) const;
  bool IncludesHandleData() const;
  // The first 32 bits of a random UUID made when the handler was built.
  std::uint32_t Seed() const { return seed_; }

  // Test seams: the draw behind the full-dump fraction, the clock of the file names, the
  // dump library's function (null: no dump library) and the dumper's time limit.
  void SetSeed(std::uint32_t seed) { seed_ = seed; }
  void SetClock(std::function<platform::FILETIME()> clock) { clock_ = std::move(clock); }
  void SetDumpFunction(platform::MiniDumpWriteDumpFunction function) { write_dump_ = function; }
  void SetDumperTimeLimit(platform::DWORD milliseconds) { dumper_time_limit_ms_ = milliseconds; }

 private:
  class BusyMark;
  void LoadDumpLibrary();
  void ReadSettingsFromModule();
  std::optional<std::wstring> NewDumpPath(const wchar_t* file_name, DumpWriterKind kind, std::uint32_t flags) const;
  DumpResult DumpInProcess(platform::HANDLE file, platform::HANDLE process, platform::EXCEPTION_POINTERS* pointers,
                           const wchar_t* comment, std::uint32_t flags, std::uint32_t process_id);
  DumpResult RunDumper(const std::wstring& dumper, const std::vector<std::wstring>& arguments);

  bool AttachToDumpWatcher();
  std::uint32_t WithoutExcludedWatcher(std::uint32_t flags, const std::wstring& executable_name) const;
  InstallResult FinishInstall(std::uint32_t flags, bool attached);

  CrashGuardModule& owner_;
  ProcessWatcher watcher_;
  CrashHooks hooks_;
  std::atomic<bool> installed_{false};
  std::atomic<bool> attached_{false};
  std::atomic<bool> unhandled_seen_{false};
  std::atomic<std::int32_t> budget_{0};
  std::atomic<std::int32_t> full_dump_fraction_{kDefaultFullDumpFraction};
  std::atomic<bool> dump_first_chance_{false};
  std::atomic<bool> busy_{false};
  bool service_account_ = false;
  std::uint32_t seed_ = 0;
  std::function<platform::FILETIME()> clock_;
  platform::HMODULE dump_library_ = nullptr;
  platform::MiniDumpWriteDumpFunction write_dump_ = nullptr;
  platform::DWORD dumper_time_limit_ms_ = kDefaultDumperTimeLimitMs;
  // The handler lock: guards the two paths and serializes every dump operation.
  mutable ExceptionThreadLock lock_;
  std::wstring dump_folder_;
  std::wstring dumper_path_;
};

}  // namespace detail
}  // namespace qel::crashguard
