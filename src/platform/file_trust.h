// Who could have written a file: the layer's stand-in for reading the owner and the access list
// of a file's security descriptor (owner SID, write access of other trustees).
#pragma once

#include "platform/windef.h"

namespace qel::platform {

// Sets *trusted to TRUE when the open file or folder is owned by root or by the user the
// program runs as, and neither its group nor others may write it (mode bits; access control
// lists are not read). FALSE with the last error for an invalid handle or a failed fstat(2).
BOOL QueryHandleTrust(HANDLE file, BOOL* trusted);

}  // namespace qel::platform
