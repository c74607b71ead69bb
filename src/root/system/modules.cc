#include "root/modules.h"

#include "platform/libloaderapi.h"

namespace qel::root {

platform::HMODULE get_module_handle_from_address(const void* address) {
  if (address == nullptr) address = reinterpret_cast<const void*>(&get_module_handle_from_address);
  platform::HMODULE module = nullptr;
  if (!platform::GetModuleHandleExW(
          platform::GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | platform::GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<platform::LPCWSTR>(address), &module))
    return nullptr;
  return module;
}

}  // namespace qel::root
