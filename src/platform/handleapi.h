// Handles of the layer's kernel objects.
#pragma once

#include "platform/windef.h"

namespace qel::platform {

// Releases the handle; the object goes when its last handle (or internal reference) goes.
// 6 for a handle that is not open. Pseudo handles close successfully and do nothing.
BOOL CloseHandle(HANDLE handle);

}  // namespace qel::platform
