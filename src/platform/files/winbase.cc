/*
 * Moves, copies and renames files with POSIX calls, reporting failure as FALSE plus a last error.
 * A move tries a rename first and falls back to copy and delete across devices if the caller
 * allows it. A delayed move only adds a record, stamped with the boot id, to a list on disk;
 * RunPendingFileOperations later carries out the records of other boots. Changes to that list go
 * through one lock file, held from reading the list to replacing it.
 */
#include "platform/winbase.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/config.h"
#include "platform/detail/faults.h"
#include "platform/detail/paths.h"
#include "platform/detail/posix.h"
#include "platform/errhandlingapi.h"
#include "platform/files/file_object.h"
#include "platform/files/renames.h"
#include "platform/files/share_marks.h"
#include "platform/unicode.h"

namespace qel::platform {
namespace {

// Owns a descriptor for one scope, so the early returns of a copy close it; a negative value means
// nothing was opened.
struct fd_closer {
  int fd;
  ~fd_closer() {
    if (fd >= 0) ::close(fd);
  }
};

BOOL copy_bytes(int from, int to) {
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = detail::retry_eintr([&] { return ::read(from, buffer, sizeof buffer); });
    if (got < 0) return detail::fail_errno();
    if (got == 0) return TRUE;
    // write may take less than it was given: of 65536 bytes it may accept 40000, and the next
    // round sends the other 25536 from that offset. A result of 0 is reported as a full disk,
    // since repeating it might never end.
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = detail::retry_eintr([&] { return ::write(to, buffer + done, got - done); });
      if (put <= 0) return detail::fail_errno(put == 0 ? ENOSPC : errno);
      done += put;
    }
  }
}

BOOL copy_native(const std::string& from, const std::string& to, bool fail_if_exists) {
  fd_closer source{detail::retry_eintr([&] { return ::open(from.c_str(), O_RDONLY | O_CLOEXEC); })};
  if (source.fd < 0) return detail::fail_errno(errno, detail::missing_kind::file);
  struct stat st {};
  if (::fstat(source.fd, &st) != 0) return detail::fail_errno();
  // Opening a directory for reading succeeds, so the type has to be checked before a target is
  // created.
  if (!S_ISREG(st.st_mode)) return detail::fail_with(ERROR_ACCESS_DENIED);
  // O_EXCL makes an existing target an error, O_TRUNC empties it. O_NOFOLLOW refuses a symbolic
  // link as the last part of the name instead of writing through it.
  const int create = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (fail_if_exists ? O_EXCL : O_TRUNC);
  // The umask can remove bits from this mode; the fchmod after the copy sets the exact ones,
  // set-id bits included.
  fd_closer target{detail::retry_eintr([&] { return ::open(to.c_str(), create, st.st_mode & 0777); })};
  if (target.fd < 0)
    return detail::fail_errno(errno, detail::missing_kind::path, detail::errno_call::create_file);
  if (!copy_bytes(source.fd, target.fd)) {
    // Saved before the cleanup, so the caller gets the error of the copy itself.
    const DWORD error = GetLastError();
    ::unlink(to.c_str());  // no half copy under the new name
    return detail::fail_with(error);
  }
  ::fchmod(target.fd, st.st_mode & 07777);
  // Set after the last write, which would otherwise move the modification time to now.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::futimens(target.fd, times);
  return TRUE;
}

using detail::rename_native;

// The pending list: records of boot id, source and target (empty: delete), each ended by NUL,
// so that any file name survives.
std::string pending_list_path() { return config::under_root("/var/lib/qel/pending-file-operations"); }

