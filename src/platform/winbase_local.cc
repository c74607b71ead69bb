// Local memory of winbase.h.
#include <cstdlib>

#include "platform/detail/faults.h"
#include "platform/detail/posix.h"
#include "platform/errhandlingapi.h"
#include "platform/winbase.h"

namespace qel::platform {

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
  // LMEM_ZEROINIT is masked out first, so zeroed fixed blocks pass and any other extra bit gives
  // 87, even when a failure is injected.
  if ((flags & ~LMEM_ZEROINIT) != LMEM_FIXED) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (auto error = detail::injected_failure("LocalAlloc")) {
    SetLastError(*error);
    return nullptr;
  }
  // malloc(0) may return null, which callers would take for exhausted memory.
  const SIZE_T size = bytes == 0 ? 1 : bytes;
  void* memory = (flags & LMEM_ZEROINIT) ? std::calloc(1, size) : std::malloc(size);
  if (memory == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return memory;
}

HLOCAL LocalFree(HLOCAL memory) {
  // free ignores null.
  std::free(memory);
  return nullptr;
}

}  // namespace qel::platform
