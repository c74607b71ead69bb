/*
 * Serves the Windows service-control calls from a database loaded when a manager is opened.
 * OpenSCManagerW stores that database behind a handle, EnumServicesStatusW pages through it, and
 * OpenServiceW copies one record out of it behind a handle of its own, which the two query calls
 * read. Each handle keeps the access it was opened with, and the calls that need a right check it
 * there. Variable-length results share one layout: structures at the start of the caller's buffer,
 * their texts packed down from its end.
 */
#include "platform/winsvc.h"

#include <cstring>
#include <string>

#include "platform/detail/faults.h"
#include "platform/detail/handles.h"
#include "platform/detail/nocase.h"
#include "platform/detail/posix.h"
#include "platform/process/service_database.h"
#include "platform/errhandlingapi.h"
#include "platform/unicode.h"

namespace qel::platform {
namespace {

// The database is a snapshot taken at open time, so a resume index means the same record on every
// call through one handle.
struct manager_object : detail::kernel_object {
  detail::service_database database;
  DWORD access = 0;
};

// Holds its own copy of the record, so it stays usable after the manager handle is closed.
struct service_object : detail::kernel_object {
  detail::service_record record;
  DWORD access = 0;
};

HANDLE as_handle(SC_HANDLE handle) { return reinterpret_cast<HANDLE>(handle); }
SC_HANDLE as_sc_handle(HANDLE handle) { return reinterpret_cast<SC_HANDLE>(handle); }

bool wanted_state(const detail::service_record& record, DWORD state) {
  const bool stopped = record.status.dwCurrentState == SERVICE_STOPPED;
  // For SERVICE_ACTIVE the left side is true, so only records that are not stopped pass; for
  // SERVICE_INACTIVE it is false, so only stopped ones do. Pending states therefore count as
  // active.
  return state == SERVICE_STATE_ALL || (state == SERVICE_ACTIVE) != stopped;
}

// The records a request selects; nothing with 87 (bad type or state) or 1065 (source missing).
std::optional<std::vector<const detail::service_record*>> select_records(const detail::service_database& database,
                                                                         DWORD type, DWORD state) {
  // The three valid states are the consecutive values 1 to 3, so a range check covers them; type
  // must have at least one known bit and no others.
  if (type == 0 || (type & ~(SERVICE_WIN32 | SERVICE_DRIVER)) != 0 || state < SERVICE_ACTIVE ||
      state > SERVICE_STATE_ALL)
    return detail::fail_with(ERROR_INVALID_PARAMETER), std::nullopt;
  std::vector<const detail::service_record*> selected;
  const std::pair<DWORD, const std::optional<std::vector<detail::service_record>>*> sources[] = {
      {SERVICE_WIN32, &database.services}, {SERVICE_DRIVER, &database.drivers}};
  // Services come before drivers. Resume indexes count positions in this combined order, so it has
  // to stay stable.
  for (const auto& [mask, source] : sources) {
    if ((type & mask) == 0) continue;
    // A source that could not be loaded matters only when the request asks for its kind.
    if (!source->has_value()) return detail::fail_with(ERROR_DATABASE_DOES_NOT_EXIST), std::nullopt;
    // The result points into the database, so the caller must keep the manager object alive while
    // using it.
    for (const auto& record : **source)
      if ((record.status.dwServiceType & type) != 0 && wanted_state(record, state)) selected.push_back(&record);
  }
  return selected;
}

// Size with the terminator: with a four-byte wchar_t, "alpha" takes 24 bytes.
DWORD text_bytes(const std::wstring& text) { return static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)); }

DWORD entry_bytes(const detail::service_record& record) {
  return static_cast<DWORD>(sizeof(ENUM_SERVICE_STATUSW)) + text_bytes(record.name) + text_bytes(record.display_name);
}

// Copies text below `*top` (strings fill the buffer from its end) and returns where it went.
LPWSTR place_text(const std::wstring& text, BYTE*& top) {
  // top is the caller's own pointer, so successive calls stack texts downwards without overlap.
  // Nothing checks for room here; callers compare sizes first.
  top -= text_bytes(text);
  auto* target = reinterpret_cast<LPWSTR>(top);
  text.copy(target, text.size());
  target[text.size()] = L'\0';
  return target;
}

const detail::service_record* find_service(const detail::service_database& database, std::wstring_view name) {
  // Services are searched first, so one hides a driver of the same name. A source that was not
  // loaded is skipped instead of failing the search.
  for (const auto* source : {&database.services, &database.drivers}) {
    if (!source->has_value()) continue;
    for (const auto& record : **source)
      if (detail::equal_no_case(record.name, name)) return &record;
  }
  return nullptr;
}

}  // namespace

