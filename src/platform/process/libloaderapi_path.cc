// GetModuleFileNameW of libloaderapi.h.
#include "platform/libloaderapi.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <string>

#include "platform/detail/posix.h"
#include "platform/errhandlingapi.h"
#include "platform/unicode.h"

namespace qel::platform {
namespace {

bool executable_path(std::string& path) {
  char buffer[4096];
  const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return false;
  path.assign(buffer, static_cast<std::size_t>(length));
  return true;
}

// glibc's dlopen handles are the link_map entries of the loaded objects.
const link_map* loaded_object(HMODULE module) {
  for (const link_map* map = _r_debug.r_map; map != nullptr; map = map->l_next)
    if (reinterpret_cast<const void*>(map) == static_cast<const void*>(module)) return map;
  return nullptr;
}

bool module_path(HMODULE module, std::string& path) {
  void* main = ::dlopen(nullptr, RTLD_LAZY | RTLD_NOLOAD);
  if (main != nullptr) ::dlclose(main);
  if (module == nullptr || module == static_cast<HMODULE>(main)) return executable_path(path);
  if (const link_map* map = loaded_object(module)) {
    if (map->l_name == nullptr || *map->l_name == '\0') return executable_path(path);
    path = map->l_name;
    return true;
  }
  // A pseudo module is an address inside the object that holds the layer.
  Dl_info info{};
  if (::dladdr(static_cast<const void*>(module), &info) == 0 || info.dli_fname == nullptr) return false;
  // The main program is named as it was started (argv[0]); shared objects by absolute path.
  if (info.dli_fname[0] != '/') return executable_path(path);
  path = info.dli_fname;
  return true;
}

}  // namespace

DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size) {
  std::string path;
  if (!module_path(module, path)) return detail::fail_with(ERROR_MOD_NOT_FOUND), 0;
  const std::wstring wide = unicode::path_to_wide(path);
  if (buffer == nullptr || size == 0) return detail::fail_with(ERROR_INSUFFICIENT_BUFFER), 0;
  if (wide.size() >= size) {
    wide.copy(buffer, size - 1);
    buffer[size - 1] = L'\0';
    return detail::fail_with(ERROR_INSUFFICIENT_BUFFER), size;
  }
  wide.copy(buffer, wide.size());
  buffer[wide.size()] = L'\0';
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(wide.size());
}

}  // namespace qel::platform
