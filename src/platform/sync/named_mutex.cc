// Named mutexes across processes and accounts: a name in the abstract namespace of Unix sockets,
// which the kernel keeps for as long as the owner's socket is open.
//
// Chosen over a lock file: any account's first run on a freshly booted machine can take the
// name (there is no folder that only root could make, and nothing for the installation to
// make), there is no file another account could make first, swap or remove, and the kernel frees
// the name when its holder dies. Waiters connect to the owner's listening socket: the owner,
// releasing, tells each of them so before it lets the name go, so a link that ends without that
// word is an owner that died (abandoned).
#include "platform/sync/named_mutex.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/config.h"
#include "platform/detail/faults.h"
#include "platform/detail/handles.h"
#include "platform/detail/posix.h"
#include "platform/errhandlingapi.h"
#include "platform/sync/waitable.h"
#include "platform/synchapi.h"
#include "platform/unicode.h"
#include "platform/winerror.h"

namespace qel::platform {
namespace detail {

// The abstract address of a named mutex.
struct socket_address {
  sockaddr_un address{};
  socklen_t length = 0;
};

namespace {

using clock = std::chrono::steady_clock;

// What a releasing owner writes to each linked waiter before it lets the name go.
constexpr char kReleased = 'R';
// A waiter without a link to the owner (one that does not listen, a full backlog, an owner
// letting go) tries the name again after this pause; so does one whose link ended this soon
// while the name stayed taken (an owner that answers and hangs up costs a waiter little).
constexpr auto kRetryPause = std::chrono::milliseconds(10);
// A linked waiter tries the name at this interval too: an owner may keep a link open after it
// gave the name up.
constexpr auto kLinkedRecheck = std::chrono::milliseconds(200);
// How long a taker waits for a link whose owner let the name go to show how it ended.
constexpr int kLinkEndGrace = 20;  // milliseconds

// The folder QEL_ROOT names, spelt one way ("." and ".." resolved, separators single), so that
// every spelling of one sandbox shares its locks; "" for the machine itself.
std::string root_folder() {
  std::string root = config::root();
  if (root.empty()) return root;
  // By text alone: a look at the folder could resolve differently for accounts that may not
  // search all of it, and two accounts must never miss each other.
  root = std::filesystem::path(root).lexically_normal().string();
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}

// 64-bit FNV-1a: a short tag for a sandbox's folder (not a secret: any account may take any name).
std::string root_tag(const std::string& root) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const unsigned char byte : root) hash = (hash ^ byte) * 1099511628211ull;
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

// The abstract name of `name` (UTF-8), without its leading zero byte: "qel-lock/" and the name on
// a machine; under a QEL_ROOT, "qel-lock/<tag of that folder>/" and the name, so that each
// sandbox has a name space of its own.
std::string abstract_name(const std::string& name) {
  const std::string root = root_folder();
  return "qel-lock/" + (root.empty() ? std::string() : root_tag(root) + "/") + name;
}

std::optional<socket_address> address_of(const std::string& name) {
  socket_address a;
  a.address.sun_family = AF_UNIX;
  if (name.size() + 1 > sizeof a.address.sun_path) return std::nullopt;
  name.copy(a.address.sun_path + 1, name.size());
  a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return a;
}

const sockaddr* as_sockaddr(const socket_address& a) { return reinterpret_cast<const sockaddr*>(&a.address); }

int unix_socket() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }

void close_keeping_errno(int fd) {
  const int error = errno;
  ::close(fd);
  errno = error;
}

// The name taken and listening, or -1 with errno (EADDRINUSE: another socket has it).
int take_name(const socket_address& a) {
  const int fd = unix_socket();
  if (fd < 0) return -1;
  if (::bind(fd, as_sockaddr(a), a.length) != 0 || ::listen(fd, SOMAXCONN) != 0) return close_keeping_errno(fd), -1;
  return fd;
}

// A connection to the name's listener, or -1 with errno (ECONNREFUSED: it does not listen or
// lets go; EAGAIN: its backlog is full).
int link_to(const socket_address& a) {
  const int fd = unix_socket();
  if (fd < 0) return -1;
  if (retry_eintr([&] { return ::connect(fd, as_sockaddr(a), a.length); }) != 0) return close_keeping_errno(fd), -1;
  return fd;
}

bool no_link_for_now(int error) { return error == ECONNREFUSED || error == EAGAIN; }

}  // namespace

