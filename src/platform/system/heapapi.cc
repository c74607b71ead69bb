#include "platform/heapapi.h"

#include <cstdlib>

#include "platform/detail/faults.h"
#include "platform/detail/posix.h"

namespace qel::platform {
namespace {

// Any stable non-null value works: every module of the process compares against the same one.
const HANDLE kProcessHeap = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x50484541));

// Only HEAP_ZERO_MEMORY changes what the C allocator does; the no-serialise and
// generate-exceptions flags of Windows are not supported.
bool zeroing_from_heap_flags(DWORD flags, bool& zero) {
  switch (flags) {
    case 0:
      zero = false;
      return true;
    case HEAP_ZERO_MEMORY:
      zero = true;
      return true;
    default:
      return false;
  }
}

bool zeroing_from_local_flags(UINT flags, bool& zero) {
  switch (flags) {
    case LMEM_FIXED:
      zero = false;
      return true;
    case LMEM_ZEROINIT:
      zero = true;
      return true;
    default:
      return false;
  }
}

void* allocate(SIZE_T bytes, bool zero) {
  if (detail::injected_failure("HeapAlloc")) return nullptr;
  if (bytes == 0) bytes = 1;  // a zero-byte block is still a distinct, freeable pointer
  return zero ? std::calloc(1, bytes) : std::malloc(bytes);
}

}  // namespace

HANDLE GetProcessHeap() { return kProcessHeap; }

LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) {
  if (heap != kProcessHeap) return detail::fail_with(ERROR_INVALID_HANDLE), nullptr;
  bool zero = false;
  if (!zeroing_from_heap_flags(flags, zero)) return detail::fail_with(ERROR_INVALID_PARAMETER), nullptr;
  void* memory = allocate(bytes, zero);
  if (memory == nullptr) detail::fail_with(ERROR_NOT_ENOUGH_MEMORY);
  return memory;
}

BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID memory) {
  if (heap != kProcessHeap) return detail::fail_with(ERROR_INVALID_HANDLE);
  if (flags != 0) return detail::fail_with(ERROR_INVALID_PARAMETER);
  std::free(memory);
  return TRUE;
}

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
  bool zero = false;
  if (!zeroing_from_local_flags(flags, zero)) return detail::fail_with(ERROR_INVALID_PARAMETER), nullptr;
  if (auto error = detail::injected_failure("LocalAlloc")) return detail::fail_with(*error), nullptr;
  void* memory = allocate(bytes, zero);
  if (memory == nullptr) detail::fail_with(ERROR_NOT_ENOUGH_MEMORY);
  return memory;
}

HLOCAL LocalFree(HLOCAL memory) {
  std::free(memory);
  return nullptr;
}

}  // namespace qel::platform
