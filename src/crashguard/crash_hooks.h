// The process-wide hooks of an installed crash guard: the unhandled-exception filter (with
// SetUnhandledExceptionFilter made inert for everybody else), the vectored exception handler,
// the error mode and the process watcher.
#pragma once

#include <array>
#include <cstdint>

#include "crashguard/process_watcher.h"
#include "platform/errhandlingapi.h"
#include "platform/windef.h"

namespace qel::crashguard::detail {

class CrashHooks {
 public:
  explicit CrashHooks(ProcessWatcher& own_watcher) : own_watcher_(own_watcher) {}
  CrashHooks(const CrashHooks&) = delete;
  CrashHooks& operator=(const CrashHooks&) = delete;

  // False when the filter or the vectored handler could not be put in place (the other
  // steps still run). Throws qel::exceptions::error 4317 "Already running" when the flags
  // start the watcher and this module's watcher thread runs already.
  bool Install(std::uint32_t flags);
  // Always succeeds. The error mode is not restored.
  void Remove();
  // Withdraws this module's watcher from process storage when it is the one published there
  // (the module is going away).
  void Forget();

  // The process-wide watcher: this module's when it started it, else the one found in
  // process storage at install, else null.
  IProcessWatcher* Watcher() const { return watcher_; }
  bool FilterInstalled() const { return filter_installed_; }
  bool VectoredHandlerAdded() const { return vectored_handler_ != nullptr; }
  // The address of "CtrlRoutine" of kernel32, remembered for the unhandled filter; may be null.
  platform::FARPROC CtrlRoutine() const { return ctrl_routine_; }

 private:
  void StartOrFindWatcher(std::uint32_t flags);
  bool InstallGlobalHandler();
  void RemoveGlobalHandler();

  ProcessWatcher& own_watcher_;
  IProcessWatcher* watcher_ = nullptr;
  platform::FARPROC ctrl_routine_ = nullptr;
  platform::PVOID vectored_handler_ = nullptr;
  platform::LPTOP_LEVEL_EXCEPTION_FILTER previous_filter_ = nullptr;
  bool filter_installed_ = false;
  // The first bytes of SetUnhandledExceptionFilter as they were before the overwrite; empty
  // when nothing was overwritten.
  std::array<std::uint8_t, 8> saved_filter_setter_{};
  bool filter_setter_saved_ = false;
};

}  // namespace qel::crashguard::detail
