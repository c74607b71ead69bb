// Sessions of processes: the kernel's audit login session stands for the Terminal Services
// session.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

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
// its pid since, and the file is opened anew.
class session_files {
 public:
  std::optional<std::string> read(DWORD pid) {
    std::lock_guard guard(lock_);
    entry& slot = slot_for(pid);
    if (slot.fd >= 0) {
      if (auto text = read_from_start(slot.fd)) return text;
      forget(slot);
    }
    const std::string path = detail::proc_path(pid, "sessionid");
    slot.fd = detail::retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
    if (slot.fd < 0) return std::nullopt;
    slot.pid = pid;
    return read_from_start(slot.fd);
  }

 private:
  struct entry {
    DWORD pid = 0;
    int fd = -1;
    std::uint64_t used = 0;
  };

  static std::optional<std::string> read_from_start(int fd) {
    char buffer[32];
    const ssize_t got = detail::retry_eintr([&] { return ::pread(fd, buffer, sizeof buffer, 0); });
    if (got < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(got));
  }

  static void forget(entry& slot) {
    ::close(slot.fd);
    slot.fd = -1;
  }

  // The pid's entry, else the least recently used one, emptied.
  entry& slot_for(DWORD pid) {
    entry* oldest = &entries_.front();
    for (entry& slot : entries_) {
      if (slot.fd >= 0 && slot.pid == pid) {
        slot.used = ++clock_;
        return slot;
      }
      if (slot.used < oldest->used) oldest = &slot;
    }
    if (oldest->fd >= 0) forget(*oldest);
    oldest->used = ++clock_;
    return *oldest;
  }

  std::mutex lock_;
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
