// The hooks of the hashing code: allocation, page reservation and a guarded call. The older
// layer's runtime (root/legacy/legacy_runtime.h) installs them when it starts; until then every
// hook is null and the hashing code stays in software.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qel::root {

struct guarded_pair {
  std::uint32_t (*function)(void* argument);
  void* argument;
};

struct runtime_hooks {
  void* (*allocate)(std::size_t size);
  void (*release)(void* block);
  // VirtualAlloc: *base in and out; 87 for a missing slot or a size of 0; else 0 or the error.
  std::uint32_t (*reserve_commit)(void** base, std::size_t size, std::uint32_t type, std::uint32_t protection);
  // VirtualFree: 87 for a null address; the size is passed as 0 with MEM_RELEASE.
  std::uint32_t (*virtual_release)(void* base, std::size_t size, std::uint32_t type);
  // Runs the pair under a guard that catches everything: 160 for a missing pair or function,
  // 42003 when the function raised an exception, else its result.
  std::uint32_t (*guarded_call)(const guarded_pair* pair);
  std::uint32_t page_size;
};
const runtime_hooks& legacy_hooks();
// Replaces the hooks (the runtime's start-up).
void install_legacy_hooks(const runtime_hooks& hooks);

}  // namespace qel::root
