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
#include "platform/sync/waitable.h"
#include "platform/errhandlingapi.h"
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
  bool try_lock() { return retry_eintr([&] { return ::flock(fd_, LOCK_EX | LOCK_NB); }) == 0; }
  bool lock() { return retry_eintr([&] { return ::flock(fd_, LOCK_EX); }) == 0; }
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
  return config::under_root("/run/lock/qel");
}

// The folder, decided on the open descriptor: a folder, never reached through a link. When root
// runs, it must be root's: in a folder another account owns, that account could swap the lock
// file. Another account accepts a folder of root's or its own.
bool acceptable_lock_folder(int fd) {
  struct stat facts {};
  if (::fstat(fd, &facts) != 0) return detail::fail_errno();
  const uid_t self = ::geteuid();
  if (!S_ISDIR(facts.st_mode) || (facts.st_uid != 0 && (self == 0 || facts.st_uid != self)))
    return detail::fail_with(ERROR_ACCESS_DENIED);
  return TRUE;
}

// Every account opens, waits for and releases the lock, so the folder is made sticky and open
// to all (1777), as /tmp is; -1 with last error set.
int open_lock_folder(const std::string& folder) {
  bool made = false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      if (!acceptable_lock_folder(fd)) return ::close(fd), -1;
      if (made) ::fchmod(fd, 01777);  // the mode mkdir gave went through the umask
      return fd;
    }
    if (errno != ENOENT) return detail::fail_errno(), -1;
    const std::size_t slash = folder.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
      const std::string parent = folder.substr(0, slash);
      for (std::size_t at = 1; at <= parent.size(); ++at)
        if (at == parent.size() || parent[at] == '/') ::mkdir(parent.substr(0, at).c_str(), 0755);
    }
    made = ::mkdir(folder.c_str(), 01777) == 0;
    if (!made && errno != EEXIST) return detail::fail_errno(), -1;
  }
  return detail::fail_with(ERROR_PATH_NOT_FOUND), -1;
}

// The lock file: never through a link, never blocking on a FIFO, and a regular file; made open
// to every account (0666). An existing file is opened without O_CREAT, which the kernel refuses
// for another account's file in a sticky folder. -1 with last error set.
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
  if (::fstat(fd, &facts) != 0 || !S_ISREG(facts.st_mode)) {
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
