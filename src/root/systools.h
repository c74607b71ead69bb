// Small wrappers around process, token, privilege and service-manager calls, a parser for
// command lines of slash and double-dash switches, and the loader-lock functions. Each wrapper
// turns a failed system call into qel::exceptions::error with the system's code and a fixed
// English message.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ntldr.h"
#include "platform/psapi.h"
#include "platform/windef.h"
#include "platform/winnt.h"
#include "platform/winsvc.h"
#include "root/handles.h"

namespace qel::systools {

// Owns a process or token handle and closes it (CloseHandle); a null handle is never closed.
using scoped_handle = handles::kernel_handle;
// Owns a service-manager or service handle (CloseServiceHandle).
using scoped_service_handle = handles::service_handle;

// One running process. Items from creation_time on are zero when the process could not be
// opened; image_path is then empty, priority_class 0.
struct ProcessEntry {
  std::uint32_t process_id = 0;
  std::uint32_t parent_process_id = 0;
  std::wstring exe_name;
  std::wstring image_path;
  std::uint32_t thread_count = 0;
  std::int32_t base_priority = 0;
  std::uint32_t priority_class = 0;
  std::wstring user;  // "\\domain\name", empty when unknown
  qel::platform::FILETIME creation_time{};
  std::uint64_t kernel_time = 0;
  std::uint64_t user_time = 0;
  qel::platform::PROCESS_MEMORY_COUNTERS memory_counters{};
};

// Processes.
std::uint32_t get_parent_process_id(qel::platform::HANDLE process);
scoped_handle open_process(std::uint32_t process_id);
scoped_handle open_process_token(std::uint32_t process_id);
// The token user's account name and domain, name first.
std::pair<std::wstring, std::wstring> get_token_user_and_domain(qel::platform::HANDLE token);
// "\\domain\name", or empty when any step fails with an error.
std::wstring get_process_user(std::uint32_t process_id);
// All processes, or those whose executable name equals `filter` case-insensitively.
std::vector<ProcessEntry> get_process_list(std::wstring_view filter);
// Never throws; false on every failure.
bool is_current_process_protected();

// Tokens and accounts.
bool is_admin_token(qel::platform::HANDLE token);
bool RunningUnderAdminAccount();
// The bytes of a SID: an opaque key of the account it names (one key per account whatever
// gives the SID); empty for a SID that is not well formed.
std::string sid_account_key(const qel::platform::SID& sid);
// The key of the token user's SID; empty when it cannot be read. Never throws.
std::string token_account_key(qel::platform::HANDLE token) noexcept;
// LocalSystem, LocalService or NetworkService.
bool is_service_sid(qel::platform::PSID sid);
bool RunningUnderServiceAccount();

// Loader lock.
namespace detail {
// The process-wide slots of the loader's entry points, filled once at start-up.
struct loader_functions {
  qel::platform::NTSTATUS (*lock_loader_lock)(qel::platform::ULONG, qel::platform::ULONG*,
                                              qel::platform::ULONG_PTR*) = nullptr;
  qel::platform::NTSTATUS (*unlock_loader_lock)(qel::platform::ULONG, qel::platform::ULONG_PTR) = nullptr;
  qel::platform::BOOLEAN (*is_critical_section_locked_by_thread)(qel::platform::CRITICAL_SECTION*) = nullptr;
  qel::platform::PEB* (*get_current_peb)() = nullptr;
  qel::platform::BOOLEAN (*dll_shutdown_in_progress)() = nullptr;
};
const loader_functions& loader_api();
// Looks the five entry points up in "ntdll.dll" in the order above and stores them; throws
// error "GetProcAddress ({})" for a missing one. True when the first four were found. Runs
// during static initialisation.
bool init_loader_api();
// The result of the start-up look-up, for the crash guard.
bool loader_api_available();
}  // namespace detail

class LoaderLock {
 public:
  LoaderLock() = default;
  LoaderLock(const LoaderLock&) = delete;
  LoaderLock& operator=(const LoaderLock&) = delete;
  // LdrLockLoaderLock with flags 0; the cookie is kept in the object.
  void lock();
  // Unlocks when a cookie is held; errors are dropped.
  ~LoaderLock();
  qel::platform::ULONG_PTR cookie() const { return cookie_; }

