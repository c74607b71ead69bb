#include "root/modules.h"

#include "platform/libloaderapi.h"

namespace qel::root {
namespace {

platform::HMODULE lookup_module(const void* address) {
  platform::HMODULE module = nullptr;
  if (!platform::GetModuleHandleExW(
          platform::GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | platform::GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<platform::LPCWSTR>(address), &module))
    return nullptr;
  return module;
}

}  // namespace

namespace detail {

constinit std::atomic<platform::HMODULE> g_linking_module{nullptr};

platform::HMODULE own_module_looked_up() {
  // The module holding this code cannot change while the code runs: looked up once, since the
  // lookup takes the loader's lock.
  static const platform::HMODULE own_module = lookup_module(reinterpret_cast<const void*>(&own_module_looked_up));
  g_linking_module.store(own_module, std::memory_order_release);
  return own_module;
}

platform::HMODULE module_of_address(const void* address) { return lookup_module(address); }

}  // namespace detail

}  // namespace qel::root