// The kernel's id changes with each boot, which is how a record is known to come from an earlier
// one. A configured QEL_BOOT_ID takes precedence.
std::string current_boot_id() {
  if (auto id = config::setting("QEL_BOOT_ID")) return *id;
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

struct pending_operation {
  std::string boot, source, target;
};

std::vector<pending_operation> read_pending() {
  std::ifstream in(pending_list_path(), std::ios::binary);
  std::vector<pending_operation> list;
  pending_operation op;
  // An empty target still reads as a field because its NUL is consumed. A missing list, or a last
  // record that lacks a field, ends the loop without adding anything.
  while (std::getline(in, op.boot, '\0') && std::getline(in, op.source, '\0') && std::getline(in, op.target, '\0'))
    list.push_back(op);
  return list;
}

void make_parent_folders(const std::string& path) {
  const std::string dir = detail::parent_of(path);
  for (std::size_t pos = 1; pos != std::string::npos;) {
    pos = dir.find('/', pos + 1);
    ::mkdir(dir.substr(0, pos).c_str(), 0755);
  }
}

// Written to a temporary name and renamed into place, so a crash leaves the old list or the new.
bool write_pending(const std::vector<pending_operation>& list) {
  const std::string path = pending_list_path();
  std::string bytes;
  // Deleting "/a" in boot "b" is stored as b, NUL, /a, NUL, NUL.
  for (const auto& op : list) bytes += op.boot + '\0' + op.source + '\0' + op.target + '\0';
  const std::string temporary = path + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Checked before the rename, so a failed open or a full disk leaves the existing list in
    // place. The stream is closed at the end of this block, before the file gets its final name.
    if (!out.flush()) return false;
  }
  return ::rename(temporary.c_str(), path.c_str()) == 0;
}