 private:
  qel::platform::ULONG_PTR cookie_ = 0;
};

// Privileges.
class ThreadToken {
 public:
  // Opens the thread's token (TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY), impersonating the
  // process's own token first when the thread has none.
  ThreadToken();
  ThreadToken(const ThreadToken&) = delete;
  ThreadToken& operator=(const ThreadToken&) = delete;
  // Closes the token and ends a self-impersonation; never throws.
  ~ThreadToken();
  qel::platform::HANDLE handle() const { return token_.get(); }
  bool impersonating() const { return impersonating_; }

 private:
  scoped_handle token_;
  bool impersonating_ = false;
};

// Changes privileges of the calling thread's token until the scope ends, then restores each
// to the state seen the first time the scope changed it. Create and destroy on one thread.
class PrivilegeScope {
 public:
  PrivilegeScope() = default;
  PrivilegeScope(const PrivilegeScope&) = delete;
  PrivilegeScope& operator=(const PrivilegeScope&) = delete;
  ~PrivilegeScope();
  void set(const std::wstring& privilege, bool enable);

 private:
  ThreadToken token_;
  std::map<std::wstring, bool> previous_;
};

// Command lines of a program token, "/name[=|:value]" and "--name[=|:value]" switches and
// positional arguments.
class CommandLine {
 public:
  // Replaces the whole content; never throws for any input (null: an empty command line).
  void parse(const wchar_t* command_line);

  const std::optional<std::wstring>& program() const { return program_; }
  // In order of first appearance, names unique without regard to case.
  const std::vector<std::pair<std::wstring, std::wstring>>& switches() const { return switches_; }
  const std::vector<std::wstring>& positional() const { return positional_; }
  bool has_switch(std::wstring_view name) const;
  // The value of a switch (case-insensitive name), nothing when absent.
  std::optional<std::wstring> switch_value(std::wstring_view name) const;

 private:
  void store_switch(std::wstring name, std::wstring value);

  std::optional<std::wstring> program_;
  std::vector<std::pair<std::wstring, std::wstring>> switches_;
  std::vector<std::wstring> positional_;
};

// Services and drivers.
class ServiceManager {
 public:
  struct ServiceEntry {
    std::wstring service_name;
    std::wstring display_name;
    qel::platform::SERVICE_STATUS status{};
    bool config_valid = false;
    std::uint32_t start_type = 0;
    std::wstring binary_path;
    qel::platform::SERVICE_STATUS_PROCESS process_status{};
    bool process_status_valid = false;
  };
  using EntryCallback =
      std::function<void(qel::platform::SC_HANDLE manager, const qel::platform::ENUM_SERVICE_STATUSW& entry)>;

  // Calls back for every service of the type mask (48 services, 11 drivers) in enumeration
  // order; throws error on failure.
  static void EnumerateServices(std::uint32_t type, const EntryCallback& callback);
  // Never throws an error: a failed enumeration ends the list with one entry whose service name
  // is "<message>: <code>".
  static std::vector<ServiceEntry> EnumerateServicesDetailed(std::uint32_t type);
};

}  // namespace qel::systools

namespace qel::root {

// Whether the process is shutting down, through the loader's RtlDllShutdownInProgress looked up
// once at start-up; false when that look-up found nothing. While it answers true, the tables
// that skip their locks at shutdown (settings stores, thread statistics) use no lock, because
// other threads may have died holding it.
bool dll_shutdown_in_progress();

// Microseconds to a wait time-out in milliseconds: below 1 gives 0, else truncated to whole
// milliseconds and limited to 0xFFFFFFFF (no time limit).
constexpr std::uint32_t to_timeout_ms(std::int64_t microseconds) {
  if (microseconds < 1) return 0;
  const std::int64_t ms = microseconds / 1000;
  return ms > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<std::uint32_t>(ms);
}

}  // namespace qel::root
