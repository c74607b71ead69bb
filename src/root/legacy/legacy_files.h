// The older layer's file I/O: an open-file record, explicit-offset reads and writes, opening by
// flag word, deletion on close and the product's filter proxy. Functions return a Windows error
// code (0 for success) and never throw.
//
// The native calls (explicit-offset reads and writes, "\??\" opens) and the product's drivers
// are absent on Linux (see native_calls and OpenDevice), so every operation takes its
// documented Win32 fallback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/fileapi.h"
#include "platform/windef.h"

namespace qel::root {

struct FileRecord {
  platform::HANDLE handle;  // INVALID_HANDLE_VALUE when none
  std::uint8_t kind = 2;
  std::uint8_t spare = 0;
  bool borrowed = false;     // taken from a borrowed handle name: never closed by the layer
  std::uint8_t options = 0;  // record_option
};

namespace record_option {
inline constexpr std::uint8_t filter_proxy = 0x1;  // opened through the filter proxy device
inline constexpr std::uint8_t created = 0x4;       // the open created the file
}  // namespace record_option

// The open flag word.
namespace open_flag {
inline constexpr std::uint32_t read = 0x1;
inline constexpr std::uint32_t write = 0x2;
inline constexpr std::uint32_t write_attributes_or_less = 0x4;  // retried without it on 5
inline constexpr std::uint32_t create = 0x8;
inline constexpr std::uint32_t share_read = 0x10;
inline constexpr std::uint32_t share_write = 0x20;
inline constexpr std::uint32_t share_delete = 0x40;
inline constexpr std::uint32_t append_data = 0x80;
inline constexpr std::uint32_t execute = 0x100;
inline constexpr std::uint32_t delete_access = 0x200;
inline constexpr std::uint32_t read_attributes = 0x400;
inline constexpr std::uint32_t write_attributes = 0x800;
inline constexpr std::uint32_t native = 0x4000;
inline constexpr std::uint32_t native_too = 0x8000;
inline constexpr std::uint32_t overlapped = 0x10000;
inline constexpr std::uint32_t keep_position = 0x20000;
inline constexpr std::uint32_t reparse_point = 0x40000;
inline constexpr std::uint32_t driver_on_sharing_violation = 0x80000;
inline constexpr std::uint32_t unsupported = 0x600000;
inline constexpr std::uint32_t hint_field = 0x7000000;
inline constexpr std::uint32_t temporary = 0x4000000;
inline constexpr std::uint32_t random_access = 0x5000000;
inline constexpr std::uint32_t sequential_scan = 0x6000000;
inline constexpr std::uint32_t write_through = 0x7000000;
inline constexpr std::uint32_t directory = 0x8000000;
inline constexpr std::uint32_t backup = 0x10000000;
inline constexpr std::uint32_t open_always = 0x20000000;
inline constexpr std::uint32_t append = 0x40000000;
inline constexpr std::uint32_t delete_on_close = 0x80000000;
}  // namespace open_flag

// The arguments of CreateFileW for an open flag word.
struct win32_open {
  platform::DWORD access;
  platform::DWORD fallback_access;  // without FILE_WRITE_ATTRIBUTES; 0 when there is no retry
  platform::DWORD share;
  platform::DWORD disposition;
  platform::DWORD flags_and_attributes;
};
// 0; 120 for flags the Win32 open does not support; 87 for an unknown hint.
std::uint32_t win32_open_of(std::uint32_t flags, win32_open* out);

// A new record in *record: a borrowed handle name ("*FILE:" and a hexadecimal handle value),
// else the Win32 open. 87 for a missing path, slot or flags; 8 when memory runs out.
std::uint32_t OpenFile(const wchar_t* path, std::uint32_t flags, FileRecord** record);
// Closes the handle unless borrowed and frees the record.
void CloseFileRecord(FileRecord* record);

// One request at an explicit position: 87 for a missing record, buffer or handle; a count of 0
// succeeds at once; a short read is 259 without an out count, a short write always 29.
std::uint32_t ReadFileAt(FileRecord* record, std::uint64_t position, void* buffer, std::uint32_t count,
                         std::uint32_t* done);
std::uint32_t WriteFileAt(FileRecord* record, std::uint64_t position, const void* buffer, std::uint32_t count,
                          std::uint32_t* done);
// A 64-bit count split into requests (see detail::request_sizes), the first at the position,
// the rest sequential; they stop at the first error or short transfer.
std::uint32_t ReadAt(FileRecord* record, std::uint64_t position, void* buffer, std::uint64_t count,
                     std::uint64_t* done);
std::uint32_t WriteAt(FileRecord* record, std::uint64_t position, const void* buffer, std::uint64_t count,
                      std::uint64_t* done);

// The size; all bits set on failure (last error 160 for a missing handle).
std::uint64_t GetFileSize64(FileRecord* record);

// Marks the open file for deletion. Needs the native set-information call, which is absent
// here: 120.
std::uint32_t DeleteOnClose(FileRecord* record, bool allow_read_only);

struct proxy_section {
  platform::HANDLE section;
  bool read_only;
};
// The filter proxy's section of a record opened through it; null without the proxy (always
// here: the device does not exist).
proxy_section* QueryProxySection(FileRecord* record);

// 1 for a file, -1 for a directory when no file is expected, 0 when missing (or a directory
// where a file was expected), -2 when the read test fails. Flags: 1 a file is expected; 2 or 4
// the file must also give one byte to a read after an open for reading with all sharing (4
// adds backup intent).
int CheckPath(const wchar_t* path, std::uint32_t flags);

// The attributes of a path (of the handle for a borrowed handle name); 0 or the error.
std::uint32_t GetPathAttributes(const wchar_t* path, platform::DWORD* attributes);

struct file_info {
  platform::DWORD attributes;
  std::uint64_t size;
  platform::FILETIME creation_time, access_time, write_time;
};
std::uint32_t GetFileInfo(FileRecord* record, file_info* info);

// Creates the folder (its parent must exist): 0, 183 when it exists, or the error. The native
// create call is absent, so this is CreateDirectoryW with the attributes.
std::uint32_t CreateFolder(const wchar_t* path, platform::SECURITY_ATTRIBUTES* security);

// GetFullPathNameW and GetCurrentDirectoryW with buffers of 32,768 characters.
std::uint32_t GetFullPath(const wchar_t* path, std::wstring* full_path);
std::uint32_t GetCurrentFolder(std::wstring* folder);

namespace detail {
// A remainder that fits in 32 bits is one request; a larger one requests of 0x80000000 bytes.
std::vector<std::uint32_t> request_sizes(std::uint64_t count);
}  // namespace detail

}  // namespace qel::root
