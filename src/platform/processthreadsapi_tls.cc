// Thread-local storage slots of processthreadsapi.h.
#include <array>
#include <bitset>
#include <mutex>

#include "platform/detail/faults.h"
#include "platform/detail/posix.h"
#include "platform/errhandlingapi.h"
#include "platform/processthreadsapi.h"

namespace qel::platform {
namespace {

// Valid indexes run from 0 to 1087. The bitmap and each thread's value array share this size, so
// one range check covers both.
constexpr DWORD kSlots = 1088;

std::mutex g_slots_lock;
std::bitset<kSlots> g_allocated;  // guarded by g_slots_lock

// Each thread has its own zero-filled array, so values need no lock, and a slot the thread never
// set reads as null.
thread_local std::array<LPVOID, kSlots> t_values{};

// The range test must come first: std::bitset::test throws for a position past its end.
bool allocated(DWORD index) {
  if (index >= kSlots) return false;
  std::lock_guard guard(g_slots_lock);
  return g_allocated.test(index);
}

}  // namespace

DWORD TlsAlloc() {
  if (auto error = detail::injected_failure("TlsAlloc")) {
    SetLastError(*error);
    return TLS_OUT_OF_INDEXES;
  }
  std::lock_guard guard(g_slots_lock);
  // Takes the lowest free index: with 0 and 2 in use, the next call returns 1.
  for (DWORD index = 0; index < kSlots; ++index) {
    if (g_allocated.test(index)) continue;
    g_allocated.set(index);
    return index;
  }
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return TLS_OUT_OF_INDEXES;
}

BOOL TlsFree(DWORD index) {
  std::lock_guard guard(g_slots_lock);
  if (index >= kSlots || !g_allocated.test(index)) return detail::fail_with(ERROR_INVALID_PARAMETER);
  g_allocated.reset(index);
  return TRUE;
}

LPVOID TlsGetValue(DWORD index) {
  if (!allocated(index)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Null is a legal stored value, so only the cleared last error tells it from a failed call.
  SetLastError(ERROR_SUCCESS);
  return t_values[index];
}

BOOL TlsSetValue(DWORD index, LPVOID value) {
  if (!allocated(index)) return detail::fail_with(ERROR_INVALID_PARAMETER);
  if (auto error = detail::injected_failure("TlsSetValue")) return detail::fail_with(*error);
  t_values[index] = value;
  return TRUE;
}

}  // namespace qel::platform
