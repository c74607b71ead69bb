/*
 * Keeps each thread's last error and fills it from errno. A failing call goes through fail_errno,
 * which has win32_error_from_errno search the rows of that particular call first and then the
 * general switch, and stores the result for GetLastError. The futex wrapper stands apart: it
 * reports failure through errno and leaves the last error alone.
 */
#include "platform/detail/posix.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errhandlingapi.h"

namespace qel::platform {
namespace {
// One value per thread, so a failure on one thread cannot overwrite the code another is about to
// read.
thread_local DWORD t_last_error = ERROR_SUCCESS;
}  // namespace

DWORD GetLastError() { return t_last_error; }
void SetLastError(DWORD code) { t_last_error = code; }

namespace detail {
namespace {

struct call_row {
  errno_call call;
  int err;
  DWORD code;
};
// The rows of particular calls; they win over the general rows below.
constexpr call_row kCallRows[] = {
    {errno_call::create_file, EEXIST, ERROR_FILE_EXISTS},
    {errno_call::byte_range_lock, EAGAIN, ERROR_LOCK_VIOLATION},
    {errno_call::byte_range_lock, EACCES, ERROR_LOCK_VIOLATION},
    // The handle is valid: EBADF means it lacks the read or write access the lock type needs.
    {errno_call::byte_range_lock, EBADF, ERROR_ACCESS_DENIED},
    {errno_call::seek, EINVAL, ERROR_NEGATIVE_SEEK},
    {errno_call::fixed_address, EEXIST, ERROR_INVALID_ADDRESS},
    {errno_call::protect, ENOMEM, ERROR_INVALID_ADDRESS},
};

// Translates an errno without regard to the call that failed; `missing` matters for ENOENT alone.
DWORD general_row(int err, missing_kind missing) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return missing == missing_kind::path ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EISDIR: return ERROR_ACCESS_DENIED;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EBUSY:
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case EAGAIN: return ERROR_LOCK_VIOLATION;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case EFBIG: return ERROR_FILE_TOO_LARGE;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    // Linux gives ENOTSUP the same value as EOPNOTSUPP, so a separate case for it would be a
    // duplicate and not compile.
    case ENOSYS:
    case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case EFAULT: return ERROR_NOACCESS;
    case EIO: return ERROR_GEN_FAILURE;
    case ESPIPE: return ERROR_SEEK;
    case ENXIO:
    case ENODEV: return ERROR_NOT_READY;
    case ECANCELED: return ERROR_OPERATION_ABORTED;
    // An unlisted errno still becomes an error code, so a failure cannot be reported as success.
    default: return ERROR_GEN_FAILURE;
  }
}

}  // namespace

// EBADF shows the order: for byte_range_lock the call's row gives ERROR_ACCESS_DENIED, while for
// seek no row matches and the switch gives ERROR_INVALID_HANDLE.
DWORD win32_error_from_errno(int err, missing_kind missing, errno_call call) {
  for (const call_row& row : kCallRows)
    if (row.call == call && row.err == err) return row.code;
  return general_row(err, missing);
}

BOOL fail_errno(int err, missing_kind missing, errno_call call) {
  SetLastError(win32_error_from_errno(err, missing, call));
  return FALSE;
}

BOOL fail_with(DWORD code) {
  SetLastError(code);
  return FALSE;
}

long futex(std::atomic<int>* word, int operation, int value, const timespec* limit) {
  // The kernel works on a plain aligned int, so the atomic must have the same size and carry no
  // lock beside its value.
  static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);
  // The final 0 is the bitset argument, which the kernel rejects with EINVAL for the bitset
  // operations; plain wait and wake ignore it. With FUTEX_WAIT, `limit` is a relative duration and
  // null waits without end.
  return ::syscall(SYS_futex, reinterpret_cast<int*>(word), operation, value, limit, nullptr, 0);
}

}  // namespace detail
}  // namespace qel::platform
