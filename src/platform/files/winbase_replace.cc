// Atomic replacement of a file's content (winbase.h, layer-only).
//
// The new content goes into a file beside the target, ".<name>.<16 hex digits>.tmp", which is
// renamed over it. That file is made unnamed (O_TMPFILE) where the file system allows and is
// linked under its name only once written and flushed, so a replacement killed while it writes
// leaves nothing behind. One killed between that link and the rename, or on a file system
// without unnamed files, leaves the temporary: each replacement holds an exclusive flock on its
// own from its creation to its end, so the next replacement of the same file removes every
// temporary that nobody holds.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cwchar>
#include <string>
#include <string_view>
#include <vector>

#include "platform/detail/faults.h"
#include "platform/detail/handles.h"
#include "platform/detail/paths.h"
#include "platform/detail/posix.h"
#include "platform/errhandlingapi.h"
#include "platform/fileapi.h"
#include "platform/files/file_object.h"
#include "platform/handleapi.h"
#include "platform/winbase.h"
#include "platform/winerror.h"

namespace qel::platform {
namespace {

constexpr std::size_t kTagDigits = 16;
constexpr std::string_view kTemporarySuffix = ".tmp";
// New names tried when a fresh temporary is taken from under us (see create_named).
constexpr int kCreateAttempts = 3;

// ".<name>.<16 hex digits>.tmp" in the same folder: hidden, and never the name of a file that
// a folder watcher follows, so replacing a watched file reports only its rename onto the name.
std::wstring temporary_name_beside(LPCWSTR path) {
  std::uint64_t tag = 0;
  while (::getrandom(&tag, sizeof tag, 0) < 0 && errno == EINTR) {
  }
  wchar_t suffix[24];
  std::swprintf(suffix, 24, L".%016llx.tmp", static_cast<unsigned long long>(tag));
  const std::wstring whole(path);
  const std::size_t cut = whole.find_last_of(L"/\\");
  const std::size_t name_at = cut == std::wstring::npos ? 0 : cut + 1;
  return whole.substr(0, name_at) + L"." + whole.substr(name_at) + suffix;
}

std::string file_name_of(const std::string& native) { return native.substr(native.find_last_of('/') + 1); }

// A temporary of the file whose native name is `target`, as temporary_name_beside makes them.
bool is_temporary_of(std::string_view entry, const std::string& target) {
  const std::size_t prefix = target.size() + 2;  // '.', the name, '.'
  if (entry.size() != prefix + kTagDigits + kTemporarySuffix.size()) return false;
  if (entry[0] != '.' || entry.substr(1, target.size()) != target || entry[prefix - 1] != '.') return false;
  if (!entry.ends_with(kTemporarySuffix)) return false;
  const std::string_view tag = entry.substr(prefix, kTagDigits);
  return std::all_of(tag.begin(), tag.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes `path` when it is a regular file that no replacement holds. Every decision is made on
// the file that was opened: O_PATH opens nothing a device could act on, and the descriptor that
// takes the lock is opened from it, so no file swapped in under the name is locked or judged.
void remove_if_abandoned(const std::string& path) {
  const int handle = detail::retry_eintr([&] { return ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); });
  if (handle < 0) return;
  struct stat held {};
  if (::fstat(handle, &held) == 0 && S_ISREG(held.st_mode)) {
    const std::string self = "/proc/self/fd/" + std::to_string(handle);
    const int file = detail::retry_eintr([&] { return ::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); });
    struct stat named {};
    if (file >= 0 && ::flock(file, LOCK_EX | LOCK_NB) == 0 && ::lstat(path.c_str(), &named) == 0 &&
        same_file(held, named))
      ::unlink(path.c_str());
    if (file >= 0) ::close(file);
  }
  ::close(handle);
}

// The temporaries that replacements of `native` left when they were killed: best effort, since a
// folder that cannot be listed cannot hold any that this replacement could remove.
void remove_abandoned_temporaries(const std::string& native) {
  const std::string folder = detail::parent_of(native);
  const std::string target = file_name_of(native);
  std::vector<std::string> found;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(dir))
      if (is_temporary_of(entry->d_name, target)) found.emplace_back(entry->d_name);
    ::closedir(dir);
  }
  for (const std::string& name : found) remove_if_abandoned(folder + "/" + name);
}

// The file that receives the new content, its lock and its name.
class new_file {
 public:
  explicit new_file(LPCWSTR path) : path_(path) {}
  new_file(const new_file&) = delete;
  new_file& operator=(const new_file&) = delete;
  // Unless the rename happened: the file goes, and its name with it. The lock goes last; the
  // last error stays the one of the step that failed.
  ~new_file() {
    const DWORD error = GetLastError();
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    if (named_) ::unlink(native_.c_str());
    if (lock_ >= 0) ::close(lock_);
    SetLastError(error);
  }

