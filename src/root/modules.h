// The module (main executable or shared object) that contains a piece of code or data.
#pragma once

#include <atomic>

#include "platform/windef.h"

namespace qel::root {

namespace detail {
// The module that links this library, once looked up (every task asks for it).
extern constinit std::atomic<platform::HMODULE> g_linking_module;
platform::HMODULE own_module_looked_up();
platform::HMODULE module_of_address(const void* address);
}  // namespace detail

// The module whose image holds `address`, without raising its reference count; null for an
// address inside the calling code (this library's copy, so the module that links it). Null when
// the lookup fails.
inline platform::HMODULE get_module_handle_from_address(const void* address) {
  if (address != nullptr) return detail::module_of_address(address);
  const platform::HMODULE own = detail::g_linking_module.load(std::memory_order_acquire);
  return own != nullptr ? own : detail::own_module_looked_up();
}

}  // namespace qel::root
