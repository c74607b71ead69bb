#include "platform/fileapi.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>

#include "platform/detail/faults.h"
#include "platform/files/file_facts.h"
#include "platform/files/file_object.h"
#include "platform/detail/paths.h"
#include "platform/detail/posix.h"
#include "platform/errhandlingapi.h"

namespace qel::platform {
namespace detail {
file_object::~file_object() {
  // DELETE_ON_CLOSE: the name goes with the last handle, before the descriptor. The share marks
  // go first, so that the deletion is not refused by this handle's own denial.
  release_share_marks(marks_);
  if (delete_on_close_) ::unlink(path_.c_str());
  ::close(fd_);
}
}  // namespace detail

namespace {

struct open_request {
  bool read = false;
  bool write = false;
  bool append_only = false;
  int create = 0;  // O_CREAT/O_EXCL/O_TRUNC
  bool backup_semantics = false;
  bool open_link = false;
  bool delete_on_close = false;
  bool write_through = false;
  bool overlapped = false;  // folders only: their change notifications
  int advice = POSIX_FADV_NORMAL;
  mode_t mode = 0666;
};

// One access bit at a time: data rights decide the open mode, the others need no descriptor
// rights on Linux. False for a bit Windows does not define for files.
bool add_access_bit(DWORD bit, open_request& r) {
  switch (bit) {
    case GENERIC_READ:
    case GENERIC_EXECUTE:
    case FILE_READ_DATA:
    case FILE_EXECUTE: r.read = true; return true;
    case GENERIC_ALL: r.read = r.write = true; return true;
    case GENERIC_WRITE:
    case FILE_WRITE_DATA: r.write = true; return true;
    case FILE_APPEND_DATA: r.append_only = true; return true;
    case FILE_READ_EA:
    case FILE_WRITE_EA:
    case FILE_DELETE_CHILD:
    case FILE_READ_ATTRIBUTES:
    case FILE_WRITE_ATTRIBUTES:
    case DELETE:
    case READ_CONTROL:
    case WRITE_DAC:
    case WRITE_OWNER:
    case SYNCHRONIZE: return true;
    default: return false;
  }
}

bool add_disposition(DWORD disposition, open_request& r) {
  switch (disposition) {
    case CREATE_NEW: r.create = O_CREAT | O_EXCL; return true;
    case CREATE_ALWAYS: r.create = O_CREAT | O_TRUNC; return true;
    case OPEN_EXISTING: r.create = 0; return true;
    case OPEN_ALWAYS: r.create = O_CREAT; return true;
    case TRUNCATE_EXISTING: r.create = O_TRUNC; return true;
    default: return false;
  }
}

// One bit of the flags-and-attributes word.
bool add_flag_bit(DWORD bit, open_request& r) {
  if (detail::is_file_attribute(bit)) {
    if (bit == FILE_ATTRIBUTE_READONLY) r.mode = 0444;
    return true;
  }
  switch (bit) {
    case FILE_FLAG_NO_BUFFERING: return true;  // no alignment contract on Linux
    case FILE_FLAG_WRITE_THROUGH: r.write_through = true; return true;
    case FILE_FLAG_RANDOM_ACCESS: r.advice = POSIX_FADV_RANDOM; return true;
    case FILE_FLAG_SEQUENTIAL_SCAN: r.advice = POSIX_FADV_SEQUENTIAL; return true;
    case FILE_FLAG_DELETE_ON_CLOSE: r.delete_on_close = true; return true;
    case FILE_FLAG_BACKUP_SEMANTICS: r.backup_semantics = true; return true;
    case FILE_FLAG_OPEN_REPARSE_POINT: r.open_link = true; return true;
    case FILE_FLAG_OVERLAPPED: r.overlapped = true; return true;
    default: return false;
  }
}

template <typename Fn>
bool each_bit(DWORD value, Fn&& add) {
  for (DWORD bit = 1; bit != 0; bit <<= 1)
    if ((value & bit) && !add(bit)) return false;
  return true;
}

bool parse_request(DWORD access, DWORD share, DWORD disposition, DWORD flags, open_request& r) {
  if (share & ~(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)) return false;
  if (!add_disposition(disposition, r)) return false;
  if (!each_bit(access, [&](DWORD bit) { return add_access_bit(bit, r); })) return false;
  if (!each_bit(flags, [&](DWORD bit) { return add_flag_bit(bit, r); })) return false;
  // The layer's I/O is synchronous; overlapped handles exist only for reading an existing
  // folder's changes (ReadDirectoryChangesW).
  return !r.overlapped || (r.backup_semantics && r.create == 0 && !r.open_link);
}

// ENOENT means "path not found" when the parent folder is missing too.
detail::missing_kind missing_of(const std::string& path) {
  struct stat st {};
  return ::stat(detail::parent_of(path).c_str(), &st) == 0 ? detail::missing_kind::file
                                                           : detail::missing_kind::path;
}

HANDLE fail_open(DWORD code) {
  detail::fail_with(code);
  return INVALID_HANDLE_VALUE;
}

HANDLE fail_open_errno(int err, const std::string& native) {
  detail::fail_errno(err, missing_of(native), detail::errno_call::create_file);
  return INVALID_HANDLE_VALUE;
}

HANDLE publish(int fd, const std::string& native, DWORD access, const open_request& r, DWORD last_error,
               detail::share_marks marks = {}) {
  auto object = std::make_shared<detail::file_object>(fd, native, access, r.delete_on_close);
  object->set_share_marks(marks);
  if (r.overlapped) object->set_overlapped();
  HANDLE handle = detail::insert_handle(std::move(object));
  SetLastError(last_error);
  return handle;
}

bool is_folder(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

// A folder opens read-only; the rights to add entries are checked against its mode. `fd` is the
// folder already opened, or -1 to open it now (O_DIRECTORY: nothing else is taken for it).
HANDLE open_folder(const std::string& native, DWORD access, const open_request& r, int fd, int nofollow) {
  DWORD refusal = ERROR_SUCCESS;
  if (!r.backup_semantics)
    refusal = ERROR_ACCESS_DENIED;
  else if (r.create & O_EXCL)
    refusal = ERROR_FILE_EXISTS;
  else if (r.create & O_TRUNC)
    refusal = ERROR_ACCESS_DENIED;
  if (refusal != ERROR_SUCCESS) {
    if (fd >= 0) ::close(fd);
    return fail_open(refusal);
  }
  if (fd < 0)
    fd = detail::retry_eintr(
        [&] { return ::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | nofollow); });
  if (fd < 0) return fail_open_errno(errno, native);
  if ((r.write || r.append_only) && ::access(native.c_str(), W_OK | X_OK) != 0) {
    const int err = errno;
    ::close(fd);
    return fail_open_errno(err, native);
  }
  return publish(fd, native, access, r, ERROR_SUCCESS);
}

// FILE_FLAG_OPEN_REPARSE_POINT on a link: a handle on the link itself, good for queries only.
HANDLE open_link(const std::string& native, DWORD access, const open_request& r) {
  if (r.create & (O_EXCL | O_TRUNC)) return fail_open(r.create & O_EXCL ? ERROR_FILE_EXISTS : ERROR_ACCESS_DENIED);
  const int fd = detail::retry_eintr([&] { return ::open(native.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) return fail_open_errno(errno, native);
  return publish(fd, native, access, r, ERROR_SUCCESS);
}

bool writes_data(const open_request& r) { return r.write || r.append_only; }

int data_open_mode(const open_request& r) {
  int mode = O_RDONLY;
  if (r.read && (r.write || r.append_only)) mode = O_RDWR;
  else if (r.write || r.append_only) mode = O_WRONLY;
  if (r.append_only && !r.write) mode |= O_APPEND;
  if (r.write_through) mode |= O_DSYNC;
  return mode;
}

// A FIFO or socket keeps O_NONBLOCK, so that neither the open nor a read waits for a peer;
// anything else reads and writes as usual.
bool settle_blocking_mode(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return true;
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// What an open of a regular file holds and denies, for its share marks. DELETE (also within
// GENERIC_ALL) and delete-on-close take the delete right.
detail::share_access share_access_of(DWORD access, DWORD share, const open_request& r) {
  return {r.read, writes_data(r), (access & (DELETE | GENERIC_ALL)) != 0 || r.delete_on_close, share};
}

// A regular file's share modes are kept before it is truncated, as on Windows: an open refused
// for sharing changes nothing. Truncation waits for the marks, so it needs a writable open
// (O_TRUNC on a read-only descriptor is left to open(2)).
bool truncates_after_marking(const open_request& r) { return (r.create & O_TRUNC) && writes_data(r); }

HANDLE open_regular_file(int fd, const std::string& native, DWORD access, DWORD share, const open_request& r,
                         DWORD last_error) {
  detail::share_marks marks;
  const DWORD refused = detail::take_share_marks(fd, r.read, share_access_of(access, share, r), marks);
  if (refused != ERROR_SUCCESS) {
    ::close(fd);
    return fail_open(refused);
  }
  if (truncates_after_marking(r) && detail::retry_eintr([&] { return ::ftruncate(fd, 0); }) != 0) {
    const int err = errno;
    detail::release_share_marks(marks);
    ::close(fd);
    return fail_open_errno(err, native);
  }
  return publish(fd, native, access, r, last_error, marks);
}

// One open decides everything: it never blocks (O_NONBLOCK), does not follow a final link when
// the caller asked for the link itself (O_NOFOLLOW), and what it opened (file, folder, link) is
// read from the descriptor. A check on the path followed by an open of the same path would let
// a file swapped in between (a link, a FIFO) be opened in its place.
HANDLE open_object(const std::string& native, DWORD access, DWORD share, DWORD disposition, const open_request& r,
                   bool existed) {
  const int nofollow = r.open_link ? O_NOFOLLOW : 0;
  const int create = truncates_after_marking(r) ? r.create & ~O_TRUNC : r.create;
  const int flags = data_open_mode(r) | create | O_CLOEXEC | O_NONBLOCK | nofollow;
  const int fd = detail::retry_eintr([&] { return ::open(native.c_str(), flags, r.mode); });
  if (fd < 0 && errno == ELOOP && r.open_link) return open_link(native, access, r);
  if (fd < 0 && errno == EISDIR) return open_folder(native, access, r, -1, nofollow);
  if (fd < 0) return fail_open_errno(errno, native);
  if (is_folder(fd)) return open_folder(native, access, r, fd, nofollow);
  if (r.overlapped) {
    ::close(fd);
    return fail_open(ERROR_INVALID_PARAMETER);
  }
  if (!settle_blocking_mode(fd)) {
    const int err = errno;
    ::close(fd);
    return fail_open_errno(err, native);
  }
  if (r.advice != POSIX_FADV_NORMAL) ::posix_fadvise(fd, 0, 0, r.advice);
  // Like Windows: CREATE_ALWAYS and OPEN_ALWAYS report 183 when the file was already there.
  const bool reports_existing = disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS;
  const DWORD last_error = reports_existing && existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return open_regular_file(fd, native, access, share, r, last_error);
  return publish(fd, native, access, r, last_error);
}

}  // namespace

HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD share, SECURITY_ATTRIBUTES*, DWORD disposition,
                   DWORD flags_and_attributes, HANDLE) {
  open_request request;
  if (path == nullptr || *path == L'\0' || !parse_request(access, share, disposition, flags_and_attributes, request))
    return fail_open(ERROR_INVALID_PARAMETER);
  const std::string native = detail::native_path(path);
  if (auto error = detail::injected_failure("CreateFileW", native)) return fail_open(*error);
  // Only reported (error 183 for CREATE_ALWAYS and OPEN_ALWAYS), never a decision about the file.
  struct stat st {};
  const bool existed = ::lstat(native.c_str(), &st) == 0;
  return open_object(native, access, share, disposition, request, existed);
}

namespace {

bool can_read(DWORD access) { return access & (GENERIC_READ | GENERIC_ALL | GENERIC_EXECUTE | FILE_READ_DATA | FILE_EXECUTE); }
bool can_write(DWORD access) { return access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA); }

off_t overlapped_offset(const OVERLAPPED* overlapped) {
  return static_cast<off_t>((static_cast<ULONGLONG>(overlapped->OffsetHigh) << 32) | overlapped->Offset);
}

// One read(2)/pread(2) or write(2)/pwrite(2) of the rest; each returns at most about 2 GiB.
template <typename Transfer>
BOOL transfer_all(DWORD size, LPDWORD done_out, Transfer&& transfer, bool stop_at_zero) {
  DWORD done = 0;
  while (done < size) {
    const ssize_t moved = detail::retry_eintr([&] { return transfer(done); });
    if (moved < 0 || (moved == 0 && !stop_at_zero)) {
      const int err = moved < 0 ? errno : ENOSPC;
      if (done_out) *done_out = done;
      return detail::fail_errno(err);
    }
    if (moved == 0) break;
    done += static_cast<DWORD>(moved);
  }
  if (done_out) *done_out = done;
  return TRUE;
}

}  // namespace

namespace {

// The shared part of ReadFile and WriteFile: the handle, its rights, the injected failure, and
// the transfer from the file position or from the OVERLAPPED offset.
template <typename Sequential, typename Positioned>
BOOL file_transfer(HANDLE file, DWORD size, LPDWORD done, OVERLAPPED* overlapped, bool reading,
                   Sequential&& sequential, Positioned&& positioned) {
  auto object = detail::lookup_as<detail::file_object>(file);
  if (done) *done = 0;
  if (!object) return FALSE;
  if (!(reading ? can_read(object->access()) : can_write(object->access()))) return detail::fail_with(ERROR_ACCESS_DENIED);
  if (auto error = detail::injected_failure_on(reading ? "ReadFile" : "WriteFile", *object))
    return detail::fail_with(*error);
  const int fd = object->fd();
  if (overlapped == nullptr) return transfer_all(size, done, [&](DWORD moved) { return sequential(fd, moved); }, reading);
  const off_t start = overlapped_offset(overlapped);
  return transfer_all(size, done, [&](DWORD moved) { return positioned(fd, moved, start + moved); }, reading);
}

}  // namespace

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD read, OVERLAPPED* overlapped) {
  auto* bytes = static_cast<char*>(buffer);
  return file_transfer(
      file, size, read, overlapped, true, [&](int fd, DWORD done) { return ::read(fd, bytes + done, size - done); },
      [&](int fd, DWORD done, off_t at) { return ::pread(fd, bytes + done, size - done, at); });
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD written, OVERLAPPED* overlapped) {
  const auto* bytes = static_cast<const char*>(buffer);
  return file_transfer(
      file, size, written, overlapped, false, [&](int fd, DWORD done) { return ::write(fd, bytes + done, size - done); },
      [&](int fd, DWORD done, off_t at) { return ::pwrite(fd, bytes + done, size - done, at); });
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
  if (position < 0) return detail::fail_errno(errno, detail::missing_kind::file, detail::errno_call::seek);
  if (new_position) new_position->QuadPart = position;
  return TRUE;
}

BOOL SetEndOfFile(HANDLE file) {
  auto object = detail::lookup_as<detail::file_object>(file);
  if (!object) return FALSE;
  if (!can_write(object->access())) return detail::fail_with(ERROR_ACCESS_DENIED);
  if (auto error = detail::injected_failure_on("SetEndOfFile", *object)) return detail::fail_with(*error);
  const off_t position = ::lseek(object->fd(), 0, SEEK_CUR);
  if (position < 0) return detail::fail_errno();
  if (detail::retry_eintr([&] { return ::ftruncate(object->fd(), position); }) != 0) return detail::fail_errno();
  return TRUE;
}

BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size) {
  auto object = detail::lookup_as<detail::file_object>(file);
  if (!object) return FALSE;
  if (auto error = detail::injected_failure_on("GetFileSizeEx", *object)) return detail::fail_with(*error);
  struct stat st {};
  if (::fstat(object->fd(), &st) != 0) return detail::fail_errno();
  size->QuadPart = S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode) ? 0 : st.st_size;
  return TRUE;
}

BOOL GetDiskFreeSpaceExW(LPCWSTR path, ULARGE_INTEGER* free_to_caller, ULARGE_INTEGER* total,
                         ULARGE_INTEGER* total_free) {
  const std::string native = path ? detail::native_path(path) : std::string(".");
  if (auto error = detail::injected_failure("GetDiskFreeSpaceExW", native)) return detail::fail_with(*error);
  struct statvfs info {};
  if (detail::retry_eintr([&] { return ::statvfs(native.c_str(), &info); }) != 0)
    return detail::fail_errno(errno, detail::missing_kind::path);
  const ULONGLONG unit = info.f_frsize;
  if (free_to_caller) free_to_caller->QuadPart = info.f_bavail * unit;
  if (total) total->QuadPart = info.f_blocks * unit;
  if (total_free) total_free->QuadPart = info.f_bfree * unit;
  return TRUE;
}

}  // namespace qel::platform
