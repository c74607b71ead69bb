#include "platform/file_writers.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/detail/faults.h"
#include "platform/detail/posix.h"
#include "platform/errhandlingapi.h"
#include "platform/files/file_object.h"
#include "platform/files/share_marks.h"
#include "platform/process/procfs.h"
#include "platform/winerror.h"

namespace qel::platform {
namespace {

enum class lease_answer { not_written, written, unknown };

// A read lease is refused (EAGAIN) while the file is open for writing anywhere. A writer that
// opens the file in the moment the lease is held breaks it with a signal to this process:
// SIGURG, whose default is to be ignored (SIGIO would end the process), and the lease is given
// back at once, so that writer waits no longer than that moment.
lease_answer ask_for_read_lease(int fd) {
  if (::fcntl(fd, F_SETSIG, SIGURG) != 0) return lease_answer::unknown;
  if (detail::retry_eintr([&] { return ::fcntl(fd, F_SETLEASE, F_RDLCK); }) == 0) {
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
    return lease_answer::not_written;
  }
  return errno == EAGAIN ? lease_answer::written : lease_answer::unknown;
}

// The access mode of a descriptor as /proc/<pid>/fdinfo/<fd> gives it ("flags:" in octal).
bool fdinfo_writes(DWORD pid, DWORD fd) {
  bool writes = false;
  detail::find_line(detail::proc_path(pid, ("fdinfo/" + std::to_string(fd)).c_str()), [&](std::string_view line) {
    constexpr std::string_view key = "flags:";
    if (!line.starts_with(key)) return false;
    const std::string value(line.substr(key.size()));
    writes = (std::strtoul(value.c_str(), nullptr, 8) & O_ACCMODE) != O_RDONLY;
    return true;
  });
  return writes;
}

enum class scan_answer { not_written, written, some_unseen };

// Every descriptor of the file in the processes whose descriptors this process may read; and
// whether some process's descriptors were out of its sight (a process that has gone meanwhile
// is not).
scan_answer readable_processes_write(const struct stat& file) {
  bool unseen = false;
  for (const DWORD pid : detail::read_task_ids("/proc")) {
    const std::string fds = detail::proc_path(pid, "fd");
    if (::faccessat(AT_FDCWD, fds.c_str(), R_OK | X_OK, AT_EACCESS) != 0) {
      unseen = unseen || (errno != ENOENT && errno != ESRCH);
      continue;
    }
    for (const DWORD fd : detail::read_task_ids(fds)) {
      struct stat target {};
      if (::stat((fds + "/" + std::to_string(fd)).c_str(), &target) != 0) continue;
      if (target.st_dev == file.st_dev && target.st_ino == file.st_ino && fdinfo_writes(pid, fd))
        return scan_answer::written;
    }
  }
  return unseen ? scan_answer::some_unseen : scan_answer::not_written;
}

}  // namespace

BOOL QueryFileWriters(HANDLE file, BOOL* written) {
  auto object = detail::lookup_as<detail::file_object>(file);
  if (!object) return FALSE;
  if (written == nullptr) return detail::fail_with(ERROR_INVALID_PARAMETER);
  const int fd = object->fd();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return detail::fail_errno();
  const int mode = ::fcntl(fd, F_GETFL);
  if (!S_ISREG(st.st_mode) || mode < 0 || (mode & O_ACCMODE) != O_RDONLY)
    return detail::fail_with(ERROR_INVALID_PARAMETER);
  if (auto error = detail::injected_failure_on("QueryFileWriters", *object)) return detail::fail_with(*error);
  bool found = detail::others_write(object->marks_fd());
  if (!found) {
    const lease_answer lease = ask_for_read_lease(fd);
    found = lease == lease_answer::written;
    if (lease == lease_answer::unknown) {
      const scan_answer scan = readable_processes_write(st);
      // A writer among the processes out of sight is as likely as none: not an answer.
      if (scan == scan_answer::some_unseen) return detail::fail_with(ERROR_ACCESS_DENIED);
      found = scan == scan_answer::written;
    }
  }
  *written = found ? TRUE : FALSE;
  return TRUE;
}

}  // namespace qel::platform
