/*
 * Renames native paths and reads the present name of an open descriptor, leaving the last error
 * set on failure.
 */
#include "platform/files/renames.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/detail/posix.h"

namespace qel::platform::detail {

BOOL rename_native(const std::string& from, const std::string& to, bool replace) {
  // RENAME_NOREPLACE makes the kernel check and rename in one step; a separate existence test
  // would leave a gap for another process.
  const unsigned flags = replace ? 0 : RENAME_NOREPLACE;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) == 0) return TRUE;
  return fail_errno(errno, missing_kind::path);
}

std::string name_of_descriptor(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string name(256, '\0');
  for (;;) {
    const ssize_t got = ::readlink(link.c_str(), name.data(), name.size());
    if (got < 0) {
      fail_errno();
      return {};
    }
    // readlink cuts silently, so a full buffer counts as cut: 256 bytes of 256 means another try
    // with 512.
    if (static_cast<std::size_t>(got) < name.size()) {
      name.resize(static_cast<std::size_t>(got));
      break;
    }
    name.resize(name.size() * 2);
  }
  constexpr std::string_view deleted = " (deleted)";
  struct stat st {};
  // The link count protects a live file whose real name ends in the same words.
  if (::fstat(fd, &st) == 0 && st.st_nlink == 0 && name.ends_with(deleted)) name.resize(name.size() - deleted.size());
  return name;
}

}  // namespace qel::platform::detail
