// Modules. The layer's own "system modules" (ntdll, kernel32) are pseudo modules whose exports
// are functions of the layer, so code that looks a Windows function up by name still finds it.
// Other names are shared objects found with dlopen(RTLD_NOLOAD).
#pragma once

#include "platform/windef.h"

namespace qel::platform {

// nullptr: the main executable. A name may carry ".dll"; system module names are
// case-insensitive. 126 when the module is not loaded.
HMODULE GetModuleHandleW(LPCWSTR name);
// 127 when the module has no such export.
FARPROC GetProcAddress(HMODULE module, LPCSTR name);

}  // namespace qel::platform

namespace qel::platform {

// The file of a module: nullptr or the main executable's handle read /proc/self/exe; a
// handle of a loaded shared object gives the name the dynamic linker recorded; a pseudo module
// gives the file that holds the layer (dladdr). A name that does not fit is cut to size - 1
// characters with 122. 126 for anything else.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size);

}  // namespace qel::platform