SC_HANDLE OpenSCManagerW(LPCWSTR machine, LPCWSTR database, DWORD access) {
  if (machine != nullptr && *machine != L'\0') return detail::fail_with(ERROR_NOT_SUPPORTED), nullptr;
  if (database != nullptr && !detail::equal_no_case(database, SERVICES_ACTIVE_DATABASEW))
    return detail::fail_with(ERROR_DATABASE_DOES_NOT_EXIST), nullptr;
  // Any right beyond connect and enumerate is refused, since the handle offers nothing else.
  if ((access & ~(SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE)) != 0)
    return detail::fail_with(ERROR_INVALID_PARAMETER), nullptr;
  if (auto injected = detail::injected_failure("OpenSCManagerW")) return detail::fail_with(*injected), nullptr;
  auto loaded = detail::load_service_database();
  // No error is set here; the last error stays as load_service_database left it.
  if (!loaded) return nullptr;
  auto object = std::make_shared<manager_object>();
  object->database = std::move(*loaded);
  object->access = access;
  SetLastError(ERROR_SUCCESS);
  return as_sc_handle(detail::insert_handle(std::move(object)));
}

// Returns as many whole entries as fit from the resume index on. If some are left, it fails with
// ERROR_MORE_DATA, reports the bytes the rest need and moves the resume index to the first of
// them.
BOOL EnumServicesStatusW(SC_HANDLE manager, DWORD type, DWORD state, ENUM_SERVICE_STATUSW* services, DWORD buffer_size,
                         DWORD* bytes_needed, DWORD* services_returned, DWORD* resume_handle) {
  if (bytes_needed == nullptr || services_returned == nullptr) return detail::fail_with(ERROR_INVALID_PARAMETER);
  auto object = detail::lookup_as<manager_object>(as_handle(manager));
  if (!object) return FALSE;
  if ((object->access & SC_MANAGER_ENUMERATE_SERVICE) == 0) return detail::fail_with(ERROR_ACCESS_DENIED);
  const auto selected = select_records(object->database, type, state);
  if (!selected) return FALSE;
  const std::size_t first = resume_handle ? *resume_handle : 0;
  // A null buffer becomes a pure size query: nothing fits, so every entry is counted as missing.
  if (services == nullptr) buffer_size = 0;
  const auto injected = detail::injected_failure("EnumServicesStatusW");
  // An injected ERROR_MORE_DATA is not returned here; it goes through the loop, which then treats
  // every entry as not fitting, so the counts stay consistent.
  if (injected && *injected != ERROR_MORE_DATA) return detail::fail_with(*injected);
  // Entries fill the buffer from its start, their texts from its end.
  const DWORD capacity = buffer_size & ~DWORD{3};
  // The capacity was rounded down to a multiple of four, 50 to 48 for example, which keeps the
  // texts aligned for wchar_t.
  auto* top = reinterpret_cast<BYTE*>(services) + capacity;
  DWORD used = 0, returned = 0, missing = 0;
  for (std::size_t i = first; i < selected->size(); ++i) {
    const detail::service_record& record = *(*selected)[i];
    const DWORD bytes = entry_bytes(record);
    // After the first entry that does not fit, later ones are skipped even if smaller. The
    // returned entries are thus an unbroken run, and first + returned is the right place to
    // resume. The sum counts structure and texts together, so the two ends of the buffer never
    // meet.
    if (injected || missing != 0 || used + bytes > capacity) {
      missing += bytes;
      continue;
    }
    ENUM_SERVICE_STATUSW& entry = services[returned++];
    entry.lpServiceName = place_text(record.name, top);
    entry.lpDisplayName = place_text(record.display_name, top);
    entry.ServiceStatus = record.status;
    used += bytes;
  }
  *services_returned = returned;
  *bytes_needed = missing;
  // Starting at 0 with two of three entries returned gives 2; a finished enumeration resets the
  // index to 0.
  if (resume_handle) *resume_handle = missing != 0 ? static_cast<DWORD>(first + returned) : 0;
  if (missing != 0) return detail::fail_with(ERROR_MORE_DATA);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR name, DWORD access) {
  if (name == nullptr || access == 0 || (access & ~(SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS)) != 0)
    return detail::fail_with(ERROR_INVALID_PARAMETER), nullptr;
  auto object = detail::lookup_as<manager_object>(as_handle(manager));
  if (!object) return nullptr;
  // The service name is passed along so that a failure can be injected for one service alone.
  if (auto injected = detail::injected_failure("OpenServiceW", unicode::wide_to_utf8(name)))
    return detail::fail_with(*injected), nullptr;
  const detail::service_record* record = find_service(object->database, name);
  if (record == nullptr) return detail::fail_with(ERROR_SERVICE_DOES_NOT_EXIST), nullptr;
  auto service = std::make_shared<service_object>();
  // Copied because find_service returns a pointer into the manager's database.
  service->record = *record;
  service->access = access;
  SetLastError(ERROR_SUCCESS);
  return as_sc_handle(detail::insert_handle(std::move(service)));
}

