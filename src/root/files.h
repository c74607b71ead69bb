// The root library's file operations on top of the platform layer's file API. Failures of
// system calls are qel::exceptions::error with the Windows error code and a fixed English
// message ("{}" filled with the path); the few that answer true/false say so.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/windef.h"
#include "root/handles.h"

namespace qel::files {

// Owns a file handle: closed when the holder goes; INVALID_HANDLE_VALUE is never closed.
using handle_holder = handles::file_handle;

struct FileVersion {
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  std::uint16_t build = 0;
  std::uint16_t revision = 0;
  friend bool operator==(const FileVersion&, const FileVersion&) = default;
};

// Folders and temporary names.
// CreateDirectoryW, creating missing parents on 3; an existing folder is true; false with the
// last error otherwise (183 for an existing file).
bool create_directories(const std::wstring& path);
// The first of %TMP%, %TEMP%, %TMPDIR%, the Windows folder's "Temp" and the drive's "\Temp"
// that can be created and opened for adding files.
std::wstring get_temp_directory();
// "<folder>/<prefix><16 hex digits>.<extension>" naming nothing that exists; nothing created.
std::wstring make_unique_temp_name(const std::wstring& folder, const std::wstring& prefix,
                                   const std::wstring& extension);

// Opens an existing file without following a link in its place (FILE_FLAG_OPEN_REPARSE_POINT
// joins `flags`) and keeps it only when the open handle shows a plain file: not a link, FIFO,
// device or folder. Otherwise an invalid holder with the open's error, or 5. Every decision is
// made on the handle, so nothing swapped in after a check on the path is read or written.
handle_holder open_plain_file(const std::wstring& path, std::uint32_t access, std::uint32_t share, std::uint32_t flags);
// Whether the facts of an open handle are those of a plain file (as above).
bool is_plain_file(std::uint32_t attributes);

// File facts.
std::int64_t get_file_size(qel::platform::HANDLE file);
std::int64_t get_file_size(const std::wstring& path);
// 100-ns units since 1601.
std::uint64_t get_last_write_time(const std::wstring& path);
// Seconds since 1970.
std::uint64_t get_creation_time(const std::wstring& path);
// Whether an open other than `file` (a handle opened for reading only) holds the file open for
// writing, in this process or another, as far as the platform can see (platform/file_writers.h):
// `unknown` when it cannot tell (another account's file, for an ordinary account).
enum class writers { none, some, unknown };
writers writers_of(qel::platform::HANDLE file);
// The same for the plain file `path` names: `none` when nothing is there to be written (gone, a
// link or anything but a plain file), `unknown` for a plain file this process may not open.
writers writers_of(const std::wstring& path);
FileVersion get_file_version(const std::wstring& path);
bool is_sys_file(const std::wstring& path);

// Changing files.
bool delete_file(const std::wstring& path);
// Never replaces an existing target; false when the rename fails.
bool rename_by_handle(qel::platform::HANDLE file, const std::wstring& new_name);
void set_file_content(const std::wstring& path, const void* data, std::size_t size);
void set_file_content(qel::platform::HANDLE file, const std::vector<std::uint8_t>& content);
// Replaces the file's content atomically: the bytes go to a new file created exclusively in the
// same folder (so no link or planted file is written through) under a hidden name that no folder
// watcher follows, with the old file's permission bits (as root also its owner and group),
// every write checked, flushed to
// disk, closed, and the new file is renamed over the name (a link there is replaced, never
// followed). False, with the last error set, when the new file cannot be created; any later
// failure removes the new file, leaves the old one whole and throws qel::exceptions::error with
// the failing call's code. The folder must exist.
bool try_replace_file_content(const std::wstring& path, const void* data, std::size_t size);
// The same, throwing when the new file cannot be created either.
void replace_file_content(const std::wstring& path, const void* data, std::size_t size);

// Reparse points (symbolic links on Linux).
inline constexpr std::size_t reparse_buffer_size = 65558;
std::shared_ptr<std::uint8_t[]> get_reparse_data(qel::platform::HANDLE file);
std::wstring get_reparse_target(const std::wstring& path);

namespace detail {

// Returns once the steady clock has reached `deadline`, sleeping at most ten days at a time.
void wait_until(std::chrono::steady_clock::time_point deadline);

// The same over a given clock and sleep, for tests.
template <typename Now, typename Sleep>
void wait_until(std::chrono::steady_clock::time_point deadline, Now&& now, Sleep&& sleep) {
  constexpr auto longest_step = std::chrono::hours(24 * 10);
  for (auto current = now(); current < deadline; current = now())
    sleep(std::min<std::chrono::steady_clock::duration>(deadline - current, longest_step));
}

}  // namespace detail
}  // namespace qel::files

namespace qel::settings_accessor::detail {

// CreateFileW with sharing 7 and FILE_FLAG_SEQUENTIAL_SCAN (and `flags`, such as
// FILE_FLAG_OPEN_REPARSE_POINT), tried again on sharing violations after 1, 2, 4 ... 64, then
// 100 ms until the time-out; error "couldn't open file" with the code otherwise.
qel::files::handle_holder open_file(const std::wstring& path, std::uint32_t access, std::uint32_t disposition,
                                    std::int64_t timeout_ms, std::uint32_t flags = 0);

// The same over a given clock and wait, for tests. A time-out beyond what the clock can hold
// waits without end; a negative one is none.
using steady_now = std::function<std::chrono::steady_clock::time_point()>;
using steady_wait = std::function<void(std::chrono::steady_clock::duration)>;
qel::files::handle_holder open_file(const std::wstring& path, std::uint32_t access, std::uint32_t disposition,
                                    std::int64_t timeout_ms, const steady_now& now, const steady_wait& wait,
                                    std::uint32_t flags = 0);

// The whole content of an open file from its start, whatever its position; 223 from 4 GiB.
std::vector<std::uint8_t> get_file_content(qel::platform::HANDLE file);

}  // namespace qel::settings_accessor::detail
