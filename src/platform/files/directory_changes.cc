// Folder change notifications (ReadDirectoryChangesW, GetOverlappedResult, CancelIoEx) on
// inotify: each folder handle opened for overlapped I/O gets, on its first read, an inotify watch
// of the folder it holds and a thread that turns the watch's events into Windows records.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/detail/faults.h"
#include "platform/detail/paths.h"
#include "platform/detail/posix.h"
#include "platform/errhandlingapi.h"
#include "platform/fileapi.h"
#include "platform/files/file_object.h"
#include "platform/ioapiset.h"
#include "platform/synchapi.h"
#include "platform/thread_start.h"
#include "platform/unicode.h"
#include "platform/winbase.h"
#include "platform/winerror.h"
#include "platform/winnt.h"

namespace qel::platform {
namespace {

// Completion statuses kept in OVERLAPPED::Internal, as Windows keeps them.
constexpr ULONG_PTR kStatusSuccess = 0;
constexpr ULONG_PTR kStatusCancelled = 0xC0000120;
constexpr ULONG_PTR kStatusAccessDenied = 0xC0000022;

constexpr DWORD kKnownFilters =
    FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE;
// Events kept while no read is pending; beyond this the changes count as lost (an overflow).
constexpr std::size_t kBacklogLimit = 16384;
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::uint32_t kGoneMask = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

// The Windows action of an inotify event under the filter, or 0 when the filter leaves it out.
DWORD action_of(std::uint32_t mask, DWORD filter) {
  const bool folder = (mask & IN_ISDIR) != 0;
  const bool names = (filter & (folder ? FILE_NOTIFY_CHANGE_DIR_NAME : FILE_NOTIFY_CHANGE_FILE_NAME)) != 0;
  if (names && (mask & IN_CREATE)) return FILE_ACTION_ADDED;
  if (names && (mask & IN_DELETE)) return FILE_ACTION_REMOVED;
  if (names && (mask & IN_MOVED_FROM)) return FILE_ACTION_RENAMED_OLD_NAME;
  if (names && (mask & IN_MOVED_TO)) return FILE_ACTION_RENAMED_NEW_NAME;
  if (!folder && (filter & FILE_NOTIFY_CHANGE_LAST_WRITE) && (mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)))
    return FILE_ACTION_MODIFIED;
  return 0;
}

void put32(std::vector<std::uint8_t>& out, std::size_t at, DWORD value) { std::memcpy(out.data() + at, &value, 4); }

// Appends one DWORD-aligned record; returns its offset.
std::size_t append_record(std::vector<std::uint8_t>& out, DWORD action, const std::string& native_name) {
  const std::string name = unicode::wide_to_utf16le(unicode::path_to_wide(native_name));
  const std::size_t at = out.size();
  const std::size_t size = (sizeof(FILE_NOTIFY_INFORMATION) + name.size() + 3) & ~std::size_t{3};
  out.resize(at + size, 0);
  put32(out, at, static_cast<DWORD>(size));
  put32(out, at + 4, action);
  put32(out, at + 8, static_cast<DWORD>(name.size()));
  std::memcpy(out.data() + at + sizeof(FILE_NOTIFY_INFORMATION), name.data(), name.size());
  return at;
}

std::atomic_ref<ULONG_PTR> status_of(OVERLAPPED* overlapped) {
  return std::atomic_ref<ULONG_PTR>(overlapped->Internal);
}

}  // namespace

namespace detail {

class directory_watch {
 public:
  directory_watch(int inotify, int wake, int folder, int folder_watch, int parent_watch, std::string path)
      : inotify_(inotify),
        wake_(wake),
        folder_(folder),
        folder_watch_(folder_watch),
        parent_watch_(parent_watch),
        path_(std::move(path)) {
    thread_ = start_thread([this] { run(); });
  }
  // Stops the thread; a pending read completes as cancelled (the handle was closed).
  ~directory_watch() {
    stopping_.store(true);
    const std::uint64_t one = 1;
    if (::write(wake_, &one, sizeof one) < 0) {
    }
    thread_.join();
    {
      std::lock_guard guard(lock_);
      if (pending_) complete(kStatusCancelled, 0);
    }
    ::close(inotify_);
    ::close(wake_);
    ::close(folder_);
  }
  directory_watch(const directory_watch&) = delete;
  directory_watch& operator=(const directory_watch&) = delete;

