/*
 * Decides for each loaded module whether an install request places the process-wide hooks or only
 * prepares manual dumps, and passes the work on to one handler made on demand. What the modules
 * share is the process marker, which holds the installer's address: when it is present, a later
 * module's handler is set up with flags 0. install_count_ pairs installs with uninstalls, so that
 * Uninstall goes on to the removal only from 1 to 0. Installing and uninstalling expect one
 * thread, while the first request for the handler may come from several.
 */
#include "crashguard/crash_guard_module.h"

#include <algorithm>
#include <sstream>

#include "crashguard/crash_guard_log.h"
#include "crashguard/crash_handler.h"
#include "crashguard/dump_watcher_link.h"
#include "crashguard/process_marker.h"
#include "log/log_client.h"
#include "platform/libloaderapi.h"
#include "platform/ntldr.h"
#include "platform/processthreadsapi.h"
#include "platform/synchapi.h"
#include "root/modules.h"

namespace qel::crashguard {
namespace p = qel::platform;
using detail::LogText;
namespace {

#define QEL_SITE QEL_LOG_SITE("crashguard", "9E3D51F6")

std::string HexAddress(p::HMODULE module) {
  std::ostringstream text;
  text << std::hex << std::uppercase << reinterpret_cast<std::uintptr_t>(module);
  return text.str();
}

// L"note" gives "Cause: Manual dump - note"; null leaves out the separator as well.
std::wstring BuildManualComment(const wchar_t* comment) {
  if (comment == nullptr) return L"Cause: Manual dump";
  return std::wstring(L"Cause: Manual dump - ") + comment;
}

std::uint32_t ManualFlags(bool unthrottled) { return Manual | (unthrottled ? Unthrottled : NoDumpFlags); }

// The operations name this process by 0.
std::uint32_t TargetProcess(std::uint32_t process_id) {
  return process_id == 0 ? p::GetCurrentProcessId() : process_id;
}

// Arguments of the delayed crash, allocated by CrashAfter and deleted by the thread it starts. The
// module is held by a raw pointer, so it has to outlive the delay.
struct CrashAfterRequest {
  CrashGuardModule* module;
  std::int32_t delay_ms;
};

p::DWORD CrashAfterThread(p::LPVOID parameter) {
  // The request is copied and freed first, because CrashNow does not return and no later cleanup
  // would run.
  const CrashAfterRequest request = *static_cast<CrashAfterRequest*>(parameter);
  delete static_cast<CrashAfterRequest*>(parameter);
  log::Stream(log::level::warning, QEL_SITE) << "User-initiated crash in " << request.delay_ms << " ms";
  p::Sleep(static_cast<p::DWORD>(request.delay_ms));
  request.module->CrashNow();
  __builtin_unreachable();
}

}  // namespace

// Looks the module up by the address of this very function, so code in a DLL gets the DLL's handle
// and not the executable's.
p::HMODULE CurrentModule() {
  return root::get_module_handle_from_address(reinterpret_cast<const void*>(&CurrentModule));
}

bool IsExecutableModule(p::HMODULE module) { return module == p::GetModuleHandleW(nullptr); }

CrashGuardModule::CrashGuardModule() : CrashGuardModule(CurrentModule()) {}

CrashGuardModule::CrashGuardModule(p::HMODULE self) : self_(self) {}

CrashGuardModule::~CrashGuardModule() {
  // A module that only enabled manual dumping must not take the marker of the module that
  // installed the hooks with it: that would let the next module install a second set.
  if (install_count_ > 0) RemoveInstallation(detail::ReadProcessMarker().value == detail::ModuleAddressText(self_));
  // Reads handler_ directly, since Handler() would create a handler just to delete it.
  if (detail::CrashHandler* handler = handler_.load()) {
    handler->Hooks().Forget();
    delete handler;
  }
}

// Works without a lock: several threads may each build a handler, but only one exchange from null
// succeeds and the losers delete theirs. Building a handler must therefore have no effect that
// outlasts it.
detail::CrashHandler& CrashGuardModule::Handler() {
  detail::CrashHandler* current = handler_.load();
  if (current != nullptr) return *current;
  auto* created = new detail::CrashHandler(*this);
  // On failure compare_exchange_strong stores the pointer it found in current, which is why the
  // last return yields the winner's handler and not null.
  if (handler_.compare_exchange_strong(current, created)) return *created;
  delete created;  // another thread published first
  return *current;
}

InstallResult CrashGuardModule::Install(const std::wstring& dump_folder, std::uint32_t flags, std::uint32_t budget) {
  return Install(dump_folder, std::wstring(), flags, budget);
}

InstallResult CrashGuardModule::Install(const std::wstring& dump_folder, const std::wstring& dumper_folder,
                                        std::uint32_t flags, std::uint32_t budget) {
  if (p::RtlDllShutdownInProgress()) return install_result::CannotInstall;
  const detail::ProcessMarker marker = detail::ReadProcessMarker();
  if (marker.state == detail::ProcessMarker::Present) {
    // The count rises even when the handler then fails. The first request of this module still
    // sets up its own handler, with flags 0 so that no hooks are placed; std::max raises a success
    // to AlreadyInstalled but lets a larger code such as NoDumpDirectory through.
    if (install_count_++ < 1) {
      LogText(log::level::info, QEL_SITE,
              "Crash handler is already resident in this process. Enabling only manual dumping from this binary.");
      return std::max(install_result::AlreadyInstalled, Handler().Install(dump_folder, dumper_folder, 0, budget));
    }
    LogText(log::level::info, QEL_SITE,
            "Crash handler installed multiple times from this binary, ignoring additional install request");
    return install_result::AlreadyInstalled;
  }
  if (marker.state == detail::ProcessMarker::Unreadable)
    LogText(log::level::error, QEL_SITE,
            "Could not access environment variables, crash handler will be installed anyway.");
  const InstallResult result = Handler().Install(dump_folder, dumper_folder, flags, budget);
  // Any other result leaves before the count and the marker change, so a failed install does not
  // keep another module from installing.
  if (result != install_result::Installed && result != install_result::InternalDumpingOnly) return result;
  if (!IsExecutableModule(self_))
    LogText(log::level::warning, QEL_SITE,
            "Installing crashguard from DLL instead of executable. Crashes in global destruction cannot be handled.");
  ++install_count_;
  detail::SetProcessMarker(self_);
  log::Stream(log::level::info, QEL_SITE)
      << "Crash handler installed successfully process-wide from module " << HexAddress(self_) << "h";
  return result;
}

bool CrashGuardModule::Uninstall() {
  if (p::RtlDllShutdownInProgress()) return false;
  // The count never goes below 0: an uninstall without install must not leave a count that
  // makes the destructor remove what another module installed.
  const std::uint32_t before = install_count_;
  if (install_count_ > 0) --install_count_;
  // From 2 the count drops to 1 and the answer is true; from 0 it stays 0 and the answer is true
  // as well. Only the step from 1 to 0 goes on to the marker.
  if (before != 1) return true;
  const detail::ProcessMarker marker = detail::ReadProcessMarker();
  if (marker.state == detail::ProcessMarker::Absent) {
    LogText(log::level::error, QEL_SITE, "Calling Uninstall when crash handler is not installed.");
    return false;
  }
  // The owner cannot be compared in this state, so the error is logged and the removal goes ahead.
  if (marker.state == detail::ProcessMarker::Unreadable)
    log::ErrorStream(QEL_SITE) << "Uninstall failed to read from environment block. Error: " << marker.error;
  const std::wstring own = detail::ModuleAddressText(self_);
  if (marker.state == detail::ProcessMarker::Present && marker.value != own) {
    log::NoticeStream(QEL_SITE) << L"Uninstall from module " << own
                                << L" ignored since CrashHandler was installed by module " << marker.value;
    return true;
  }
  return RemoveInstallation(true);
}

// The count is cleared first and stays 0 even if the hooks do not come off. In that case the
// marker stays too, so that no other module installs a second set on top.
bool CrashGuardModule::RemoveInstallation(bool delete_marker) {
  detail::CrashHandler& handler = Handler();
  install_count_ = 0;
  if (!handler.RemoveInstallation()) {
    LogText(log::level::error, QEL_SITE, "CrashGuard uninstallation failed.");
    return false;
  }
  if (handler.IsAttached()) {
    detail::DetachResidentDumpWatcher(handler);
  }
  if (delete_marker) detail::DeleteProcessMarker();
  LogText(log::level::info, QEL_SITE, "CrashGuard uninstalled successfully");
  return true;
}

bool CrashGuardModule::IsInstalled() { return Handler().IsInstalled(); }

// The folder is stored in any case; the answer only tells whether the resident dump watcher took
// the update.
bool CrashGuardModule::SetDumpDirectory(const std::wstring& folder) {
  Handler().SetDumpFolder(folder);
  return detail::UpdateResidentDumpWatcher(Handler());
}

void CrashGuardModule::SetDumperFolder(const std::wstring& path) { Handler().SetDumperFolder(path); }

std::int32_t CrashGuardModule::SetFullDumpFraction(std::int32_t fraction) {
  const std::int32_t previous = Handler().ExchangeFullDumpFraction(fraction);
  detail::UpdateResidentDumpWatcher(Handler());  // its answer is not used
  return previous;
}

DumpResult CrashGuardModule::WriteDumpInProcess(p::EXCEPTION_POINTERS* pointers, const wchar_t* file_name,
                                                const wchar_t* comment, std::uint32_t process_id, bool unthrottled) {
  // The temporary comment string lives until the whole call has returned, so its c_str() stays
  // valid for the writer.
  return Handler().WriteInProcess(pointers, file_name, BuildManualComment(comment).c_str(), ManualFlags(unthrottled),
                                  TargetProcess(process_id));
}

DumpResult CrashGuardModule::WriteDump(p::EXCEPTION_POINTERS* pointers, const wchar_t* file_name,
                                       const wchar_t* comment, const wchar_t* dumper_folder, std::uint32_t process_id,
                                       bool unthrottled) {
  return Handler().WriteExternal(pointers, file_name, BuildManualComment(comment).c_str(), ManualFlags(unthrottled),
                                 dumper_folder, TargetProcess(process_id));
}

// The store to address zero must reach the processor, not a sanitizer's check.
__attribute__((no_sanitize("address", "undefined"))) void CrashGuardModule::CrashNow() {
  LogText(log::level::warning, QEL_SITE, "User-initiated crash commencing");
  // The access violation is the point: the crash guard's own interception must see it.
  // (through a volatile zero, so that the compiler cannot turn the store into a trap).
  volatile std::uintptr_t zero = 0;
  *reinterpret_cast<volatile int*>(zero) = 0;
  // Reached only if execution resumes after the store; it keeps the promise of [[noreturn]].
  __builtin_trap();
}

p::HANDLE CrashGuardModule::CrashAfter(std::int32_t delay_ms) {
  // A negative delay is taken as none.
  auto* request = new CrashAfterRequest{this, std::max(delay_ms, 0)};
  // Once the thread has started it owns the request; only a failed start leaves it to be deleted
  // here, and the caller then gets null.
  p::HANDLE thread = p::CreateThread(nullptr, 0, &CrashAfterThread, request, 0, nullptr);
  if (thread == nullptr) delete request;
  return thread;
}

DumpResult CrashGuardModule::WriteKernelDump(const wchar_t* file_name, bool force) {
  return Handler().WriteKernel(file_name, force);
}

// Prefers the watcher the hooks use, which may be one that another module published. The module's
// own watcher is asked only while its controller runs; with neither, the answer is 0.
std::uint32_t CrashGuardModule::WatchThread(bool enable, std::uint32_t thread_id) {
  detail::CrashHandler& handler = Handler();
  if (IProcessWatcher* watcher = handler.Hooks().Watcher()) return watcher->WatchThread(enable, thread_id);
  if (handler.Watcher().Controller().IsRunning()) return handler.Watcher().WatchThread(enable, thread_id);
  return 0;
}

std::uint32_t CrashGuardModule::WatchDependency(bool enable, std::uint32_t dependency_thread_id,
                                                std::uint32_t thread_id) {
  detail::CrashHandler& handler = Handler();
  if (IProcessWatcher* watcher = handler.Hooks().Watcher())
    return watcher->WatchDependency(enable, dependency_thread_id, thread_id);
  if (handler.Watcher().Controller().IsRunning())
    return handler.Watcher().WatchDependency(enable, dependency_thread_id, thread_id);
  return 0;
}

}  // namespace qel::crashguard
