// Modules. The layer's own "system modules" (ntdll, kernel32) are pseudo modules whose exports
// are functions of the layer, so code that looks a Windows function up by name still finds it.
// Other names are loaded shared objects: a name without a folder is compared with the file names
// of the loaded objects (no library folder is searched), a path is found with dlopen(RTLD_NOLOAD).
#pragma once

#include "platform/windef.h"

namespace qel::platform {

// nullptr: the main executable. A name may carry ".dll"; system module names are
// case-insensitive. 126 when the module is not loaded.
HMODULE GetModuleHandleW(LPCWSTR name);
// 127 when the module has no such export.
FARPROC GetProcAddress(HMODULE module, LPCSTR name);
// A system module's name, alone or in the system folder (GetSystemDirectoryW; '\' or '/'
// between folder and name), gives its pseudo module; anything else is dlopen'ed (126 when
// that fails).
HMODULE LoadLibraryW(LPCWSTR file_name);

}  // namespace qel::platform

namespace qel::platform {

// The file of a module: nullptr or the main executable's handle read /proc/self/exe; a
// handle of a loaded shared object gives the name the dynamic linker recorded; a pseudo module
// gives the file that holds the layer (dladdr). A name that does not fit is cut to size - 1
// characters with 122. 126 for anything else.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size);

}  // namespace qel::platform

// ---- Module lookup by address, module file names, releasing a module reference ----
namespace qel::platform {

inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_PIN = 0x00000001;
inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT = 0x00000002;
inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS = 0x00000004;

// With FROM_ADDRESS, `name` is an address: the module whose mapping contains it (from the
// loader's address ranges), or the module whose handle it is (a handle is not inside its module
// on Linux, unlike Windows).
// Without UNCHANGED_REFCOUNT the module's reference count is raised (dlopen RTLD_NOLOAD; release
// with FreeLibrary); PIN makes it stay until the process ends (RTLD_NODELETE). The main
// executable is never unloaded, so its count is not kept. 126 when no module matches; 87 for
// unknown flags or PIN together with UNCHANGED_REFCOUNT. Pseudo system modules are not found.
BOOL GetModuleHandleExW(DWORD flags, LPCWSTR name, HMODULE* module);
// The module's file path in UTF-8 (the main executable from /proc/self/exe). When it does not
// fit, the first size-1 bytes and a NUL, result `size` and last error 122, as on Windows.
// A null module is the main executable; 126 for an unknown handle.
DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size);
// Drops a reference taken by GetModuleHandleExW (dlclose). The main executable and handles
// that are no loaded object (the pseudo system modules) succeed and do nothing; null is 6.
BOOL FreeLibrary(HMODULE module);

}  // namespace qel::platform
