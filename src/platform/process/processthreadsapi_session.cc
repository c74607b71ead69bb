// Sessions of processes: the kernel's audit login session stands for the Terminal Services
// session.
#include <string>

#include "platform/detail/posix.h"
#include "platform/errhandlingapi.h"
#include "platform/process/procfs.h"
#include "platform/processthreadsapi.h"
#include "platform/winerror.h"

namespace qel::platform {

BOOL ProcessIdToSessionId(DWORD pid, DWORD* session_id) {
  if (session_id == nullptr) return detail::fail_with(ERROR_INVALID_PARAMETER);
  const auto text = detail::read_proc_file(pid, "sessionid");
  if (!text || text->empty() || text->find_first_not_of("0123456789\n") != std::string::npos || text->size() > 12)
    return detail::fail_with(ERROR_INVALID_PARAMETER);
  const unsigned long long value = std::stoull(*text);
  // 4294967295 ("unset") is a process outside any login session: the services' session 0.
  *session_id = value >= 0xFFFFFFFFull ? 0 : static_cast<DWORD>(value);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace qel::platform
