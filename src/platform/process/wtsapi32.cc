// Terminal Services session queries over systemd-logind's session records.
#include "platform/wtsapi32.h"

#include <fstream>
#include <mutex>
#include <new>
#include <string>

#include "platform/detail/posix.h"
#include "platform/errhandlingapi.h"
#include "platform/process/sessions.h"
#include "platform/winerror.h"

namespace qel::platform {
namespace {

constexpr const char* kLogindSessions = "/run/systemd/sessions";

std::mutex g_folder_lock;
// Callers must hold g_folder_lock while they use the reference. The string is never deleted, so it
// stays usable during static destruction.
std::string& sessions_folder() {
  static auto* folder = new std::string(kLogindSessions);
  return *folder;
}

// Returns a copy, so the lock is not held while a record is read.
std::string current_sessions_folder() {
  std::lock_guard guard(g_folder_lock);
  return sessions_folder();
}

// The STATE= line of the session's record ("active", "online", "closing"); empty when the
// record cannot be read or names no state.
bool read_session_state(DWORD session_id, std::string& state) {
  // Each record is a file named after the session number, such as 3 in the sessions folder.
  std::ifstream record(current_sessions_folder() + "/" + std::to_string(session_id));
  if (!record) return false;
  for (std::string line; std::getline(record, line);) {
    if (!line.starts_with("STATE=")) continue;
    // Skips the six characters of the key: "STATE=active" gives "active".
    state = line.substr(6);
    return true;
  }
  return false;
}

}  // namespace

void detail::set_login_sessions_folder(const std::string& folder) {
  std::lock_guard guard(g_folder_lock);
  // An empty folder restores the default.
  sessions_folder() = folder.empty() ? std::string(kLogindSessions) : folder;
}

BOOL WTSQuerySessionInformationW(HANDLE server, DWORD session_id, WTS_INFO_CLASS info, wchar_t** buffer, DWORD* bytes) {
  if (server != WTS_CURRENT_SERVER_HANDLE || info != WTSConnectState || buffer == nullptr || bytes == nullptr)
    return detail::fail_with(ERROR_INVALID_PARAMETER);
  WTS_CONNECTSTATE_CLASS value = WTSDisconnected;
  // Session 0 is never looked up and counts as disconnected.
  if (session_id != 0) {
    std::string state;
    if (!read_session_state(session_id, state)) return detail::fail_with(ERROR_INVALID_PARAMETER);
    value = state == "active" ? WTSActive : WTSDisconnected;
  }
  // The result is an enum value, not text, despite the wchar_t pointer; the caller releases it
  // with WTSFreeMemory.
  auto* made = new (std::nothrow) WTS_CONNECTSTATE_CLASS(value);
  if (made == nullptr) return detail::fail_with(ERROR_NOT_ENOUGH_MEMORY);
  *buffer = reinterpret_cast<wchar_t*>(made);
  *bytes = sizeof *made;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// Deletes through the type the query allocated, so it must only be given that query's buffers;
// null does nothing.
void WTSFreeMemory(void* memory) { delete static_cast<WTS_CONNECTSTATE_CLASS*>(memory); }

}  // namespace qel::platform
