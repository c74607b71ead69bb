// Whether a file is being written now: the layer's counterpart of an open that denies write
// sharing, for every writer the running account can see, also those that do not use the layer
// (Linux keeps no share modes for them). Layer-only.
#pragma once

#include "platform/windef.h"

namespace qel::platform {

// Sets *written to TRUE when an open other than `file` (a handle of a regular file opened
// without write access) holds the file open for writing, as the first of these that can tell
// sees it:
//  1. an open made through the layer with write or append access, in any process (its share
//     marks, see CreateFileW);
//  2. the kernel's count of writers, read by asking for a read lease of the file, which it
//     refuses while any process of any account has the file open for writing (the lease is
//     given back at once). This needs the file's owner or the CAP_LEASE capability (root);
//  3. else the descriptors of the processes whose /proc entries this process may read (those of
//     its own account; every process for root), one open for writing or read-write.
// When neither the lease nor the descriptors can tell (the lease refused, as it is to an account
// that does not own the file, or by a file system without leases, while some process's
// descriptors are out of this process's sight, e.g. every other account's for an ordinary
// account), it answers FALSE with 5 (ERROR_ACCESS_DENIED): *written is left alone, as no answer
// is known. FALSE with the last error for an invalid handle, 87 for a handle with write access or
// of anything but a regular file.
BOOL QueryFileWriters(HANDLE file, BOOL* written);

}  // namespace qel::platform
