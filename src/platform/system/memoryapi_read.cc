#include <sys/uio.h>
#include <unistd.h>

#include "platform/detail/posix.h"
#include "platform/memoryapi.h"
#include "platform/processthreadsapi.h"

namespace qel::platform {

BOOL ReadProcessMemory(HANDLE process, LPCVOID address, LPVOID buffer, SIZE_T size, SIZE_T* read) {
  if (read != nullptr) *read = 0;
  if (process != GetCurrentProcess()) return detail::fail_with(ERROR_INVALID_HANDLE);
  if (size == 0) return TRUE;
  // The kernel copies page by page and stops at the first unreadable one, instead of faulting.
  const iovec local{buffer, size};
  const iovec remote{const_cast<LPVOID>(address), size};
  const ssize_t copied = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
  if (copied < 0) return detail::fail_with(ERROR_PARTIAL_COPY);
  if (read != nullptr) *read = static_cast<SIZE_T>(copied);
  if (static_cast<SIZE_T>(copied) < size) return detail::fail_with(ERROR_PARTIAL_COPY);
  return TRUE;
}

}  // namespace qel::platform
