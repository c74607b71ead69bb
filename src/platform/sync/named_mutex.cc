// Named mutexes across processes: flock on a lock file that records its owner's pid.
#include "platform/sync/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/config.h"
#include "platform/detail/handles.h"
#include "platform/detail/paths.h"
#include "platform/detail/posix.h"
#include "platform/errhandlingapi.h"
#include "platform/sync/waitable.h"
#include "platform/synchapi.h"
#include "platform/winerror.h"

namespace qel::platform {
namespace detail {

class named_mutex : public kernel_object {
 public:
  explicit named_mutex(int fd) : fd_(fd) {}
  ~named_mutex() override { ::close(fd_); }  // drops the lock; a recorded pid stays: abandoned
  named_mutex(const named_mutex&) = delete;
  named_mutex& operator=(const named_mutex&) = delete;

  // Takes the lock without blocking; false when another holder has it.
  bool try_lock() {
    return retry_eintr([&] { return ::flock(fd_, LOCK_EX | LOCK_NB); }) == 0;
  }
  bool lock() {
    return retry_eintr([&] { return ::flock(fd_, LOCK_EX); }) == 0;
  }
  void unlock() { ::flock(fd_, LOCK_UN); }

  // Whether a pid is recorded: an owner that never released.
  bool pid_recorded() const {
    char byte = 0;
    return ::pread(fd_, &byte, 1, 0) == 1;
  }
  // No sync: the record only has to outlive its process, which the page cache does; after a
  // machine crash the lock folder under /run is empty anyway, and a stale record then only
  // makes the next run say "abandoned". A sync here cost a whole disk flush per run.
  // A record that cannot be written only turns a later "abandoned" into "finished".
  void record_owner() {
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd_, 0) != 0) return;
    if (::pwrite(fd_, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) return;
  }
  void clear_owner() {
    if (::ftruncate(fd_, 0) != 0) return;
  }

  // Owns the lock now; WAIT_ABANDONED when the previous owner never released it.
  DWORD take() {
    const bool abandoned = pid_recorded();
    record_owner();
    owned_ = true;
    return abandoned ? WAIT_ABANDONED : WAIT_OBJECT_0;
  }

  bool owned_ = false;

