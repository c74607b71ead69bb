// The service control manager. Linux has no SCM: the "ServicesActive" database is read when it
// is opened, services from systemd (`systemctl list-units --type=service --all` and the unit
// properties of `systemctl show`), kernel drivers from /proc/modules (binaries from
// modules.dep). QEL_SERVICES_FILE names a provider file that replaces both (see README.md).
// Queries only: nothing is started, stopped or changed.
#pragma once

#include "platform/windef.h"

namespace qel::platform {

using SC_HANDLE = struct sc_handle_tag*;

inline constexpr LPCWSTR SERVICES_ACTIVE_DATABASEW = L"ServicesActive";

inline constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
inline constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
inline constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
inline constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;

inline constexpr DWORD SERVICE_KERNEL_DRIVER = 0x01;
inline constexpr DWORD SERVICE_FILE_SYSTEM_DRIVER = 0x02;
inline constexpr DWORD SERVICE_RECOGNIZER_DRIVER = 0x08;
inline constexpr DWORD SERVICE_DRIVER = 0x0B;
inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x20;
inline constexpr DWORD SERVICE_WIN32 = 0x30;

inline constexpr DWORD SERVICE_ACTIVE = 1;
inline constexpr DWORD SERVICE_INACTIVE = 2;
inline constexpr DWORD SERVICE_STATE_ALL = 3;

inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_START_PENDING = 2;
inline constexpr DWORD SERVICE_STOP_PENDING = 3;
inline constexpr DWORD SERVICE_RUNNING = 4;

inline constexpr DWORD SERVICE_ACCEPT_STOP = 0x01;
inline constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x04;

inline constexpr DWORD SERVICE_AUTO_START = 2;
inline constexpr DWORD SERVICE_DEMAND_START = 3;
inline constexpr DWORD SERVICE_DISABLED = 4;
inline constexpr DWORD SERVICE_ERROR_NORMAL = 1;

enum SC_STATUS_TYPE : int { SC_STATUS_PROCESS_INFO = 0 };

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};

struct SERVICE_STATUS_PROCESS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
  DWORD dwProcessId;
  DWORD dwServiceFlags;
};

struct ENUM_SERVICE_STATUSW {
  LPWSTR lpServiceName;
  LPWSTR lpDisplayName;
  SERVICE_STATUS ServiceStatus;
};
static_assert(sizeof(ENUM_SERVICE_STATUSW) == 48);

struct QUERY_SERVICE_CONFIGW {
  DWORD dwServiceType;
  DWORD dwStartType;
  DWORD dwErrorControl;
  LPWSTR lpBinaryPathName;
  LPWSTR lpLoadOrderGroup;
  DWORD dwTagId;
  LPWSTR lpDependencies;
  LPWSTR lpServiceStartName;
  LPWSTR lpDisplayName;
};

// Local machine (50 for another), database null or "ServicesActive" (1065 otherwise). Reads
// the database now: an unreadable provider file fails with its error (2 when missing).
SC_HANDLE OpenSCManagerW(LPCWSTR machine, LPCWSTR database, DWORD access);
// Type mask of SERVICE_WIN32 and SERVICE_DRIVER bits, state 1..3 (87 otherwise); needs
// SC_MANAGER_ENUMERATE_SERVICE. Entries in the order of their source: units as systemctl lists
// them (active: running, activating: start pending, deactivating: stop pending, inactive and
// failed: stopped; failed sets exit code 1066 with the main process's status), then modules
// as /proc/modules lists them (Live: running). 1065 when a requested source is unavailable (no
// systemd, no /proc/modules). Paging as on Windows: 234 with the bytes still needed and a resume
// handle that continues.
BOOL EnumServicesStatusW(SC_HANDLE manager, DWORD type, DWORD state, ENUM_SERVICE_STATUSW* services, DWORD buffer_size,
                         DWORD* bytes_needed, DWORD* services_returned, DWORD* resume_handle);
// A unit's name without ".service", or a module's name; case-insensitive; 1060 when unknown.
SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR name, DWORD access);
// Start type from the unit-file state (enabled: auto, masked: disabled, others: demand; modules:
// demand), binary path from ExecStart (modules: the .ko file), account from User= (none:
// "LocalSystem"). 2 for a unit that is not loaded (no unit file); 122 with the size needed.
BOOL QueryServiceConfigW(SC_HANDLE service, QUERY_SERVICE_CONFIGW* config, DWORD buffer_size, DWORD* bytes_needed);
// SC_STATUS_PROCESS_INFO only (124 otherwise); the process id is systemd's MainPID.
BOOL QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE level, LPBYTE buffer, DWORD buffer_size,
                          DWORD* bytes_needed);
BOOL CloseServiceHandle(SC_HANDLE handle);

}  // namespace qel::platform
