/*
 * Maps Windows-style file calls onto POSIX descriptors. CreateFileW turns access and disposition
 * into open(2) flags and stores the descriptor, native path and access in a file_object behind a
 * handle; the read, write, seek and size calls look that object up again and work on its
 * descriptor, so they share one kernel file position. Failures leave through the detail::fail
 * helpers, and injected_failure lets a call fail before it reaches the system.
 */
#include "platform/fileapi.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>

#include "platform/detail/faults.h"
#include "platform/detail/file_object.h"
#include "platform/detail/paths.h"
#include "platform/detail/posix.h"
#include "platform/errhandlingapi.h"

namespace qel::platform {
namespace detail {
// CreateFileW holds the object in a shared_ptr, so the descriptor closes when the last owner lets
// go.
file_object::~file_object() { ::close(fd_); }
}  // namespace detail

namespace {

// GENERIC_ALL sets both tests and gives O_RDWR. An access of 0 falls through to O_RDONLY, as
// open(2) has no mode without any access.
int open_mode(DWORD access) {
  const bool read = access & (GENERIC_READ | GENERIC_ALL | GENERIC_EXECUTE);
  const bool write = access & (GENERIC_WRITE | GENERIC_ALL);
  if (read && write) return O_RDWR;
  return write ? O_WRONLY : O_RDONLY;
}

// Without O_CREAT a missing file makes the open fail, which is what separates OPEN_EXISTING and
// TRUNCATE_EXISTING from the rest. O_EXCL makes the existence test and the creation one atomic
// step. flags is left alone for an unknown disposition.
bool disposition_flags(DWORD disposition, int& flags) {
  switch (disposition) {
    case CREATE_NEW: flags = O_CREAT | O_EXCL; return true;
    case CREATE_ALWAYS: flags = O_CREAT | O_TRUNC; return true;
    case OPEN_EXISTING: flags = 0; return true;
    case OPEN_ALWAYS: flags = O_CREAT; return true;
    case TRUNCATE_EXISTING: flags = O_TRUNC; return true;
    default: return false;
  }
}

// ENOENT means "path not found" when the parent folder is missing too.
detail::missing_kind missing_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  // A bare name lies in the current directory and "/name" in the root, so neither has a parent to
  // test; for the latter the substring would be empty and stat would fail. For "/a/b/c", "/a/b" is
  // tested.
  if (slash == std::string::npos || slash == 0) return detail::missing_kind::file;
  struct stat st {};
  return ::stat(path.substr(0, slash).c_str(), &st) == 0 ? detail::missing_kind::file
                                                         : detail::missing_kind::path;
}

}  // namespace

HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD, SECURITY_ATTRIBUTES*, DWORD disposition,
                   DWORD, HANDLE) {
  int flags = 0;
  if (path == nullptr || !disposition_flags(disposition, flags))
    return detail::fail_with(ERROR_INVALID_PARAMETER), INVALID_HANDLE_VALUE;
  const std::string native = detail::native_path(path);
  if (auto error = detail::injected_failure("CreateFileW", native))
    return detail::fail_with(*error), INVALID_HANDLE_VALUE;
  // Must be asked before the open, since O_CREAT would make the file exist either way.
  const bool existed = ::access(native.c_str(), F_OK) == 0;
  const int fd = detail::retry_eintr(
      [&] { return ::open(native.c_str(), open_mode(access) | flags | O_CLOEXEC, 0644); });
  if (fd < 0) {
    // Saved first because the stat in missing_of can overwrite errno.
    const int err = errno;
    if (err == EEXIST) return detail::fail_with(ERROR_FILE_EXISTS), INVALID_HANDLE_VALUE;
    return detail::fail_errno(err, missing_of(native)), INVALID_HANDLE_VALUE;
  }
  HANDLE handle = detail::insert_handle(std::make_shared<detail::file_object>(fd, native, access));
  // Like Windows: CREATE_ALWAYS and OPEN_ALWAYS report 183 when the file was already there.
  const bool reports_existing = disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS;
  SetLastError(reports_existing && existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD read, void*) {
  auto object = detail::lookup_as<detail::file_object>(file);
  if (read) *read = 0;
  if (!object) return FALSE;
  if (auto error = detail::injected_failure("ReadFile", object->path())) return detail::fail_with(*error);
  auto* bytes = static_cast<char*>(buffer);
  DWORD done = 0;
  // read(2) may return less than asked. With size 10 and 6 bytes left, the passes give 6, then 0,
  // and the call succeeds with a count of 6.
  while (done < size) {
    const ssize_t got = detail::retry_eintr([&] { return ::read(object->fd(), bytes + done, size - done); });
    if (got < 0) {
      if (read) *read = done;
      return detail::fail_errno();
    }
    if (got == 0) break;
    done += static_cast<DWORD>(got);
  }
  if (read) *read = done;
  return TRUE;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD written, void*) {
  auto object = detail::lookup_as<detail::file_object>(file);
  if (written) *written = 0;
  if (!object) return FALSE;
  if (auto error = detail::injected_failure("WriteFile", object->path())) return detail::fail_with(*error);
  const auto* bytes = static_cast<const char*>(buffer);
  DWORD done = 0;
  while (done < size) {
    const ssize_t put = detail::retry_eintr([&] { return ::write(object->fd(), bytes + done, size - done); });
    if (put <= 0) {
      if (written) *written = done;
      // A write of 0 bytes sets no errno and would repeat for ever, so it is reported as a full
      // disk.
      return detail::fail_errno(put == 0 ? ENOSPC : errno);
    }
    done += static_cast<DWORD>(put);
  }
  if (written) *written = done;
  return TRUE;
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* new_position, DWORD method) {
  auto object = detail::lookup_as<detail::file_object>(file);
  if (!object) return FALSE;
  int whence;
  switch (method) {
    case FILE_BEGIN: whence = SEEK_SET; break;
    case FILE_CURRENT: whence = SEEK_CUR; break;
    case FILE_END: whence = SEEK_END; break;
    default: return detail::fail_with(ERROR_INVALID_PARAMETER);
  }
  const off_t position = ::lseek(object->fd(), distance.QuadPart, whence);
  // whence is valid here, so EINVAL is taken as a bad position: moving -20 from position 10 gives
  // ERROR_NEGATIVE_SEEK. new_position is then untouched.
  if (position < 0) return detail::fail_with(errno == EINVAL ? ERROR_NEGATIVE_SEEK : detail::win32_error_from_errno(errno));
  if (new_position) new_position->QuadPart = position;
  return TRUE;
}

BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size) {
  auto object = detail::lookup_as<detail::file_object>(file);
  if (!object) return FALSE;
  struct stat st {};
  if (::fstat(object->fd(), &st) != 0) return detail::fail_errno();
  size->QuadPart = st.st_size;
  return TRUE;
}

BOOL GetDiskFreeSpaceExW(LPCWSTR path, ULARGE_INTEGER* free_to_caller, ULARGE_INTEGER* total,
                         ULARGE_INTEGER* total_free) {
  const std::string native = path ? detail::native_path(path) : std::string(".");
  if (auto error = detail::injected_failure("GetDiskFreeSpaceExW", native)) return detail::fail_with(*error);
  struct statvfs info {};
  if (detail::retry_eintr([&] { return ::statvfs(native.c_str(), &info); }) != 0)
    return detail::fail_errno(errno, detail::missing_kind::path);
  // statvfs counts blocks in units of f_frsize, not f_bsize. With 4096 and 1000 available blocks
  // the caller gets 4,096,000 bytes.
  const ULONGLONG unit = info.f_frsize;
  if (free_to_caller) free_to_caller->QuadPart = info.f_bavail * unit;
  if (total) total->QuadPart = info.f_blocks * unit;
  if (total_free) total_free->QuadPart = info.f_bfree * unit;
  return TRUE;
}

}  // namespace qel::platform
