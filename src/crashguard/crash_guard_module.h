// The crash guard module: one per loaded module of the framework, installed once by the
// program's entry point with the dump folder. Installation puts the process-wide hooks in
// place and marks the process (environment variable "CrashHandlerInstalled-<pid>") so that a
// second module of the same process only enables manual dumping.
#pragma once

#include <atomic>
#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "crashguard/crash_guard_types.h"
#include "platform/errhandlingapi.h"
#include "platform/windef.h"

namespace qel::crashguard {

namespace detail {
class CrashHandler;
}

// Owns one connection to one of the module's two dump signals; destroying it disconnects.
class CrashGuardCallback {
 public:
  explicit CrashGuardCallback(boost::signals2::connection connection) : connection_(std::move(connection)) {}
  CrashGuardCallback(const CrashGuardCallback&) = delete;
  CrashGuardCallback& operator=(const CrashGuardCallback&) = delete;
  virtual ~CrashGuardCallback();

 private:
  boost::signals2::connection connection_;
};

// The operations in slot order.
class ICrashGuardModule {
 public:
  /* 0 */ virtual ~ICrashGuardModule() = default;
  /* 1 */ virtual InstallResult Install(const std::wstring& dump_folder, std::uint32_t flags, std::uint32_t budget) = 0;
  /* 2 */ virtual InstallResult Install(const std::wstring& dump_folder, const std::wstring& dumper_folder,
                                        std::uint32_t flags, std::uint32_t budget) = 0;
  /* 3 */ virtual bool Uninstall() = 0;
  /* 4 */ virtual bool IsInstalled() = 0;
  /* 5 */ virtual bool SetDumpDirectory(const std::wstring& folder) = 0;
  /* 6 */ virtual void SetDumperFolder(const std::wstring& path) = 0;
  /* 7 */ virtual std::int32_t SetFullDumpFraction(std::int32_t fraction) = 0;
  /* 8 */ virtual std::unique_ptr<CrashGuardCallback> RegisterDumpCallback(std::function<void()> callback) = 0;
  /* 9 */ virtual std::unique_ptr<CrashGuardCallback> RegisterUnhandledDumpCallback(std::function<void()> callback) = 0;
  /* 10 */ virtual DumpResult WriteDumpInProcess(platform::EXCEPTION_POINTERS* pointers, const wchar_t* file_name,
                                                 const wchar_t* comment, std::uint32_t process_id,
                                                 bool unthrottled) = 0;
  /* 11 */ virtual DumpResult WriteDump(platform::EXCEPTION_POINTERS* pointers, const wchar_t* file_name,
                                        const wchar_t* comment, const wchar_t* dumper_folder, std::uint32_t process_id,
                                        bool unthrottled) = 0;
  /* 12 */ [[noreturn]] virtual void CrashNow() = 0;
  /* 13 */ virtual platform::HANDLE CrashAfter(std::int32_t delay_ms) = 0;
  /* 14 */ virtual DumpResult WriteKernelDump(const wchar_t* file_name, bool force) = 0;
  /* 15 */ virtual std::uint32_t WatchThread(bool enable, std::uint32_t thread_id) = 0;
  /* 16 */ virtual std::uint32_t WatchDependency(bool enable, std::uint32_t dependency_thread_id,
                                                 std::uint32_t thread_id) = 0;
};

class CrashGuardModule : public ICrashGuardModule {
 public:
  // `self` stands for the module that holds this code (its handle is its identity, as the
  // load address is on Windows); tests give other values to play a second module.
  CrashGuardModule();
  explicit CrashGuardModule(platform::HMODULE self);
  CrashGuardModule(const CrashGuardModule&) = delete;
  CrashGuardModule& operator=(const CrashGuardModule&) = delete;
  ~CrashGuardModule() override;

  InstallResult Install(const std::wstring& dump_folder, std::uint32_t flags, std::uint32_t budget) override;
  InstallResult Install(const std::wstring& dump_folder, const std::wstring& dumper_folder, std::uint32_t flags,
                        std::uint32_t budget) override;
  bool Uninstall() override;
  bool IsInstalled() override;
  bool SetDumpDirectory(const std::wstring& folder) override;
  void SetDumperFolder(const std::wstring& path) override;
  std::int32_t SetFullDumpFraction(std::int32_t fraction) override;
  std::unique_ptr<CrashGuardCallback> RegisterDumpCallback(std::function<void()> callback) override;
  std::unique_ptr<CrashGuardCallback> RegisterUnhandledDumpCallback(std::function<void()> callback) override;
  DumpResult WriteDumpInProcess(platform::EXCEPTION_POINTERS* pointers, const wchar_t* file_name,
                                const wchar_t* comment, std::uint32_t process_id, bool unthrottled) override;
  DumpResult WriteDump(platform::EXCEPTION_POINTERS* pointers, const wchar_t* file_name, const wchar_t* comment,
                       const wchar_t* dumper_folder, std::uint32_t process_id, bool unthrottled) override;
  [[noreturn]] void CrashNow() override;
  platform::HANDLE CrashAfter(std::int32_t delay_ms) override;
  DumpResult WriteKernelDump(const wchar_t* file_name, bool force) override;
  std::uint32_t WatchThread(bool enable, std::uint32_t thread_id) override;
  std::uint32_t WatchDependency(bool enable, std::uint32_t dependency_thread_id, std::uint32_t thread_id) override;

  // The dump engine, created on first use (one instance even under concurrent first uses).
  detail::CrashHandler& Handler();
  platform::HMODULE Self() const { return self_; }
  std::uint32_t InstallCount() const { return install_count_; }
  // Fired by the dump writers.
  void FireDumpWritten(bool unhandled);

 private:
  bool RemoveInstallation(bool delete_marker);

  platform::HMODULE self_;
  std::uint32_t install_count_ = 0;  // a plain counter: Install and Uninstall run on one thread
  std::atomic<detail::CrashHandler*> handler_{nullptr};
  boost::signals2::signal<void()> dump_written_;
  boost::signals2::signal<void()> unhandled_dump_written_;
};

// The process-global holder of the crash guard module, filled by a static initializer; the
// exception entry points read it.
class GlobalModuleHolder {
 public:
  // A copy of the shared pointer (one more reference for the caller's call); empty once
  // released.
  static std::shared_ptr<CrashGuardModule> Get();
  // Replaces the held module and returns the one held before (tests; the at-exit release).
  static std::shared_ptr<CrashGuardModule> Exchange(std::shared_ptr<CrashGuardModule> module);
};

// The module that holds this code, and the main executable's.
platform::HMODULE CurrentModule();
bool IsExecutableModule(platform::HMODULE module);

}  // namespace qel::crashguard