// Processes share the list: each change holds an exclusive lock on a file beside it.
class pending_list_lock {
 public:
  pending_list_lock() {
    make_parent_folders(pending_list_path());
    fd_ = ::open((pending_list_path() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // Waits until any other holder is done; closing the descriptor in the destructor releases the
    // lock.
    if (fd_ >= 0) detail::retry_eintr([&] { return ::flock(fd_, LOCK_EX); });
  }
  ~pending_list_lock() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice.
  pending_list_lock(const pending_list_lock&) = delete;
  pending_list_lock& operator=(const pending_list_lock&) = delete;

 private:
  int fd_ = -1;
};

BOOL record_pending(const std::string& source, const std::string& target) {
  // Must be taken before the read: two processes that both read first would each write a list
  // without the other's record.
  const pending_list_lock lock;
  auto list = read_pending();
  list.push_back({current_boot_id(), source, target});
  return write_pending(list) ? TRUE : detail::fail_with(ERROR_ACCESS_DENIED);
}

// Tests one bit at a time until the shift drops the last bit and leaves 0, so a single unknown
// flag rejects the whole call. The outputs are only ever set to true; the caller initialises them
// to false.
bool parse_move_flags(DWORD flags, bool& replace, bool& copy_allowed, bool& delay) {
  for (DWORD bit = 1; bit != 0; bit <<= 1) {
    if (!(flags & bit)) continue;
    switch (bit) {
      case MOVEFILE_REPLACE_EXISTING: replace = true; break;
      case MOVEFILE_COPY_ALLOWED: copy_allowed = true; break;
      case MOVEFILE_DELAY_UNTIL_REBOOT: delay = true; break;
      case MOVEFILE_WRITE_THROUGH: break;  // rename(2) is complete when it returns
      default: return false;
    }
  }
  return true;
}

// A rename takes the file away from its name, and a replacement the replaced file: an open of
// either without delete sharing refuses it, as on Windows.
bool denies_renaming(const std::string& from, const std::string& to, bool replace) {
  return detail::others_deny_delete(from.c_str()) || (replace && detail::others_deny_delete(to.c_str()));
}

}  // namespace

BOOL MoveFileExW(LPCWSTR existing, LPCWSTR new_name, DWORD flags) {
  bool replace = false, copy_allowed = false, delay = false;
  // A null new name is valid only with the delay flag, where it becomes an empty target and so
  // means delete.
  if (existing == nullptr || !parse_move_flags(flags, replace, copy_allowed, delay) || (new_name == nullptr && !delay))
    return detail::fail_with(ERROR_INVALID_PARAMETER);
  const std::string from = detail::native_path(existing);
  const std::string to = new_name ? detail::native_path(new_name) : std::string();
  if (auto error = detail::injected_failure("MoveFileExW", from)) return detail::fail_with(*error);
  // A delayed move ends here, before the sharing check; neither file is touched yet.
  if (delay) return record_pending(from, to);
  if (denies_renaming(from, to, replace)) return detail::fail_with(ERROR_SHARING_VIOLATION);
  if (rename_native(from, to, replace)) return TRUE;
  // Relies on rename_native having set the last error. Only a move between devices can be replaced
  // by a copy; other failures go back to the caller unchanged.
  if (GetLastError() != ERROR_NOT_SAME_DEVICE || !copy_allowed) return FALSE;
  if (!copy_native(from, to, !replace)) return FALSE;
  // The source goes only after the copy is complete. If it cannot be removed, the call fails and
  // both files exist.
  if (::unlink(from.c_str()) != 0) return detail::fail_errno();
  return TRUE;
}

BOOL CopyFileW(LPCWSTR existing, LPCWSTR new_name, BOOL fail_if_exists) {
  if (existing == nullptr || new_name == nullptr) return detail::fail_with(ERROR_INVALID_PARAMETER);
  const std::string from = detail::native_path(existing);
  if (auto error = detail::injected_failure("CopyFileW", from)) return detail::fail_with(*error);
  return copy_native(from, detail::native_path(new_name), fail_if_exists);
}

// Runs due records in the order they were added and returns how many succeeded. With records from
// boots A, A and B during boot B, the first two run and the third is kept.
DWORD RunPendingFileOperations() {
  // Nothing recorded: nothing to lock or create. A list that appears meanwhile holds only
  // operations of this boot, which would be kept anyway.
  if (struct stat st{}; ::stat(pending_list_path().c_str(), &st) != 0 && errno == ENOENT) return 0;
  const pending_list_lock lock;
  const std::string boot = current_boot_id();
  std::vector<pending_operation> kept;
  DWORD done = 0;
  const auto list = read_pending();
  for (const auto& op : list) {
    if (op.boot == boot) {
      kept.push_back(op);
      continue;
    }
    // Like the boot-time step on Windows: an operation that fails is dropped, not retried.
    const bool ok = op.target.empty() ? ::unlink(op.source.c_str()) == 0 || ::rmdir(op.source.c_str()) == 0
                                      : ::rename(op.source.c_str(), op.target.c_str()) == 0;
    if (ok) ++done;
  }
  // Equal sizes mean nothing was due, so the file is not rewritten.
  if (kept.size() != list.size()) write_pending(kept);
  return done;
}

BOOL SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS info_class, LPVOID info, DWORD size) {
  auto object = detail::lookup_as<detail::file_object>(file);
  if (!object) return FALSE;
  const auto* rename = static_cast<const FILE_RENAME_INFO*>(info);
  // The size test comes first because the later ones read fields of the structure. FileNameLength
  // counts bytes: with a 4-byte WCHAR, 20 means five characters and 22 is refused.
  if (info_class != FileRenameInfo || rename == nullptr || size < offsetof(FILE_RENAME_INFO, FileName) ||
      rename->RootDirectory != nullptr || rename->FileNameLength % sizeof(WCHAR) != 0 ||
      offsetof(FILE_RENAME_INFO, FileName) + rename->FileNameLength > size)
    return detail::fail_with(ERROR_INVALID_PARAMETER);
  const std::wstring_view name(rename->FileName, rename->FileNameLength / sizeof(WCHAR));
  if (name.empty()) return detail::fail_with(ERROR_INVALID_PARAMETER);
  const std::string current = object->path();
  std::string target = detail::native_path(name);
  // A bare name stays in the file's present folder: "b" for "/data/a" becomes "/data/b".
  if (target.find('/') == std::string::npos) target = detail::parent_of(current) + "/" + target;
  if (auto error = detail::injected_failure("SetFileInformationByHandle", current)) return detail::fail_with(*error);
  if (detail::others_deny_delete(object->marks_fd()) ||
      (rename->ReplaceIfExists && detail::others_deny_delete(target.c_str())))
    return detail::fail_with(ERROR_SHARING_VIOLATION);
  if (!rename_native(current, target, rename->ReplaceIfExists)) return FALSE;
  // Updated only after success, since the next rename through this handle takes its source and
  // folder from this path.
  object->set_path(target);
  return TRUE;
}

}  // namespace qel::platform
