// Byte-range locks of fileapi.h on fcntl(2) open-file-description locks: unlike classic POSIX
// record locks they belong to the open file (one per CreateFileW), not to the process, so two
// handles of one process conflict as they do on Windows, and closing one handle does not drop
// the locks of another.
#include "platform/fileapi.h"

#include <fcntl.h>

#include <cstdint>

#include "platform/files/file_object.h"
#include "platform/files/share_marks.h"
#include "platform/detail/posix.h"

namespace qel::platform {
namespace {

// The fcntl form of a Windows range, or false for a range fcntl cannot express. Ranges end
// below the bytes that carry the share modes of open files (share_marks.h): a lock "to the
// end" would otherwise hold them, and its unlock drop every mark of its open.
bool lock_range(const OVERLAPPED* overlapped, DWORD length_low, DWORD length_high, struct flock& range) {
  if (overlapped == nullptr) return false;
  const std::uint64_t start = (static_cast<std::uint64_t>(overlapped->OffsetHigh) << 32) | overlapped->Offset;
  const std::uint64_t length = (static_cast<std::uint64_t>(length_high) << 32) | length_low;
  constexpr auto end = static_cast<std::uint64_t>(detail::kShareMarkBase);
  if (length == 0 || start >= end) return false;
  range = {};
  range.l_whence = SEEK_SET;
  range.l_start = static_cast<off_t>(start);
  range.l_len = static_cast<off_t>(length > end - start ? end - start : length);
  return true;
}

BOOL apply_lock(HANDLE file, int command, struct flock& range) {
  auto object = detail::lookup_as<detail::file_object>(file);
  if (!object) return FALSE;
  if (detail::retry_eintr([&] { return ::fcntl(object->fd(), command, &range); }) == 0) return TRUE;
  return detail::fail_errno(errno, detail::missing_kind::file, detail::errno_call::byte_range_lock);
}

}  // namespace

BOOL LockFileEx(HANDLE file, DWORD flags, DWORD reserved, DWORD length_low, DWORD length_high, OVERLAPPED* overlapped) {
  struct flock range;
  if (reserved != 0 || (flags & ~(LOCKFILE_FAIL_IMMEDIATELY | LOCKFILE_EXCLUSIVE_LOCK)) != 0 ||
      !lock_range(overlapped, length_low, length_high, range))
    return detail::fail_with(ERROR_INVALID_PARAMETER);
  range.l_type = (flags & LOCKFILE_EXCLUSIVE_LOCK) ? F_WRLCK : F_RDLCK;
  return apply_lock(file, (flags & LOCKFILE_FAIL_IMMEDIATELY) ? F_OFD_SETLK : F_OFD_SETLKW, range);
}

BOOL UnlockFileEx(HANDLE file, DWORD reserved, DWORD length_low, DWORD length_high, OVERLAPPED* overlapped) {
  struct flock range;
  if (reserved != 0 || !lock_range(overlapped, length_low, length_high, range))
    return detail::fail_with(ERROR_INVALID_PARAMETER);
  range.l_type = F_UNLCK;
  return apply_lock(file, F_OFD_SETLK, range);
}

}  // namespace qel::platform
