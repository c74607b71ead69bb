/*
 * Runs a TCP connection on a non-blocking descriptor, so that every wait happens in poll, where a
 * timeout or another thread can end it. One owner thread connects, sends and receives; abort may
 * come from elsewhere, setting a flag, shutting the socket down and signalling an eventfd that
 * wait also polls. Failures leave a WinHTTP code as the last error, with cancellation checked
 * ahead of the socket's own error.
 */
#include "platform/net/socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/detail/posix.h"
#include "platform/errhandlingapi.h"
#include "platform/winhttp.h"

namespace qel::platform::net {
namespace {

// getaddrinfo takes an IPv6 literal bare, so "[::1]" is passed as "::1".
std::string without_brackets(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

using platform::detail::fail_with;

}  // namespace

tcp_socket::tcp_socket() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// Takes no lock, so no other thread may still be inside abort.
tcp_socket::~tcp_socket() {
  if (fd_ >= 0) ::close(fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void tcp_socket::abort() noexcept {
  // Set before the wake-up, so the woken thread finds the flag and reports a cancellation.
  aborted_.store(true, std::memory_order_release);
  // shutdown makes a blocked send or receive fail at once; the eventfd also ends a connect or
  // handshake wait, where shutdown has no effect. Neither closes a descriptor the owner uses.
  {
    // Keeps connect_one from closing the descriptor meanwhile; its number could be reused, and
    // shutdown would hit something else.
    std::lock_guard lock(fd_lock_);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  if (wake_fd_ >= 0) {
    // wait polls the eventfd without reading it, so it stays readable and ends later waits as
    // well.
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
  }
}

bool tcp_socket::fail_io(int err) const {
  if (aborted()) return fail_with(ERROR_WINHTTP_OPERATION_CANCELLED);
  if (err == ETIMEDOUT) return fail_with(ERROR_WINHTTP_TIMEOUT);
  return fail_with(ERROR_WINHTTP_CONNECTION_ERROR);
}

bool tcp_socket::wait(short events, timeout_ms timeout) {
  pollfd fds[2] = {{fd_, events, 0}, {wake_fd_, POLLIN, 0}};
  for (;;) {
    if (aborted()) return fail_with(ERROR_WINHTTP_OPERATION_CANCELLED);
    // A timeout of zero or less waits without limit.
    const int ready = ::poll(fds, 2, timeout > 0 ? timeout : -1);
    if (ready < 0 && errno == EINTR) continue;  // the deadline restarts: good enough for EINTR
    if (ready < 0) return fail_io(errno);
    if (ready == 0) return fail_with(ERROR_WINHTTP_TIMEOUT);
    if (fds[1].revents != 0 || aborted()) return fail_with(ERROR_WINHTTP_OPERATION_CANCELLED);
    return true;  // readable, writable, or an error the next call reports
  }
}

// Tries one address, replacing the descriptor of any earlier attempt.
bool tcp_socket::connect_one(const sockaddr* address, socklen_t length, timeout_ms timeout) {
  {
    std::lock_guard lock(fd_lock_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  }
  if (fd_ < 0) return fail_with(ERROR_WINHTTP_CANNOT_CONNECT);
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd_, address, length) == 0) return true;
  if (errno != EINPROGRESS) return fail_with(ERROR_WINHTTP_CANNOT_CONNECT);
  if (!wait(POLLOUT, timeout)) return false;
  // Writability only says that the connect has finished; SO_ERROR says whether it succeeded.
  int err = 0;
  socklen_t err_length = sizeof err;
  ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &err_length);
  if (err != 0) return fail_with(ERROR_WINHTTP_CANNOT_CONNECT);
  return true;
}

bool tcp_socket::connect(const std::string& host, std::uint16_t port, timeout_ms timeout) {
  if (wake_fd_ < 0) return fail_with(ERROR_WINHTTP_INTERNAL_ERROR);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(without_brackets(host).c_str(), service.c_str(), &hints, &found) != 0 || !found)
    return fail_with(ERROR_WINHTTP_NAME_NOT_RESOLVED);
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
  // Each address gets the full timeout. A refusal moves on to the next one, but a timeout or
  // cancellation ends the search, so one silent address cannot multiply the wait.
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (connect_one(a->ai_addr, a->ai_addrlen, timeout)) return true;
    const DWORD code = GetLastError();
    if (code == ERROR_WINHTTP_OPERATION_CANCELLED || code == ERROR_WINHTTP_TIMEOUT) return false;
  }
  return false;
}

// False may come after part of the data has gone out, so the caller cannot simply repeat the call.
bool tcp_socket::write_all(const std::uint8_t* bytes, std::size_t count) {
  while (count > 0) {
    if (aborted()) return fail_with(ERROR_WINHTTP_OPERATION_CANCELLED);
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that could end the
    // process.
    const ssize_t sent = ::send(fd_, bytes, count, MSG_NOSIGNAL);
    if (sent > 0) {
      bytes += sent;
      count -= static_cast<std::size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait(POLLOUT, send_timeout_)) return false;
      continue;
    }
    return fail_io(errno);
  }
  return true;
}

// Returns the byte count, 0 at the peer's end of stream, or -1 on failure. The capacity must not
// be zero, as recv would then return 0 and look like the end.
long tcp_socket::read_some(std::uint8_t* buffer, std::size_t capacity) {
  for (;;) {
    if (aborted()) return fail_with(ERROR_WINHTTP_OPERATION_CANCELLED), -1;
    const ssize_t got = ::recv(fd_, buffer, capacity, 0);
    if (got > 0) return got;
    // The shutdown in abort also makes recv return 0, so the flag separates it from a normal end.
    if (got == 0) return aborted() ? (fail_with(ERROR_WINHTTP_OPERATION_CANCELLED), -1) : 0;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait(POLLIN, receive_timeout_)) return -1;
      continue;
    }
    return fail_io(errno), -1;
  }
}

// False before a socket exists or while it has no connected peer.
bool tcp_socket::peer_address(sockaddr_storage& address) const {
  socklen_t length = sizeof address;
  return fd_ >= 0 && ::getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0;
}

bool tcp_socket::local_address(sockaddr_storage& address) const {
  socklen_t length = sizeof address;
  return fd_ >= 0 && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0;
}

}  // namespace qel::platform::net
