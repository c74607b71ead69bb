/*
 * Overwrites code in place under a temporary page protection, then puts the old protection back
 * and flushes the instruction cache.
 */
#include "crashguard/code_patch.h"

#include "platform/memoryapi.h"
#include "platform/processthreadsapi.h"

namespace qel::crashguard::detail {
namespace p = qel::platform;

__attribute__((no_sanitize("thread"))) bool PatchCode(std::uint8_t* code, std::size_t span, const std::uint8_t* bytes,
                                                      std::size_t count, p::DWORD protection, std::uint8_t* saved) {
  p::DWORD previous = 0;
  if (code == nullptr || !p::VirtualProtect(code, span, protection, &previous)) return false;
  // Runs before the write, so `saved` gets the original bytes; it needs room for `span` of them,
  // even when `count` is smaller.
  for (std::size_t i = 0; saved != nullptr && i < span; ++i) saved[i] = code[i];
  for (std::size_t i = 0; i < count; ++i) code[i] = bytes[i];
  p::VirtualProtect(code, span, previous, &previous);
  p::FlushInstructionCache(p::GetCurrentProcess(), code, span);
  return true;
}

}  // namespace qel::crashguard::detail