  static std::shared_ptr<directory_watch> start(const file_object& folder) {
    const int inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify < 0) return fail(errno, -1, -1);
    const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) return fail(errno, inotify, -1);
    // The folder the handle holds, even when its path now names another one.
    const std::string held = "/proc/self/fd/" + std::to_string(folder.fd());
    const int folder_watch = ::inotify_add_watch(inotify, held.c_str(), kWatchMask);
    if (folder_watch < 0) return fail(errno, inotify, wake);
    // An open folder that is removed reports nothing of its own while a descriptor holds it; its
    // parent reports the name's removal, after which the folder's link count tells.
    const std::string path = folder.path();
    const int parent_watch =
        ::inotify_add_watch(inotify, parent_of(path).c_str(), IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR);
    const int own = ::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0);
    if (own < 0) return fail(errno, inotify, wake);
    return std::make_shared<directory_watch>(inotify, wake, own, folder_watch, parent_watch, path);
  }

  BOOL read(void* buffer, DWORD length, DWORD filter, OVERLAPPED* overlapped, bool lose_changes) {
    std::lock_guard guard(lock_);
    if (pending_) return fail_with(ERROR_INVALID_PARAMETER);
    if (lose_changes) overflow_ = true;
    overlapped->InternalHigh = 0;
    status_of(overlapped).store(STATUS_PENDING, std::memory_order_release);
    pending_ = request{static_cast<std::uint8_t*>(buffer), length, filter, overlapped};
    try_complete();
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }

  BOOL cancel(OVERLAPPED* overlapped) {
    std::lock_guard guard(lock_);
    if (!pending_ || (overlapped != nullptr && overlapped != pending_->overlapped)) return fail_with(ERROR_NOT_FOUND);
    complete(kStatusCancelled, 0);
    return TRUE;
  }

 private:
  struct change {
    int watch;
    std::uint32_t mask;
    std::string name;
  };
  struct request {
    std::uint8_t* buffer;
    DWORD length;
    DWORD filter;
    OVERLAPPED* overlapped;
  };

  static std::shared_ptr<directory_watch> fail(int err, int inotify, int wake) {
    if (inotify >= 0) ::close(inotify);
    if (wake >= 0) ::close(wake);
    fail_errno(err);
    return nullptr;
  }

  void run() {
    pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
    while (!stopping_.load()) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) continue;  // only the stop writes it
      if (fds[0].revents & POLLIN) drain();
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
    }
  }

  // Every event the watch holds now, into the backlog; then a pending read may complete.
  void drain() {
    alignas(inotify_event) char bytes[16384];
    std::vector<change> read_now;
    for (;;) {
      const ssize_t got = ::read(inotify_, bytes, sizeof bytes);
      if (got <= 0) break;
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(bytes + at);
        read_now.push_back({event->wd, event->mask, std::string(event->name, ::strnlen(event->name, event->len))});
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    std::lock_guard guard(lock_);
    for (auto& item : read_now) {
      if (item.mask & IN_Q_OVERFLOW) overflow_ = true;
      if (item.watch == parent_watch_ && parent_watch_ >= 0) {
        if (item.name == name_of(path_) && folder_vanished()) gone_ = true;
        continue;
      }
      if ((item.mask & kGoneMask) && item.watch == folder_watch_) gone_ = true;
      if (item.name.empty()) continue;
      if (backlog_.size() >= kBacklogLimit) {
        overflow_ = true;
        continue;
      }
      backlog_.push_back(std::move(item));
    }
    if (overflow_) backlog_.clear();
    try_complete();
  }

  // Under lock_: completes the pending read when there is something to report.
  void try_complete() {
    if (!pending_) return;
    if (overflow_) {
      overflow_ = false;
      backlog_.clear();
      return complete(kStatusSuccess, 0);
    }
    std::vector<std::uint8_t> out;
    std::size_t last = 0;
    DWORD last_action = 0;
    const std::string* last_name = nullptr;
    for (const auto& item : backlog_) {
      const DWORD action = action_of(item.mask, pending_->filter);
      if (action == 0) continue;
      // A write reports both the modification and the close: one record says it.
      if (last_name != nullptr && action == last_action && item.name == *last_name) continue;
      last = append_record(out, action, item.name);
      last_action = action;
      last_name = &item.name;
    }
    if (out.empty()) {
      backlog_.clear();
      // The changes before the folder went are reported first; then reads fail.
      if (gone_) complete(kStatusAccessDenied, 0);
      return;  // else nothing the filter asks for: the read stays pending
    }
    put32(out, last, 0);
    if (out.size() > pending_->length) {
      backlog_.clear();
      return complete(kStatusSuccess, 0);
    }
    std::memcpy(pending_->buffer, out.data(), out.size());
    backlog_.clear();
    complete(kStatusSuccess, static_cast<DWORD>(out.size()));
  }

  // Under lock_: the read ends; nothing touches its buffer afterwards.
  void complete(ULONG_PTR status, DWORD bytes) {
    OVERLAPPED* overlapped = pending_->overlapped;
    pending_.reset();
    overlapped->InternalHigh = bytes;
    status_of(overlapped).store(status, std::memory_order_release);
    SetEvent(overlapped->hEvent);
  }

  static std::string name_of(const std::string& path) {
    const std::size_t cut = path.find_last_of('/');
    return cut == std::string::npos ? path : path.substr(cut + 1);
  }
  // Removed (no link left), or its name now holds another file.
  bool folder_vanished() const {
    struct stat held {
    }, named{};
    if (::fstat(folder_, &held) != 0 || held.st_nlink == 0) return true;
    return ::stat(path_.c_str(), &named) != 0 || named.st_ino != held.st_ino || named.st_dev != held.st_dev;
  }

  const int inotify_;
  const int wake_;
  const int folder_;  // a descriptor of the folder itself, for its link count
  const int folder_watch_;
  const int parent_watch_;  // -1 when the parent could not be watched
  const std::string path_;
  std::atomic<bool> stopping_{false};
  std::mutex lock_;  // guards the fields below
  std::vector<change> backlog_;
  bool overflow_ = false;
  bool gone_ = false;
  std::optional<request> pending_;
  std::thread thread_;
};

}  // namespace detail

