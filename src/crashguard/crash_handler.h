// The crash guard's dump engine, one per module: it holds the install state, the dump folder,
// the dumper path, the dump budget and the crash guard's settings, and writes the dumps.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "crashguard/crash_guard_types.h"
#include "crashguard/crash_hooks.h"
#include "crashguard/process_watcher.h"
#include "platform/errhandlingapi.h"

namespace qel::crashguard {

class CrashGuardModule;

namespace detail {

inline constexpr std::int32_t kDefaultFullDumpFraction = 256;

class CrashHandler {
 public:
  explicit CrashHandler(CrashGuardModule& owner);
  CrashHandler(const CrashHandler&) = delete;
  CrashHandler& operator=(const CrashHandler&) = delete;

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

  // The exception entry of the two exception hooks (defined with them): the budget (when
  // counted and not Unthrottled), the duplicate test, the external dumper, then in-process.
  DumpResult HandleException(platform::EXCEPTION_POINTERS* pointers, bool counted, const wchar_t* comment,
                             std::uint32_t flags, std::uint32_t process_id);

  // Reads FullDumpFraction and DumpFirstChance; a failed read keeps the current value.
  void ReadSettings();
  std::int32_t FullDumpFraction() const { return full_dump_fraction_.load(); }
  // Returns the previous fraction.
  std::int32_t ExchangeFullDumpFraction(std::int32_t fraction) { return full_dump_fraction_.exchange(fraction); }
  bool DumpFirstChance() const { return dump_first_chance_.load(); }
  bool IsAttached() const { return attached_.load(); }
  void SetAttached(bool attached) { attached_.store(attached); }

  CrashHooks& Hooks() { return hooks_; }
  ProcessWatcher& Watcher() { return watcher_; }

  // PROVISIONAL: the writers come with the dump writing proper. Until then none writes a
  // file: the in-process writer answers NotAvailable (no dump function), the external one
  // DumperNotStarted (no dumper is started), the kernel one NotAvailable; no signal fires.
  DumpResult WriteInProcess(platform::EXCEPTION_POINTERS* pointers, const wchar_t* file_name, const wchar_t* comment,
                            std::uint32_t flags, std::uint32_t process_id);
  DumpResult WriteExternal(platform::EXCEPTION_POINTERS* pointers, const wchar_t* file_name, const wchar_t* comment,
                           std::uint32_t flags, const wchar_t* dumper_folder, std::uint32_t process_id);
  DumpResult WriteKernel(const wchar_t* file_name, bool force);

 private:
  bool AttachToDumpWatcher();
  std::uint32_t WithoutExcludedWatcher(std::uint32_t flags, const std::wstring& executable_name) const;
  InstallResult FinishInstall(std::uint32_t flags, bool attached);

  [[maybe_unused]] CrashGuardModule& owner_;
  ProcessWatcher watcher_;
  CrashHooks hooks_;
  std::atomic<bool> installed_{false};
  std::atomic<bool> attached_{false};
  std::atomic<bool> unhandled_seen_{false};
  std::atomic<std::int32_t> budget_{0};
  std::atomic<std::int32_t> full_dump_fraction_{kDefaultFullDumpFraction};
  std::atomic<bool> dump_first_chance_{false};
  mutable std::recursive_mutex lock_;  // guards the two paths
  std::wstring dump_folder_;
  std::wstring dumper_path_;
};

}  // namespace detail
}  // namespace qel::crashguard