  BOOL create() {
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
      temporary_ = temporary_name_beside(path_);
      native_ = detail::native_path(temporary_);
      if (const int done = create_unnamed(); done >= 0) return done;
      if (const int done = create_named(); done >= 0) return done;
    }
    return detail::fail_with(ERROR_SHARING_VIOLATION);
  }
  HANDLE handle() const { return handle_; }
  BOOL close_handle() {
    const HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return CloseHandle(handle);
  }
  // An unnamed file gets its name now that its content is complete.
  BOOL name() {
    if (named_) return TRUE;
    const std::string self = "/proc/self/fd/" + std::to_string(lock_);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, native_.c_str(), AT_SYMLINK_FOLLOW) != 0)
      return detail::fail_errno(errno, detail::missing_kind::path);
    named_ = true;
    return TRUE;
  }
  BOOL rename_over() {
    if (!MoveFileExW(temporary_.c_str(), path_, MOVEFILE_REPLACE_EXISTING)) return FALSE;
    named_ = false;
    return TRUE;
  }

 private:
  // 1 made, 0 failed (last error set), -1 not available here: the named way is tried. A failure
  // injected for the creation of the temporary applies here too; "not supported" stands for a
  // file system without unnamed files.
  int create_unnamed() {
    if (auto error = detail::injected_failure("CreateFileW", native_)) {
      if (*error == ERROR_NOT_SUPPORTED) return -1;
      return detail::fail_with(*error);
    }
    // The file is linked at the end through /proc/self/fd; without /proc it could not be.
    if (::access("/proc/self/fd", X_OK) != 0) return -1;
    const std::string folder = detail::parent_of(native_);
    const int fd = detail::retry_eintr([&] { return ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666); });
    // Any failure (no unnamed files, a missing folder, no right) is left to the named way, which
    // reports it as the creation of a file does.
    if (fd < 0) return -1;
    handle_ = detail::insert_handle(std::make_shared<detail::file_object>(fd, native_, GENERIC_WRITE));
    // Nobody else can open a file without a name, so its lock is never taken.
    return hold_lock(fd) == 1 ? 1 : 0;
  }

  // 1 made, 0 failed, -1 taken from under us before the lock held it: try again, another name.
  int create_named() {
    // A fresh name created exclusively: no link or file planted under it is written through.
    handle_ = CreateFileW(temporary_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) return 0;
    named_ = true;
    auto object = detail::lookup_as<detail::file_object>(handle_);
    if (!object) return 0;
    // Between the creation and the lock, a replacement that listed the folder may have taken the
    // file as abandoned: it holds the lock then, or has removed the name.
    const int held = hold_lock(object->fd());
    struct stat st {};
    if (held == 1 && ::fstat(lock_, &st) == 0 && st.st_nlink > 0) return 1;
    if (held == 0) return 0;
    discard();
    return -1;
  }

  // 1 held: a second descriptor of the file (the same open file) holds the flock until the end,
  // after the handle was closed; 0 failed (last error set); -1 somebody else holds it.
  int hold_lock(int fd) {
    if (auto error = detail::injected_failure("flock", native_)) return detail::fail_with(*error);
    lock_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (lock_ < 0) return detail::fail_errno();
    if (::flock(lock_, LOCK_EX | LOCK_NB) == 0) return 1;
    if (errno != EWOULDBLOCK) return detail::fail_errno();
    detail::fail_with(ERROR_SHARING_VIOLATION);
    return -1;
  }

  void discard() {
    CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    if (named_) ::unlink(native_.c_str());
    named_ = false;
    ::close(lock_);
    lock_ = -1;
  }

  LPCWSTR path_;
  std::wstring temporary_;
  std::string native_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  int lock_ = -1;
  bool named_ = false;
};

// The replaced file's permission bits, and as root its owner and group, carry over to the new
// file (a link in its place is not followed; a missing file leaves the new one as created).
bool keep_ownership(LPCWSTR path, HANDLE file) {
  struct stat old {};
  if (::lstat(detail::native_path(path).c_str(), &old) != 0 || !S_ISREG(old.st_mode)) return true;
  auto object = detail::lookup_as<detail::file_object>(file);
  if (!object) return false;
  // chown first: it clears the set-id bits that chmod then restores.
  if (::geteuid() == 0 && ::fchown(object->fd(), old.st_uid, old.st_gid) != 0) return detail::fail_errno();
  if (::fchmod(object->fd(), old.st_mode & 07777) != 0) return detail::fail_errno();
  return true;
}

bool write_whole(HANDLE file, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  for (std::size_t done = 0; done < size;) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
    DWORD written = 0;
    const BOOL ok = WriteFile(file, bytes + done, chunk, &written, nullptr);
    // A short write that claims success would leave a truncated file behind a success.
    if (ok && written != chunk) SetLastError(ERROR_WRITE_FAULT);
    if (!ok || written != chunk) return false;
    done += written;
  }
  return true;
}

// Fails with the current last error, naming the step; the new file goes with its owner.
BOOL fail_at(replace_step step, replace_step* failed_step) {
  if (failed_step != nullptr) *failed_step = step;
  return FALSE;
}

}  // namespace

BOOL replace_file_atomically(LPCWSTR path, const void* data, std::size_t size, replace_step* failed_step) {
  if (failed_step != nullptr) *failed_step = replace_step::none;
  if (path == nullptr || (data == nullptr && size > 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  remove_abandoned_temporaries(detail::native_path(path));
  new_file file(path);
  if (!file.create()) return fail_at(replace_step::create, failed_step);
  if (!keep_ownership(path, file.handle()) || !write_whole(file.handle(), data, size))
    return fail_at(replace_step::write, failed_step);
  if (!FlushFileBuffers(file.handle())) return fail_at(replace_step::flush, failed_step);
  if (!file.close_handle()) return fail_at(replace_step::close, failed_step);
  if (!file.name() || !file.rename_over()) return fail_at(replace_step::rename, failed_step);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace qel::platform
