// Module lookup by address, module file names and releasing module references (declared in
// libloaderapi.h). A module handle is the dynamic loader's link map, which is also what
// dlopen returns, so handles from GetModuleHandleW and from these functions compare equal.
#include "platform/libloaderapi.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "platform/detail/posix.h"
#include "platform/errhandlingapi.h"
#include "platform/process/loaded_objects.h"
#include "platform/unicode.h"

namespace qel::platform {

// The loader's own index of the objects' address ranges, the one the unwinder uses: no lock and
// no search of the object's symbols (dladdr searched every exported symbol for the nearest one,
// which no caller wants). The range is the span the loader mapped the object in, which is what
// dladdr counts too for an object mapped in one span: every shared object and a
// position-independent executable.
link_map* detail::object_containing(const void* address) {
  dl_find_object found{};
  if (::_dl_find_object(const_cast<void*>(address), &found) != 0) return nullptr;
  return found.dlfo_link_map;
}

namespace {

constexpr DWORD kLongestPath = 32768;

link_map* main_map() {
  static link_map* const map = static_cast<link_map*>(::dlopen(nullptr, RTLD_LAZY));
  return map;
}

bool is_main(const link_map* map) { return map == main_map(); }

// The map whose handle is `address`, walking the loader's list of loaded objects.
link_map* map_of_handle(const void* address) {
  for (link_map* map = main_map(); map != nullptr; map = map->l_next)
    if (map == address) return map;
  return nullptr;
}

link_map* map_containing(const void* address) {
  if (link_map* map = map_of_handle(address)) return map;
  return detail::object_containing(address);
}

bool valid_flags(DWORD flags) {
  const DWORD known = GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT |
                      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS;
  if ((flags & ~known) != 0) return false;
  return (flags & GET_MODULE_HANDLE_EX_FLAG_PIN) == 0 || (flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) == 0;
}

// dlopen of an already loaded object by its own name raises its count and returns the same map.
bool add_reference(link_map* map, DWORD flags) {
  if (is_main(map) || (flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) != 0) return true;
  const int mode = RTLD_LAZY | RTLD_NOLOAD | ((flags & GET_MODULE_HANDLE_EX_FLAG_PIN) ? RTLD_NODELETE : 0);
  return ::dlopen(map->l_name, mode) == map;
}

}  // namespace

BOOL GetModuleHandleExW(DWORD flags, LPCWSTR name, HMODULE* module) {
  if (module == nullptr || !valid_flags(flags)) return detail::fail_with(ERROR_INVALID_PARAMETER);
  *module = nullptr;
  link_map* map = nullptr;
  if ((flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) != 0) {
    map = map_containing(name);
  } else {
    map = map_of_handle(GetModuleHandleW(name));
  }
  if (map == nullptr || !add_reference(map, flags)) return detail::fail_with(ERROR_MOD_NOT_FOUND);
  *module = reinterpret_cast<HMODULE>(map);
  return TRUE;
}

// The narrow form of GetModuleFileNameW, with the same contract.
DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size) {
  if (buffer == nullptr && size != 0) return detail::fail_with(ERROR_INVALID_PARAMETER), 0;
  // Not filled first: only what the call writes is read (zeroing 128 KiB faulted in fresh pages).
  const auto wide = std::make_unique_for_overwrite<wchar_t[]>(kLongestPath);
  const DWORD length = GetModuleFileNameW(module, wide.get(), kLongestPath);
  if (length == 0 || length >= kLongestPath) return 0;  // its last error tells why
  const std::string path = unicode::wide_to_path(std::wstring(wide.get(), length));
  if (path.size() < size) {
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(path.size());
  }
  if (size > 0) {
    std::memcpy(buffer, path.data(), size - 1);
    buffer[size - 1] = '\0';
  }
  detail::fail_with(ERROR_INSUFFICIENT_BUFFER);
  return size;
}

BOOL FreeLibrary(HMODULE module) {
  link_map* map = map_of_handle(module);
  if (map == nullptr) return module != nullptr ? TRUE : detail::fail_with(ERROR_INVALID_HANDLE);
  if (is_main(map)) return TRUE;
  return ::dlclose(map) == 0 ? TRUE : detail::fail_with(ERROR_INVALID_HANDLE);
}

}  // namespace qel::platform
