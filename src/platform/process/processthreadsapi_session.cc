// Sessions of processes: the kernel's audit login session stands for the Terminal Services
// session.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/detail/adaptive_mutex.h"
#include "platform/detail/posix.h"
#include "platform/errhandlingapi.h"
#include "platform/process/procfs.h"
#include "platform/processthreadsapi.h"
#include "platform/winerror.h"

namespace qel::platform {
namespace {

// The /proc/<pid>/sessionid files of the processes asked about lately, kept open and read again
// from the start: opening walks a path through /proc, which costs several times the read, and
// every incoming RPC call asks for its caller's session. An open file keeps naming the process
// it was opened for: once that process has gone its reads fail, also when another process has
// its pid since, and the file is opened anew. The lock covers the table alone: the servers'
// threads read their callers' files side by side, and a file dropped from the table meanwhile
// closes once its last reader is done with it.
class session_files {
 public:
  std::optional<std::string> read(DWORD pid) {
    if (const shared_fd kept = kept_file(pid)) {
      if (auto text = read_from_start(*kept)) return text;
      forget(pid, kept);
    }
    const std::string path = detail::proc_path(pid, "sessionid");
    const shared_fd opened = own(detail::retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (opened == nullptr) return std::nullopt;
    auto text = read_from_start(*opened);
    if (text) keep(pid, opened);
    return text;
  }

 private:
  using shared_fd = std::shared_ptr<const int>;

  struct entry {
    DWORD pid = 0;
    shared_fd fd;
    std::uint64_t used = 0;
  };

  static shared_fd own(int fd) {
    if (fd < 0) return nullptr;
    return shared_fd(new int(fd), [](const int* owned) {
      ::close(*owned);
      delete owned;
    });
  }

  static std::optional<std::string> read_from_start(int fd) {
    char buffer[32];
    const ssize_t got = detail::retry_eintr([&] { return ::pread(fd, buffer, sizeof buffer, 0); });
    if (got < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(got));
  }

  shared_fd kept_file(DWORD pid) {
    std::lock_guard guard(lock_);
    entry* slot = slot_of(pid);
    if (slot == nullptr) return nullptr;
    slot->used = ++clock_;
    return slot->fd;
  }

  // Drops the pid's file unless another reader has put a new one there meanwhile.
  void forget(DWORD pid, const shared_fd& failed) {
    std::lock_guard guard(lock_);
    if (entry* slot = slot_of(pid); slot != nullptr && slot->fd == failed) slot->fd.reset();
  }

  // The pid's entry (a reader beside this one may have kept a file for it), else the least
  // recently used one.
  void keep(DWORD pid, const shared_fd& opened) {
    std::lock_guard guard(lock_);
    entry* slot = slot_of(pid);
    if (slot == nullptr) {
      slot = &entries_.front();
      for (entry& other : entries_)
        if (other.used < slot->used) slot = &other;
    }
    *slot = entry{pid, opened, ++clock_};
  }

  // Under the lock: the entry that holds a file of the pid, or null.
  entry* slot_of(DWORD pid) {
    for (entry& slot : entries_)
      if (slot.fd != nullptr && slot.pid == pid) return &slot;
    return nullptr;
  }

  detail::adaptive_mutex lock_;
  std::array<entry, 8> entries_{};
  std::uint64_t clock_ = 0;
};

session_files& files() {
  static auto* made = new session_files;  // outlives every thread that may still ask
  return *made;
}

}  // namespace

BOOL ProcessIdToSessionId(DWORD pid, DWORD* session_id) {
  if (session_id == nullptr) return detail::fail_with(ERROR_INVALID_PARAMETER);
  const auto text = files().read(pid);
  if (!text || text->empty() || text->find_first_not_of("0123456789\n") != std::string::npos || text->size() > 12)
    return detail::fail_with(ERROR_INVALID_PARAMETER);
  const unsigned long long value = std::stoull(*text);
  // 4294967295 ("unset") is a process outside any login session: the services' session 0.
  *session_id = value >= 0xFFFFFFFFull ? 0 : static_cast<DWORD>(value);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace qel::platform