 private:
  int fd_;
};

std::shared_ptr<named_mutex> named_mutex_of(HANDLE handle) {
  return std::dynamic_pointer_cast<named_mutex>(lookup_handle(handle));
}

// The named mutex's wait; the caller has checked that the handle is one.
DWORD wait_named_mutex(named_mutex& mutex, DWORD milliseconds) {
  if (mutex.owned_) return WAIT_OBJECT_0;
  if (milliseconds == INFINITE) {
    if (!mutex.lock()) return fail_errno(), WAIT_FAILED;
    return mutex.take();
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    if (mutex.try_lock()) return mutex.take();
    if (errno != EWOULDBLOCK) return fail_errno(), WAIT_FAILED;
    if (std::chrono::steady_clock::now() >= deadline) return WAIT_TIMEOUT;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace detail

namespace {

std::string lock_folder() {
  if (auto folder = config::setting("QEL_LOCK_DIR"); folder && !folder->empty()) return *folder;
  return config::machine_lock_dir_path();
}

// Whose folders a run trusts: root's always; another account's only when that account runs.
bool trusted_owner(uid_t owner) { return owner == 0 || owner == ::geteuid(); }

// The lock folder's parent, decided on its descriptor: a folder of a trusted owner that no other
// account can write, or sticky (as /tmp), so that nobody else can rename or remove the lock
// folder in it and put another one in its place; -1 with last error set.
int open_lock_parent(const std::string& parent) {
  const auto open_parent = [&] { return ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); };
  int fd = open_parent();
  if (fd < 0 && errno == ENOENT) {
    for (std::size_t at = 1; at <= parent.size(); ++at)
      if (at == parent.size() || parent[at] == '/') ::mkdir(parent.substr(0, at).c_str(), 0755);
    fd = open_parent();
  }
  if (fd < 0) return detail::fail_errno(errno, detail::missing_kind::path), -1;
  struct stat facts {};
  if (::fstat(fd, &facts) != 0) return detail::fail_errno(), ::close(fd), -1;
  const bool others_write = (facts.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (facts.st_mode & S_ISVTX) == 0;
  if (!trusted_owner(facts.st_uid) || others_write) return detail::fail_with(ERROR_ACCESS_DENIED), ::close(fd), -1;
  return fd;
}

// The folder itself, decided on its descriptor: a folder, not a link, of a trusted owner, and
// writable by its owner alone, so that no other account makes, swaps or removes a lock file in
// it. Root made it when root runs: no other account can create anything in root's parent
// (/run), so none can have made the folder first.
bool acceptable_lock_folder(int fd) {
  struct stat facts {};
  if (::fstat(fd, &facts) != 0) return detail::fail_errno();
  if (!S_ISDIR(facts.st_mode) || !trusted_owner(facts.st_uid) || (facts.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return detail::fail_with(ERROR_ACCESS_DENIED);
  return TRUE;
}

// The folder, made 0755 by the first run that may write its parent: every account reaches and
// opens the lock files in it, only its owner makes them; -1 with last error set.
int open_lock_folder(const std::string& folder) {
  const std::size_t slash = folder.find_last_of('/');
  const std::string parent_path = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
  const std::string name = slash == std::string::npos ? folder : folder.substr(slash + 1);
  const int parent = open_lock_parent(parent_path);
  if (parent < 0) return -1;
  const bool made = ::mkdirat(parent, name.c_str(), 0755) == 0;
  const int mkdir_error = errno;
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const int open_error = errno;
  ::close(parent);
  if (fd < 0) {
    // Missing, and this account may not make it: the error of the attempt to make it.
    const int error = open_error == ENOENT && mkdir_error != EEXIST ? mkdir_error : open_error;
    return detail::fail_errno(error, detail::missing_kind::path), -1;
  }
  if (made) ::fchmod(fd, 0755);  // the mode mkdir gave went through the umask
  if (!acceptable_lock_folder(fd)) return ::close(fd), -1;
  return fd;
}

// The lock file: never through a link, never blocking on a FIFO, a regular file of a trusted
// owner; made open to every account (0666), so that each can open, wait for and release the
// lock that the folder's owner made. -1 with last error set.
int open_lock_file(int folder, const std::string& name) {
  constexpr int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = -1;
  bool made = false;
  for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
    fd = ::openat(folder, name.c_str(), flags);
    if (fd >= 0 || errno != ENOENT) break;
    fd = ::openat(folder, name.c_str(), flags | O_CREAT | O_EXCL, 0666);
    made = fd >= 0;
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return detail::fail_errno(), -1;
  struct stat facts {};
  if (::fstat(fd, &facts) != 0 || !S_ISREG(facts.st_mode) || !trusted_owner(facts.st_uid)) {
    ::close(fd);
    return detail::fail_with(ERROR_ACCESS_DENIED), -1;
  }
  // A file made by an older build, or through the umask, is opened up to every account.
  if ((made || facts.st_uid == ::geteuid()) && (facts.st_mode & 07777) != 0666) ::fchmod(fd, 0666);
  return fd;
}

std::string lock_file_name(std::wstring_view name) {
  std::string file = detail::native_path(name);
  for (char& c : file)
    if (c == '/' || c == '\\') c = '_';
  return file;
}

}  // namespace

// The security attributes are not read: every account may open, wait for and release a named
// mutex, which is what the program's one named mutex asks for.
HANDLE CreateMutexW(SECURITY_ATTRIBUTES*, BOOL initial_owner, LPCWSTR name) {
  if (name == nullptr || *name == L'\0') return detail::fail_with(ERROR_NOT_SUPPORTED), nullptr;
  const int folder = open_lock_folder(lock_folder());
  if (folder < 0) return nullptr;
  const int fd = open_lock_file(folder, lock_file_name(name));
  ::close(folder);
  if (fd < 0) return nullptr;
  auto mutex = std::make_shared<detail::named_mutex>(fd);
  DWORD code = ERROR_SUCCESS;
  if (!mutex->try_lock()) {
    code = ERROR_ALREADY_EXISTS;
  } else if (mutex->pid_recorded()) {
    // Left by an owner that died: the caller's wait takes it as abandoned.
    mutex->unlock();
    code = ERROR_ALREADY_EXISTS;
  } else if (initial_owner) {
    mutex->take();
  } else {
    mutex->unlock();
  }
  HANDLE handle = detail::insert_handle(mutex);
  SetLastError(code);
  return handle;
}

BOOL ReleaseMutex(HANDLE handle) {
  auto mutex = detail::named_mutex_of(handle);
  if (!mutex) return detail::fail_with(ERROR_INVALID_HANDLE);
  if (!mutex->owned_) return detail::fail_with(ERROR_NOT_OWNER);
  mutex->clear_owner();
  mutex->owned_ = false;
  mutex->unlock();
  return TRUE;
}

}  // namespace qel::platform
