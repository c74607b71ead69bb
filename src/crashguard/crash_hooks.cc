#include "crashguard/crash_hooks.h"

#include <mutex>

#include "crashguard/code_patch.h"
#include "crashguard/crash_guard_log.h"
#include "crashguard/crash_guard_types.h"
#include "crashguard/exception_interception.h"
#include "log/log_client.h"
#include "platform/libloaderapi.h"
#include "platform/memoryapi.h"
#include "platform/processthreadsapi.h"
#include "root/exceptions.h"
#include "storage/process_storage.h"

namespace qel::crashguard::detail {
namespace p = qel::platform;
namespace {

#define QEL_SITE QEL_LOG_SITE("crashguard", "5A1C07E3")

constexpr std::size_t kFilterSetterBytes = 8;
// x86-64 code: "xor rax, rax; ret", then four no-ops.
constexpr std::uint8_t kReturnNull[kFilterSetterBytes] = {0x48, 0x31, 0xC0, 0xC3, 0x90, 0x90, 0x90, 0x90};

// SetUnhandledExceptionFilter of the named module of this process; null when it cannot be
// found or on another processor (nothing is then overwritten).
std::uint8_t* FilterSetter(const wchar_t* module) {
#if defined(__x86_64__)
  return reinterpret_cast<std::uint8_t*>(p::GetProcAddress(p::GetModuleHandleW(module), "SetUnhandledExceptionFilter"));
#else
  return nullptr;
#endif
}

constexpr p::UINT kNoErrorBoxes = p::SEM_FAILCRITICALERRORS | p::SEM_NOGPFAULTERRORBOX | p::SEM_NOOPENFILEERRORBOX;

}  // namespace

bool CrashHooks::Install(std::uint32_t flags) {
  ctrl_routine_ = p::GetProcAddress(p::GetModuleHandleW(L"kernel32.dll"), "CtrlRoutine");
  // Faults and C++ exceptions reach the two hooks only through the bridge; without it they
  // still see software exceptions. Started before the watcher, whose start it then serves.
  if ((flags & (UnhandledFilter | VectoredHandler)) && !PrepareInterception())
    LogText(log::level::error, QEL_SITE, "Failed to start the crash worker; faults will not be dumped.");
  StartOrFindWatcher(flags);
  bool succeeded = true;
  if ((flags & UnhandledFilter) && !InstallGlobalHandler()) {
    LogText(log::level::error, QEL_SITE, "Failed to install global crashhandler.");
    succeeded = false;
  }
  if (flags & VectoredHandler) {
    vectored_handler_ = p::AddVectoredExceptionHandler(0, &CrashGuardVectoredHandler);
    if (vectored_handler_ == nullptr) {
      LogText(log::level::error, QEL_SITE, "Failed to install vectored handler.");
      succeeded = false;
    }
  }
  // Not restored at removal.
  if (flags & SuppressErrorDialogs) p::SetErrorMode(kNoErrorBoxes);
  return succeeded;
}

void CrashHooks::StartOrFindWatcher(std::uint32_t flags) {
  if (flags & (ResourceWatch | GuiHangWatch)) {
    if (own_watcher_.Controller().IsRunning()) throw exceptions::error(kAlreadyRunning, "Already running");
    process_storage::set<IProcessWatcher*>(kProcessWatcherStorageName, &own_watcher_);
    watcher_ = &own_watcher_;
    own_watcher_.Controller().Begin(flags, p::GetCurrentThreadId());
    return;
  }
  watcher_ = process_storage::get<IProcessWatcher*>(kProcessWatcherStorageName);
}

bool CrashHooks::InstallGlobalHandler() {
  if (filter_installed_) {
    LogText(log::level::error, QEL_SITE, "Call to InstallGlobalHandler while being already installed.");
    return false;
  }
  previous_filter_ = p::SetUnhandledExceptionFilter(&CrashGuardUnhandledFilter);
  filter_installed_ = true;
  // From now on SetUnhandledExceptionFilter returns null at once and sets nothing, so that no
  // later caller in the process replaces the crash guard's filter.
  filter_setter_saved_ = PatchCode(FilterSetter(L"Kernel32.dll"), kFilterSetterBytes, kReturnNull, sizeof kReturnNull,
                                   p::PAGE_EXECUTE_READWRITE, saved_filter_setter_.data());
  LogText(log::level::info, QEL_SITE, "CrashGuard global exception handler installed");
  return true;
}

void CrashHooks::RemoveGlobalHandler() {
  if (filter_setter_saved_)
    PatchCode(FilterSetter(L"KERNEL32.DLL"), kFilterSetterBytes, saved_filter_setter_.data(), kFilterSetterBytes,
              p::PAGE_EXECUTE_READWRITE, nullptr);
  filter_setter_saved_ = false;
  p::SetUnhandledExceptionFilter(previous_filter_);
  previous_filter_ = nullptr;
  filter_installed_ = false;
  LogText(log::level::info, QEL_SITE, "CrashGuard global exception handler uninstalled");
}

void CrashHooks::Remove() {
  if (vectored_handler_ != nullptr) {
    if (p::RemoveVectoredExceptionHandler(vectored_handler_) == 0)
      LogText(log::level::error, QEL_SITE, "Failed to uninstall vectored handler.");
    vectored_handler_ = nullptr;
  }
  if (filter_installed_) RemoveGlobalHandler();
  if (own_watcher_.Controller().IsRunning()) own_watcher_.Controller().Stop();
}

void CrashHooks::Forget() {
  // A module that goes takes its watcher with it: the storage must not point at it any more.
  std::lock_guard guard(process_storage::get_storage_block().lock);
  if (process_storage::get<IProcessWatcher*>(kProcessWatcherStorageName) == &own_watcher_)
    process_storage::set<IProcessWatcher*>(kProcessWatcherStorageName, nullptr);
}

}  // namespace qel::crashguard::detail
