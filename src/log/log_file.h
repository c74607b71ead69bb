// Opening, creating and rotating the log file. A new file is prepared under a temporary name
// with its byte-order mark and renamed into place, so no reader sees a log without its mark; a
// file at its size limit is renamed aside through its open handle, first to a unique name and
// then to its old name (name + ".old"), so another process holding it open never blocks this.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/windef.h"
#include "root/files.h"

namespace qel::log::detail {

// The open log file, shared by the writers that took a reference; closed with the last one.
using shared_file = std::shared_ptr<qel::files::handle_holder>;

// Opens `path` for appending (DELETE, FILE_READ_DATA and FILE_APPEND_DATA; sharing everything),
// creating it with its mark when missing (and its folders). A file with another hard link, or
// a symbolic link in its place, is refused with 1609. A file without the mark is rotated away
// and the path opened once more (second_attempt: then "BOM not present in '{}'" instead).
// Throws qel::exceptions::error.
shared_file open_log_file(const std::wstring& path, bool second_attempt);

// Renames the file of `file` (whose log path is `log_path`) to its old name, replacing an old
// file that nobody holds; falls back to deleting the current content. Never throws for a failed
// rename or deletion, only when the file's name cannot be read. Files whose name does not end
// in ".log" (case-sensitive) are left alone.
void rotate_log_file(qel::platform::HANDLE file, const std::wstring& log_path);

// The native file calls, looked up in ntdll by name once per process. Throws
// qel::exceptions::error "GetModuleHandleW ({})" or "GetProcAddress ({})" with the last error.
qel::platform::FARPROC get_ntdll_function(const char* name);
// The last component of the file's current name; throws "Unable to retrieve a file name!".
std::wstring nt_file_name_by_handle(qel::platform::HANDLE file);
// Renames the file, replacing an existing target; a name without folder stays in the file's
// folder. The last error is set from the status (0 on success).
bool nt_rename_by_handle(qel::platform::HANDLE file, const std::wstring& new_name);
// The file disappears when its last handle closes. Last error as above.
bool nt_delete_by_handle(qel::platform::HANDLE file);

// The names used on disk: "<path>.tmp.<guid>", "<name>.to_rotate.<16 hex>",
// "<name>.to_delete.<16 hex>".
std::wstring temporary_name(const std::wstring& path, std::uint64_t r1, std::uint64_t r2);
std::wstring marked_name(const std::wstring& name, const wchar_t* mark, std::uint64_t random);

}  // namespace qel::log::detail
