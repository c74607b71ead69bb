/*
 * Checks the errno translation from tables of expected codes. Each row is run twice, once through
 * win32_error_from_errno for the returned code and once through fail_errno for the FALSE result
 * and the thread's last error, so the two functions cannot drift apart. The first test covers the
 * general rows, the second the rows tied to particular calls.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "platform/detail/posix.h"
#include "platform/errhandlingapi.h"

namespace qel::platform {
namespace {

// Leaves the call argument at its default, errno_call::general, so no row of a particular call can
// match here.
TEST(ErrnoTable, TranslatesToWindowsCodes) {
  struct errno_case {
    int err;
    detail::missing_kind missing;
    DWORD code;
  };
  using detail::missing_kind;
  // ENOENT appears twice because it is the errno whose code depends on the missing kind.
  const std::vector<errno_case> cases = {
      {0, missing_kind::file, ERROR_SUCCESS},
      {ENOENT, missing_kind::file, ERROR_FILE_NOT_FOUND},
      {ENOENT, missing_kind::path, ERROR_PATH_NOT_FOUND},
      {ENOTDIR, missing_kind::file, ERROR_PATH_NOT_FOUND},
      {EACCES, missing_kind::file, ERROR_ACCESS_DENIED},
      {EPERM, missing_kind::file, ERROR_ACCESS_DENIED},
      {EROFS, missing_kind::file, ERROR_ACCESS_DENIED},
      {EISDIR, missing_kind::file, ERROR_ACCESS_DENIED},
      {EEXIST, missing_kind::file, ERROR_ALREADY_EXISTS},
      {ENOSPC, missing_kind::file, ERROR_DISK_FULL},
      {EDQUOT, missing_kind::file, ERROR_DISK_FULL},
      {EINVAL, missing_kind::file, ERROR_INVALID_PARAMETER},
      {ENAMETOOLONG, missing_kind::file, ERROR_FILENAME_EXCED_RANGE},
      {EBADF, missing_kind::file, ERROR_INVALID_HANDLE},
      {ENOMEM, missing_kind::file, ERROR_NOT_ENOUGH_MEMORY},
      {EMFILE, missing_kind::file, ERROR_TOO_MANY_OPEN_FILES},
      {ENOTEMPTY, missing_kind::file, ERROR_DIR_NOT_EMPTY},
      {EBUSY, missing_kind::file, ERROR_SHARING_VIOLATION},
      {EAGAIN, missing_kind::file, ERROR_LOCK_VIOLATION},
      {EPIPE, missing_kind::file, ERROR_BROKEN_PIPE},
      {EFBIG, missing_kind::file, ERROR_FILE_TOO_LARGE},
      {ELOOP, missing_kind::file, ERROR_CANT_RESOLVE_FILENAME},
      {EXDEV, missing_kind::file, ERROR_NOT_SAME_DEVICE},
      {ENOSYS, missing_kind::file, ERROR_NOT_SUPPORTED},
      {ETIMEDOUT, missing_kind::file, ERROR_TIMEOUT},
      {EIO, missing_kind::file, ERROR_GEN_FAILURE},
      {ESPIPE, missing_kind::file, ERROR_SEEK},
      {ECANCELED, missing_kind::file, ERROR_OPERATION_ABORTED},
      {EPROTO, missing_kind::file, ERROR_GEN_FAILURE},  // anything unlisted
  };
  for (const auto& c : cases) {
    // Adds the errno number to a failure message, since the expectations are shared by all rows of
    // the loop.
    SCOPED_TRACE(c.err);
    EXPECT_EQ(detail::win32_error_from_errno(c.err, c.missing), c.code);
    // Neighbouring rows often expect the same code, such as EACCES and EPERM. Without this reset,
    // a fail_errno that stored nothing would still pass on the value left by the row before.
    SetLastError(0);
    EXPECT_EQ(detail::fail_errno(c.err, c.missing), FALSE);
    EXPECT_EQ(GetLastError(), c.code);
  }
}

// A call's own rows win over the general ones; its other errnos keep the general rows.
TEST(ErrnoTable, ParticularCallsHaveTheirOwnRows) {
  // Has no field for the missing kind: the rows run with missing_kind::file, and the path variant
  // is checked after the loop.
  struct call_case {
    int err;
    detail::errno_call call;
    DWORD code;
  };
  using detail::errno_call;
  // Pairs the same errno with different calls to show that a row stays with its own call: ENOMEM
  // is ERROR_INVALID_ADDRESS for protect but ERROR_NOT_ENOUGH_MEMORY for fixed_address, and EEXIST
  // gives three codes for create_file, fixed_address and general. ENOLCK is in neither table, so
  // it reaches the default.
  const std::vector<call_case> cases = {
      {EEXIST, errno_call::create_file, ERROR_FILE_EXISTS},
      {ENOENT, errno_call::create_file, ERROR_FILE_NOT_FOUND},
      {EAGAIN, errno_call::byte_range_lock, ERROR_LOCK_VIOLATION},
      {EACCES, errno_call::byte_range_lock, ERROR_LOCK_VIOLATION},
      {EBADF, errno_call::byte_range_lock, ERROR_ACCESS_DENIED},
      {ENOLCK, errno_call::byte_range_lock, ERROR_GEN_FAILURE},
      {EINVAL, errno_call::seek, ERROR_NEGATIVE_SEEK},
      {EBADF, errno_call::seek, ERROR_INVALID_HANDLE},
      {EEXIST, errno_call::fixed_address, ERROR_INVALID_ADDRESS},
      {ENOMEM, errno_call::fixed_address, ERROR_NOT_ENOUGH_MEMORY},
      {ENOMEM, errno_call::protect, ERROR_INVALID_ADDRESS},
      {EEXIST, errno_call::general, ERROR_ALREADY_EXISTS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(detail::win32_error_from_errno(c.err, detail::missing_kind::file, c.call), c.code);
    // Cleared so that the code read below must come from this row's fail_errno.
    SetLastError(0);
    EXPECT_EQ(detail::fail_errno(c.err, detail::missing_kind::file, c.call), FALSE);
    EXPECT_EQ(GetLastError(), c.code);
  }
  // Naming a call must not lose the missing kind: create_file has no ENOENT row, so the general
  // row still decides between file and path.
  EXPECT_EQ(detail::win32_error_from_errno(ENOENT, detail::missing_kind::path, errno_call::create_file),
            ERROR_PATH_NOT_FOUND);
}

}  // namespace
}  // namespace qel::platform