BOOL QueryServiceConfigW(SC_HANDLE service, QUERY_SERVICE_CONFIGW* config, DWORD buffer_size, DWORD* bytes_needed) {
  if (bytes_needed == nullptr) return detail::fail_with(ERROR_INVALID_PARAMETER);
  auto object = detail::lookup_as<service_object>(as_handle(service));
  if (!object) return FALSE;
  if ((object->access & SERVICE_QUERY_CONFIG) == 0) return detail::fail_with(ERROR_ACCESS_DENIED);
  const detail::service_record& record = object->record;
  // A record can be listed although its configuration could not be obtained; it fails here, before
  // any size is reported.
  if (!record.config_readable) return detail::fail_with(ERROR_FILE_NOT_FOUND);
  // The empty text stands for the load order group and, with one extra character, for the doubly
  // terminated dependency list: 4 + 8 = 12 bytes with a four-byte wchar_t. This sum must match the
  // place_text calls below.
  const std::wstring empty;
  *bytes_needed = static_cast<DWORD>(sizeof(QUERY_SERVICE_CONFIGW)) + text_bytes(record.binary_path) +
                  2 * text_bytes(empty) + sizeof(wchar_t) + text_bytes(record.account) +
                  text_bytes(record.display_name);
  if (config == nullptr || buffer_size < *bytes_needed) return detail::fail_with(ERROR_INSUFFICIENT_BUFFER);
  // Texts are placed from the rounded-down end. The needed size is itself a multiple of four with
  // a four-byte wchar_t, so rounding cannot cut into it.
  auto* top = reinterpret_cast<BYTE*>(config) + (buffer_size & ~DWORD{3});
  config->dwServiceType = record.status.dwServiceType;
  config->dwStartType = record.start_type;
  config->dwErrorControl = SERVICE_ERROR_NORMAL;
  config->dwTagId = 0;
  config->lpBinaryPathName = place_text(record.binary_path, top);
  config->lpLoadOrderGroup = place_text(empty, top);
  config->lpDependencies = place_text(std::wstring(1, L'\0'), top);  // an empty double-terminated list
  config->lpServiceStartName = place_text(record.account, top);
  config->lpDisplayName = place_text(record.display_name, top);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE level, LPBYTE buffer, DWORD buffer_size,
                          DWORD* bytes_needed) {
  if (bytes_needed == nullptr) return detail::fail_with(ERROR_INVALID_PARAMETER);
  // The level is checked before the handle, so a bad level wins over a bad handle.
  if (level != SC_STATUS_PROCESS_INFO) return detail::fail_with(ERROR_INVALID_LEVEL);
  auto object = detail::lookup_as<service_object>(as_handle(service));
  if (!object) return FALSE;
  if ((object->access & SERVICE_QUERY_STATUS) == 0) return detail::fail_with(ERROR_ACCESS_DENIED);
  *bytes_needed = sizeof(SERVICE_STATUS_PROCESS);
  if (buffer == nullptr || buffer_size < sizeof(SERVICE_STATUS_PROCESS))
    return detail::fail_with(ERROR_INSUFFICIENT_BUFFER);
  const SERVICE_STATUS& status = object->record.status;
  // Initialised by position, so the order must follow the structure's fields; the last one, the
  // service flags, is 0.
  const SERVICE_STATUS_PROCESS result{status.dwServiceType,
                                      status.dwCurrentState,
                                      status.dwControlsAccepted,
                                      status.dwWin32ExitCode,
                                      status.dwServiceSpecificExitCode,
                                      status.dwCheckPoint,
                                      status.dwWaitHint,
                                      object->record.process_id,
                                      0};
  // Copied bytewise because a byte buffer need not be aligned for the structure.
  std::memcpy(buffer, &result, sizeof(result));
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
  auto object = detail::lookup_handle(as_handle(handle));
  // The casts give null for a null object and for other kinds, so an event handle is refused here
  // and stays open.
  const bool is_service_handle =
      std::dynamic_pointer_cast<manager_object>(object) || std::dynamic_pointer_cast<service_object>(object);
  if (!is_service_handle || !detail::remove_handle(as_handle(handle))) return detail::fail_with(ERROR_INVALID_HANDLE);
  return TRUE;
}

}  // namespace qel::platform