namespace {

std::mutex g_watch_creation;

// The watch of a folder handle, made on first use; null with the last error.
std::shared_ptr<detail::directory_watch> watch_of(detail::file_object& folder) {
  std::lock_guard guard(g_watch_creation);
  if (auto watch = folder.watch()) return watch;
  auto watch = detail::directory_watch::start(folder);
  if (watch) folder.set_watch(watch);
  return watch;
}

}  // namespace

BOOL ReadDirectoryChangesW(HANDLE directory, LPVOID buffer, DWORD buffer_length, BOOL watch_subtree,
                           DWORD notify_filter, LPDWORD bytes_returned, OVERLAPPED* overlapped,
                           LPOVERLAPPED_COMPLETION_ROUTINE completion_routine) {
  if (bytes_returned != nullptr) *bytes_returned = 0;
  auto folder = detail::lookup_as<detail::file_object>(directory);
  if (!folder) return FALSE;
  if (!folder->overlapped() || completion_routine != nullptr) return detail::fail_with(ERROR_NOT_SUPPORTED);
  if (watch_subtree || overlapped == nullptr || overlapped->hEvent == nullptr || notify_filter == 0 ||
      (notify_filter & ~kKnownFilters) != 0 || (buffer == nullptr && buffer_length > 0))
    return detail::fail_with(ERROR_INVALID_PARAMETER);
  // Test-only: 1022 makes this read report lost changes; any other code fails the call.
  bool lose_changes = false;
  if (auto error = detail::injected_failure_on("ReadDirectoryChangesW", *folder)) {
    if (*error != ERROR_NOTIFY_ENUM_DIR) return detail::fail_with(*error);
    lose_changes = true;
  }
  auto watch = watch_of(*folder);
  if (!watch) return FALSE;
  return watch->read(buffer, buffer_length, notify_filter, overlapped, lose_changes);
}

BOOL GetOverlappedResult(HANDLE file, OVERLAPPED* overlapped, LPDWORD transferred, BOOL wait) {
  if (!detail::lookup_as<detail::file_object>(file)) return FALSE;
  if (overlapped == nullptr) return detail::fail_with(ERROR_INVALID_PARAMETER);
  ULONG_PTR status = status_of(overlapped).load(std::memory_order_acquire);
  while (status == STATUS_PENDING) {
    if (!wait) return detail::fail_with(ERROR_IO_INCOMPLETE);
    if (WaitForSingleObject(overlapped->hEvent, INFINITE) == WAIT_FAILED) return FALSE;
    status = status_of(overlapped).load(std::memory_order_acquire);
    // The event may be shared with other work: wait again briefly rather than spin.
    if (status == STATUS_PENDING) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (transferred != nullptr) *transferred = static_cast<DWORD>(overlapped->InternalHigh);
  switch (status) {
    case kStatusSuccess:
      SetLastError(ERROR_SUCCESS);
      return TRUE;
    case kStatusCancelled:
      return detail::fail_with(ERROR_OPERATION_ABORTED);
    case kStatusAccessDenied:
      return detail::fail_with(ERROR_ACCESS_DENIED);
    default:
      return detail::fail_with(ERROR_GEN_FAILURE);
  }
}

BOOL CancelIoEx(HANDLE file, OVERLAPPED* overlapped) {
  auto object = detail::lookup_as<detail::file_object>(file);
  if (!object) return FALSE;
  auto watch = object->watch();
  if (!watch) return detail::fail_with(ERROR_NOT_FOUND);
  return watch->cancel(overlapped);
}

}  // namespace qel::platform
