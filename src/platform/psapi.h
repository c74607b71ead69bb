// Process status: the file behind a mapped address.
#pragma once

#include "platform/windef.h"

namespace qel::platform {

// The file mapped at `address` in the current process (/proc/self/maps) in the kernel's
// device form: the device name of its volume (see FindFirstVolumeW), '\', then the path below
// the mount point with Linux's '/' separators, so that the volume route of the conversion
// gives back the native path. Another process is 5; an address without a file 487. Returns
// the characters stored; a name that does not fit is cut (with 122).
DWORD K32GetMappedFileNameW(HANDLE process, LPVOID address, LPWSTR file_name, DWORD size);

}  // namespace qel::platform