class named_mutex : public kernel_object {
 public:
  named_mutex(std::string name, socket_address address) : name_(std::move(name)), address_(address) {}
  // Closing the owner's socket without the word releases the name: its waiters see "abandoned".
  ~named_mutex() override {
    if (owner_ >= 0) ::close(owner_);
    if (link_ >= 0) ::close(link_);
  }
  named_mutex(const named_mutex&) = delete;
  named_mutex& operator=(const named_mutex&) = delete;

  // Before the handle is published: owns `fd` (the name taken), or links to the owner.
  void own(int fd) { owner_ = fd; }
  void link() { start_link(); }

  bool owned() {
    std::lock_guard guard(state_lock_);
    return owner_ >= 0;
  }

  DWORD wait(DWORD milliseconds) {
    const std::optional<clock::time_point> deadline =
        milliseconds == INFINITE ? std::nullopt : std::optional(clock::now() + std::chrono::milliseconds(milliseconds));
    wait_turn turn(*this);
    if (!turn.take(deadline)) return WAIT_TIMEOUT;
    if (owned()) return WAIT_OBJECT_0;  // another thread's wait on this handle took it
    for (;;) {
      if (const int fd = take_name(address_); fd >= 0) return take(fd);
      if (errno != EADDRINUSE) return fail_errno(), WAIT_FAILED;
      abandoned_ = false;  // someone holds it now: the fate of an earlier owner no longer counts
      if (link_ < 0 && clock::now() >= relink_at_ && !start_link() && !no_link_for_now(errno))
        return fail_errno(), WAIT_FAILED;
      const clock::time_point now = clock::now();
      if (deadline && now >= *deadline) return WAIT_TIMEOUT;
      clock::time_point until = now + (link_ >= 0 ? kLinkedRecheck : kRetryPause);
      if (link_ < 0 && relink_at_ > now) until = relink_at_;
      if (deadline) until = std::min(until, *deadline);
      // The test-only fault point of a wait that finds the name taken.
      if (const std::optional<DWORD> error = injected_failure("WaitForSingleObject", name_))
        return fail_with(*error), WAIT_FAILED;
      watch(until);
    }
  }

  BOOL release() {
    std::lock_guard guard(state_lock_);
    if (owner_ < 0) return fail_with(ERROR_NOT_OWNER);
    // No waiter links up any more; each one already linked is told, then the name goes.
    ::shutdown(owner_, SHUT_RD);
    for (int waiter; (waiter = retry_eintr(
                          [&] { return ::accept4(owner_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); })) >= 0;) {
      ::send(waiter, &kReleased, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
      ::close(waiter);
    }
    ::close(owner_);
    owner_ = -1;
    return TRUE;
  }

 private:
  // One wait of this handle at a time: the turn is taken before the wait's deadline or not at all.
  class wait_turn {
   public:
    explicit wait_turn(named_mutex& mutex) : mutex_(mutex) {}
    wait_turn(const wait_turn&) = delete;
    wait_turn& operator=(const wait_turn&) = delete;
    ~wait_turn() {
      if (!taken_) return;
      std::lock_guard guard(mutex_.turn_lock_);
      mutex_.waiting_ = false;
      mutex_.turn_free_.notify_one();
    }
    bool take(std::optional<clock::time_point> deadline) {
      std::unique_lock guard(mutex_.turn_lock_);
      const auto free = [&] { return !mutex_.waiting_; };
      if (!deadline)
        mutex_.turn_free_.wait(guard, free);
      else if (!mutex_.turn_free_.wait_until(guard, *deadline, free))
        return false;
      return taken_ = mutex_.waiting_ = true;
    }

   private:
    named_mutex& mutex_;
    bool taken_ = false;
  };

  // During this handle's turn to wait (or before the handle is published).
  bool start_link() {
    link_ = link_to(address_);
    if (link_ < 0) return false;
    linked_at_ = clock::now();
    return true;
  }

  // Waits until `until`, or until the link ends: its first byte tells whether the owner
  // released. At most a few bytes are read, whatever an owner writes.
  void watch(clock::time_point until) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - clock::now()).count();
    const int timeout = static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
    if (link_ < 0) {
      ::poll(nullptr, 0, timeout);
      return;
    }
    pollfd end{link_, POLLIN | POLLRDHUP, 0};
    if (::poll(&end, 1, timeout) <= 0 || end.revents == 0) return;
    if (!link_ended()) return;
    if (clock::now() - linked_at_ < kRetryPause) relink_at_ = linked_at_ + kRetryPause;
  }

  // Whether the link has ended, without blocking; if so it is closed, and abandoned_ tells
  // whether the owner's word was missing.
  bool link_ended() {
    char word[16];
    const ssize_t got = ::recv(link_, word, sizeof word, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return false;
    abandoned_ = !(got > 0 && word[0] == kReleased);
    ::close(link_);
    link_ = -1;
    return true;
  }

  // The name taken: a link still open tells how the owner it reached let go (still open with
  // nothing to read: an owner that kept it after giving the name up, not one that died). An owner
  // that died frees its name a moment before it resets the links waiting for it: that moment
  // is waited out.
  DWORD take(int fd) {
    if (link_ >= 0) {
      pollfd end{link_, POLLIN | POLLRDHUP, 0};
      ::poll(&end, 1, kLinkEndGrace);
    }
    if (link_ >= 0 && !link_ended()) {
      ::close(link_);
      link_ = -1;
    }
    std::lock_guard guard(state_lock_);
    owner_ = fd;
    const bool abandoned = abandoned_;
    abandoned_ = false;
    return abandoned ? WAIT_ABANDONED : WAIT_OBJECT_0;
  }

  const std::string name_;
  const socket_address address_;
  std::mutex state_lock_;
  int owner_ = -1;  // the listening socket that holds the name while this handle owns it; state_lock_
  std::mutex turn_lock_;
  std::condition_variable turn_free_;
  bool waiting_ = false;  // a thread has this handle's turn to wait; turn_lock_
  // The members below belong to the thread whose turn it is.
  int link_ = -1;  // a connection to the owner while this handle waits
  clock::time_point linked_at_;
  clock::time_point relink_at_;
  bool abandoned_ = false;  // the last link ended without the owner's word
};

