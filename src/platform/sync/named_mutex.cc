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

// The folder, opened as a folder and never through a link; -1 with last error set.
int open_lock_folder(const std::string& folder) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT) return fd >= 0 ? fd : (detail::fail_errno(), -1);
    const std::size_t slash = folder.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
      const std::string parent = folder.substr(0, slash);
      for (std::size_t at = 1; at <= parent.size(); ++at)
        if (at == parent.size() || parent[at] == '/') ::mkdir(parent.substr(0, at).c_str(), 0755);
    }
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return detail::fail_errno(), -1;
  }
  return detail::fail_with(ERROR_PATH_NOT_FOUND), -1;
}

std::string lock_file_name(std::wstring_view name) {
  std::string file = detail::native_path(name);
  for (char& c : file)
    if (c == '/' || c == '\\') c = '_';
  return file;
}

}  // namespace

HANDLE CreateMutexW(SECURITY_ATTRIBUTES*, BOOL initial_owner, LPCWSTR name) {
  if (name == nullptr || *name == L'\0') return detail::fail_with(ERROR_NOT_SUPPORTED), nullptr;
  const int folder = open_lock_folder(lock_folder());
  if (folder < 0) return nullptr;
  const int fd = ::openat(folder, lock_file_name(name).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  const int open_error = errno;
  ::close(folder);
  if (fd < 0) return detail::fail_errno(open_error), nullptr;
  struct stat facts {};
  if (::fstat(fd, &facts) != 0 || !S_ISREG(facts.st_mode)) {
    ::close(fd);
    return detail::fail_with(ERROR_ACCESS_DENIED), nullptr;
  }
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
