// Terminal Services session queries over the audit login sessions of /proc.
#include "platform/wtsapi32.h"

#include <dirent.h>

#include <cstdlib>
#include <new>
#include <string>

#include "platform/detail/posix.h"
#include "platform/errhandlingapi.h"
#include "platform/processthreadsapi.h"
#include "platform/winerror.h"

namespace qel::platform {
namespace {

// Whether a process of /proc runs in the login session.
bool session_has_process(DWORD session_id) {
  DIR* listing = ::opendir("/proc");
  if (listing == nullptr) return false;
  bool found = false;
  for (dirent* item = ::readdir(listing); item != nullptr && !found; item = ::readdir(listing)) {
    char* end = nullptr;
    const unsigned long pid = std::strtoul(item->d_name, &end, 10);
    if (end == item->d_name || *end != '\0' || pid > 0xFFFFFFFFul) continue;
    DWORD session = 0;
    found = ProcessIdToSessionId(static_cast<DWORD>(pid), &session) && session == session_id;
  }
  ::closedir(listing);
  return found;
}

}  // namespace

BOOL WTSQuerySessionInformationW(HANDLE server, DWORD session_id, WTS_INFO_CLASS info, wchar_t** buffer, DWORD* bytes) {
  if (server != WTS_CURRENT_SERVER_HANDLE || info != WTSConnectState || buffer == nullptr || bytes == nullptr)
    return detail::fail_with(ERROR_INVALID_PARAMETER);
  if (session_id != 0 && !session_has_process(session_id)) return detail::fail_with(ERROR_INVALID_PARAMETER);
  auto* state = new (std::nothrow) WTS_CONNECTSTATE_CLASS(session_id == 0 ? WTSDisconnected : WTSActive);
  if (state == nullptr) return detail::fail_with(ERROR_NOT_ENOUGH_MEMORY);
  *buffer = reinterpret_cast<wchar_t*>(state);
  *bytes = sizeof *state;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

void WTSFreeMemory(void* memory) { delete static_cast<WTS_CONNECTSTATE_CLASS*>(memory); }

}  // namespace qel::platform
