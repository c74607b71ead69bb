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
