// Private to the platform layer: the one rename of native paths behind MoveFileExW and the
// renames by handle.
#pragma once

#include <string>

#include "platform/windef.h"

namespace qel::platform::detail {

// renameat2: replacing an existing target, or RENAME_NOREPLACE (an existing target is 183).
BOOL rename_native(const std::string& from, const std::string& to, bool replace);

// The name Linux keeps for an open descriptor (readlink of /proc/self/fd/N), so that a rename
// through a handle starts from where the file is now, whoever renamed it since it was opened.
// " (deleted)" is dropped from a file without links. Empty (with the last error) on failure.
std::string name_of_descriptor(int fd);

}  // namespace qel::platform::detail
