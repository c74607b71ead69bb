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

platform::HMODULE get_module_handle_from_address(const void* address) {
  // The module holding this code cannot change while the code runs, and every task asks for it:
  // look it up once, since the lookup takes the loader's lock.
  static const platform::HMODULE own_module =
      lookup_module(reinterpret_cast<const void*>(&get_module_handle_from_address));
  if (address == nullptr) return own_module;
  return lookup_module(address);
}

}  // namespace qel::root