std::shared_ptr<named_mutex> named_mutex_of(HANDLE handle) {
  return std::dynamic_pointer_cast<named_mutex>(lookup_handle(handle));
}

DWORD wait_named_mutex(named_mutex& mutex, DWORD milliseconds) {
  if (mutex.owned()) return WAIT_OBJECT_0;
  return mutex.wait(milliseconds);
}

}  // namespace detail

std::wstring NamedMutexPlace(LPCWSTR name) {
  if (name == nullptr) return {};
  return L"@" + unicode::utf8_to_wide(detail::abstract_name(unicode::wide_to_utf8(name)));
}

// The security attributes are not read: every account may open, wait for and release a named
// mutex, which is what the program's one named mutex asks for.
HANDLE CreateMutexW(SECURITY_ATTRIBUTES*, BOOL initial_owner, LPCWSTR name) {
  if (name == nullptr || *name == L'\0') return detail::fail_with(ERROR_NOT_SUPPORTED), nullptr;
  const std::string text = unicode::wide_to_utf8(name);
  if (const std::optional<DWORD> error = detail::injected_failure("CreateMutexW", text))
    return detail::fail_with(*error), nullptr;
  const std::optional<detail::socket_address> address = detail::address_of(detail::abstract_name(text));
  if (!address) return detail::fail_with(ERROR_FILENAME_EXCED_RANGE), nullptr;
  auto mutex = std::make_shared<detail::named_mutex>(text, *address);
  DWORD code = ERROR_SUCCESS;
  if (const int fd = detail::take_name(*address); fd >= 0) {
    // An unowned mutex is kept by nobody: the next wait takes the name again.
    if (initial_owner)
      mutex->own(fd);
    else
      ::close(fd);
  } else if (errno == EADDRINUSE) {
    // Linked now, so that an owner that dies before this handle's wait leaves it abandoned.
    mutex->link();
    code = ERROR_ALREADY_EXISTS;
  } else {
    return detail::fail_errno(), nullptr;
  }
  HANDLE handle = detail::insert_handle(mutex);
  SetLastError(code);
  return handle;
}

BOOL ReleaseMutex(HANDLE handle) {
  auto mutex = detail::named_mutex_of(handle);
  if (!mutex) return detail::fail_with(ERROR_INVALID_HANDLE);
  return mutex->release();
}

}  // namespace qel::platform
