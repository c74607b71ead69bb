// The older layer's path checks, attributes, folders and full paths (see legacy_files.h).
#include <cwchar>
#include <vector>

#include "platform/errhandlingapi.h"
#include "platform/fileapi.h"
#include "platform/processenv.h"
#include "platform/winerror.h"
#include "root/legacy/legacy_files.h"

namespace qel::root {
namespace {

using namespace qel::platform;

// Room for the longest extended Windows path of 32,767 characters and its terminator. The buffers
// are vectors, which keeps this size off the stack.
constexpr DWORD kLongBuffer = 32768;

// Opened for reading with all sharing, the file gives one byte.
bool gives_one_byte(const wchar_t* path, std::uint32_t flags) {
  std::uint32_t open = open_flag::read | open_flag::share_read | open_flag::share_write | open_flag::share_delete;
  // Flag 4 changes only how the file is opened; the one-byte test is the same as for flag 2.
  if (flags & 4) open |= open_flag::backup | open_flag::driver_on_sharing_violation;
  FileRecord* record = nullptr;
  if (OpenFile(path, open, &record) != ERROR_SUCCESS) return false;
  char byte = 0;
  std::uint32_t read = 0;
  // An empty file reads without an error but gives 0 bytes, so it counts as unreadable.
  const bool ok = ReadFileAt(record, 0, &byte, 1, &read) == ERROR_SUCCESS && read == 1;
  CloseFileRecord(record);
  return ok;
}

}  // namespace

// Returns 1 for a file, 0 for a null or missing path, -1 for a folder (0 if flag 1 is set) and -2
// for a file that fails the read test. That test runs only with flag 2 or 4, so without them a
// file counts by its attributes alone.
int CheckPath(const wchar_t* path, std::uint32_t flags) {
  if (path == nullptr) return 0;
  const DWORD attributes = GetFileAttributesW(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return 0;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return (flags & 1) ? 0 : -1;
  if ((flags & (2 | 4)) && !gives_one_byte(path, flags)) return -2;
  return 1;
}

std::uint32_t GetPathAttributes(const wchar_t* path, DWORD* attributes) {
  if (path == nullptr || attributes == nullptr) return ERROR_INVALID_PARAMETER;
  FileRecord* record = nullptr;
  // Names beginning with *FILE: are first opened as records and answer through GetFileInfo. If
  // opening fails, the name is still tried as an ordinary path below.
  if (std::wcsncmp(path, L"*FILE:", 6) == 0 && OpenFile(path, open_flag::read, &record) == ERROR_SUCCESS) {
    file_info info{};
    const std::uint32_t code = GetFileInfo(record, &info);
    CloseFileRecord(record);
    // The output is written only on success, here as well as on the ordinary path.
    if (code == ERROR_SUCCESS) *attributes = info.attributes;
    return code;
  }
  const DWORD found = GetFileAttributesW(path);
  if (found == INVALID_FILE_ATTRIBUTES) return GetLastError();
  *attributes = found;
  return ERROR_SUCCESS;
}

std::uint32_t GetFileInfo(FileRecord* record, file_info* info) {
  // A record without a native handle cannot be queried and is refused like a null argument.
  if (record == nullptr || info == nullptr || record->handle == INVALID_HANDLE_VALUE) return ERROR_INVALID_PARAMETER;
  BY_HANDLE_FILE_INFORMATION facts{};
  if (!GetFileInformationByHandle(record->handle, &facts)) return GetLastError();
  info->attributes = facts.dwFileAttributes;
  // Joins the two 32-bit halves: high 1 and low 5 give 0x100000005. The high half is widened
  // before the shift, which would otherwise lose it.
  info->size = (std::uint64_t{facts.nFileSizeHigh} << 32) | facts.nFileSizeLow;
  info->creation_time = facts.ftCreationTime;
  info->access_time = facts.ftLastAccessTime;
  info->write_time = facts.ftLastWriteTime;
  return ERROR_SUCCESS;
}

std::uint32_t CreateFolder(const wchar_t* path, SECURITY_ATTRIBUTES* security) {
  if (path == nullptr) return ERROR_INVALID_PARAMETER;
  // A folder that already exists is reported as an error, ERROR_ALREADY_EXISTS, and not as
  // success.
  return CreateDirectoryW(path, security) ? ERROR_SUCCESS : GetLastError();
}

std::uint32_t GetFullPath(const wchar_t* path, std::wstring* full_path) {
  if (path == nullptr || full_path == nullptr) return ERROR_INVALID_PARAMETER;
  std::vector<wchar_t> buffer(kLongBuffer);
  const DWORD length = GetFullPathNameW(path, kLongBuffer, buffer.data(), nullptr);
  if (length == 0) return GetLastError();
  // On success the length leaves out the terminator and is below the buffer size; a larger value
  // is the size that would be needed, with the buffer not holding the path.
  if (length >= kLongBuffer) return ERROR_INSUFFICIENT_BUFFER;
  full_path->assign(buffer.data(), length);
  return ERROR_SUCCESS;
}

std::uint32_t GetCurrentFolder(std::wstring* folder) {
  if (folder == nullptr) return ERROR_INVALID_PARAMETER;
  std::vector<wchar_t> buffer(kLongBuffer);
  const DWORD length = GetCurrentDirectoryW(kLongBuffer, buffer.data());
  if (length == 0) return GetLastError();
  // The same length rule applies as in GetFullPath, so folder is assigned only from a complete
  // result.
  if (length >= kLongBuffer) return ERROR_INSUFFICIENT_BUFFER;
  folder->assign(buffer.data(), length);
  return ERROR_SUCCESS;
}

}  // namespace qel::root
