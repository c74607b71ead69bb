#include "platform/files/share_marks.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/detail/posix.h"
#include "platform/fileapi.h"
#include "platform/winerror.h"

namespace qel::platform::detail {
namespace {

// One byte per mark, from kShareMarkBase on.
enum mark : int { has_read, has_write, has_delete, denies_read, denies_write, denies_delete, mark_count };

// Rounds of marking and looking before a conflict counts: an open that conflicts only with
// another one that is backing out of its own conflict at that moment tries again.
constexpr int kRounds = 4;

struct flock byte_of(mark which, short type) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = kShareMarkBase + which;
  range.l_len = 1;
  return range;
}

// Another open holds the mark. The kernel reports an open's neighbouring marks as one range;
// a lock reaching beyond the marks (a program's own lock of these bytes) is no mark of ours.
bool held_by_another(int fd, mark which) {
  struct flock probe = byte_of(which, F_WRLCK);
  if (retry_eintr([&] { return ::fcntl(fd, F_OFD_GETLK, &probe); }) != 0) return false;
  return probe.l_type == F_RDLCK && probe.l_start >= kShareMarkBase && probe.l_len > 0 &&
         probe.l_len <= kShareMarkBase + mark_count - probe.l_start;
}

// The marks an open takes: each right it has, each sharing it denies.
bool takes(const share_access& wanted, mark which) {
  switch (which) {
    case has_read:
      return wanted.read;
    case has_write:
      return wanted.write;
    case has_delete:
      return wanted.remove;
    case denies_read:
      return (wanted.share & FILE_SHARE_READ) == 0;
    case denies_write:
      return (wanted.share & FILE_SHARE_WRITE) == 0;
    case denies_delete:
      return (wanted.share & FILE_SHARE_DELETE) == 0;
    default:
      return false;
  }
}

// The mark of another open that refuses `which` of this open: a right meets its denial, a
// denial meets the right.
mark opposite(mark which) { return static_cast<mark>((which + 3) % mark_count); }

bool conflicts(int fd, const share_access& wanted) {
  for (int which = 0; which < mark_count; ++which)
    if (takes(wanted, static_cast<mark>(which)) && held_by_another(fd, opposite(static_cast<mark>(which)))) return true;
  return false;
}

void drop_marks(int fd) {
  struct flock all = byte_of(has_read, F_UNLCK);
  all.l_len = mark_count;
  retry_eintr([&] { return ::fcntl(fd, F_OFD_SETLK, &all); });
}

// False when a mark cannot be taken (no locks on this file system, or a lock of another program
// on these bytes): the open then goes unmarked.
bool set_marks(int fd, const share_access& wanted) {
  for (int which = 0; which < mark_count; ++which) {
    if (!takes(wanted, static_cast<mark>(which))) continue;
    struct flock range = byte_of(static_cast<mark>(which), F_RDLCK);
    if (retry_eintr([&] { return ::fcntl(fd, F_OFD_SETLK, &range); }) != 0) {
      drop_marks(fd);
      return false;
    }
  }
  return true;
}

// Read locks need a descriptor open for reading: one of the same file, through /proc.
int reading_descriptor(int fd) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return retry_eintr([&] { return ::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY); });
}

}  // namespace

// Marked first, looked second: of two opens that conflict and mark at once, each sees the other,
// so never both go on. The one that backs out looks once more without its marks; when the other
// has backed out too, it tries again.
DWORD take_share_marks(int fd, bool readable, const share_access& wanted, share_marks& marks) {
  marks = {};
  // An open without data rights (attributes only) takes no part, as on Windows.
  if (!wanted.read && !wanted.write && !wanted.remove) return ERROR_SUCCESS;
  const int holder = readable ? fd : reading_descriptor(fd);
  if (holder < 0) return ERROR_SUCCESS;
  DWORD result = ERROR_SHARING_VIOLATION;
  for (int round = 0; round < kRounds; ++round) {
    if (!set_marks(holder, wanted)) {
      result = ERROR_SUCCESS;
      break;
    }
    if (!conflicts(holder, wanted)) {
      marks = {holder, holder != fd};
      return ERROR_SUCCESS;
    }
    drop_marks(holder);
    if (conflicts(holder, wanted)) break;
    ::sched_yield();
  }
  if (holder != fd) ::close(holder);
  return result;
}

void release_share_marks(const share_marks& marks) {
  if (marks.fd < 0) return;
  drop_marks(marks.fd);
  if (marks.own) ::close(marks.fd);
}

bool others_deny_delete(int fd) { return held_by_another(fd, denies_delete); }

bool others_deny_delete(const char* native) {
  const int fd = retry_eintr([&] { return ::open(native, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY); });
  if (fd < 0) return false;
  struct stat st {};
  const bool denied = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && others_deny_delete(fd);
  ::close(fd);
  return denied;
}

bool others_write(int fd) { return held_by_another(fd, has_write); }

}  // namespace qel::platform::detail
