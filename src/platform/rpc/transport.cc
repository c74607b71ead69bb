// The one transport of local RPC (see transport.h).
#include "platform/rpc/transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/config.h"
#include "platform/detail/posix.h"
#include "platform/rpc/warnings.h"
#include "platform/unicode.h"

namespace qel::platform::rpc {
namespace {

constexpr std::size_t kMaxNameBytes = 255;
constexpr std::size_t kLongNameBytes = 80;
constexpr std::size_t kKeptPrefixBytes = 40;
constexpr int kSendLimitMs = 10000;

// The longest prefix of at most `limit` bytes that ends on a UTF-8 character boundary.
std::string utf8_prefix(const std::string& text, std::size_t limit) {
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// The path of a name inside an open folder: short enough for sun_path whatever the folder.
bool address_in(int folder, const std::string& name, sockaddr_un& address) {
  const std::string path = "/proc/self/fd/" + std::to_string(folder) + "/" + name;
  if (path.size() >= sizeof address.sun_path) return false;
  address = {};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Connects to the socket of that name in the folder: the socket itself, never a link.
RPC_STATUS connect_in(int folder, const std::string& name, unique_fd& socket, clock::duration wait) {
  struct stat info {};
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(info.st_mode))
    return RPC_S_SERVER_UNAVAILABLE;
  sockaddr_un address{};
  if (!address_in(folder, name, address)) return RPC_S_INVALID_ENDPOINT_FORMAT;
  unique_fd made(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (made.get() < 0) return RPC_S_OUT_OF_MEMORY;
  // A local stream socket connects at once while the listener's backlog has room; when peers
  // connecting in a loop have filled it, the kernel lets the connect wait for room up to the
  // socket's send limit: here `wait` in all. Nobody listening is no server at once.
  const auto until = clock::now() + std::clamp(wait, clock::duration(std::chrono::milliseconds(1)), kConnectWait);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - clock::now()).count();
    if (left <= 0) return RPC_S_SERVER_UNAVAILABLE;
    const timeval limit{static_cast<time_t>(left / 1000000), static_cast<suseconds_t>(left % 1000000)};
    ::setsockopt(made.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(made.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
    if (errno != EINTR) return RPC_S_SERVER_UNAVAILABLE;  // refused, or the backlog stayed full
  }
  socket = std::move(made);
  return RPC_S_OK;
}

bool parse_uid_list(const std::string& text, std::set<uid_t>& uids) {
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    const std::string item = text.substr(at, comma - at);
    if (item.empty() || item.size() > 10 || item.find_first_not_of("0123456789") != std::string::npos) return false;
    const unsigned long long value = std::stoull(item);
    if (value > 0xFFFFFFFEull) return false;
    uids.insert(static_cast<uid_t>(value));
    at = comma + 1;
  }
  return true;
}

}  // namespace

unique_fd& unique_fd::operator=(unique_fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

unique_fd::~unique_fd() {
  if (fd_ >= 0) ::close(fd_);
}

std::string folder_path() {
  if (auto folder = config::setting("QEL_RPC_DIR")) return *folder;
  if (::geteuid() == 0) return config::under_root("/run/qel-rpc");
  return config::runtime_dir_path() + "/rpc";
}

unique_fd open_folder(bool create) {
  const std::string path = folder_path();
  if (create) {
    // The parents are the layer's runtime folders (or the test's); the folder itself open to
    // every admitted account for reading and searching, to its owner alone for writing.
    if (!config::setting("QEL_RPC_DIR") && ::geteuid() != 0) config::runtime_dir();
    std::string parent = path.substr(0, path.rfind('/'));
    if (!parent.empty() && ::access(parent.c_str(), F_OK) != 0) {
      for (std::size_t at = 1; (at = path.find('/', at)) != std::string::npos; ++at)
        ::mkdir(path.substr(0, at).c_str(), 0755);
    }
    if (::mkdir(path.c_str(), 0755) == 0) ::chmod(path.c_str(), 0755);
  }
  unique_fd folder(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) return {};
  struct stat info {};
  if (::fstat(folder.get(), &info) != 0 || !S_ISDIR(info.st_mode) || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
      (info.st_uid != 0 && info.st_uid != ::geteuid()))
    return {};
  return folder;
}

std::string socket_name(const std::wstring& endpoint) {
  if (endpoint.find(L'\0') != std::wstring::npos) return {};
  const std::string name = unicode::wide_to_utf8(endpoint);
  if (name.empty() || name.size() > kMaxNameBytes || name == "." || name == ".." || name.find('/') != std::string::npos)
    return {};
  if (name.size() <= kLongNameBytes) return name;
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(name_hash(name)));
  return utf8_prefix(name, kKeptPrefixBytes) + "~" + hash;
}

std::uint64_t name_hash(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char byte : bytes) hash = (hash ^ byte) * 0x100000001b3ull;
  return hash;
}

std::set<uid_t> allowed_uids() {
  std::set<uid_t> uids;
  const auto configured = config::setting("QEL_RPC_ALLOWED_UIDS");
  if (configured && parse_uid_list(*configured, uids)) return uids;
  if (configured) warn_invalid_setting("QEL_RPC_ALLOWED_UIDS", *configured, "0," + std::to_string(::geteuid()));
  return {0, ::geteuid()};
}

bool peer_of(int socket, peer_identity& peer) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
  peer = {credentials.pid, credentials.uid, credentials.gid};
  return true;
}

clock::duration connect_wait_within(unsigned long timeout_ms) {
  if (timeout_ms == 0) return kConnectWait;
  return std::min<clock::duration>(kConnectWait, std::chrono::milliseconds(timeout_ms));
}

RPC_STATUS connect_endpoint(const std::wstring& endpoint, unique_fd& socket, peer_identity& server,
                            clock::duration wait) {
  const std::string name = socket_name(endpoint);
  if (name.empty()) return RPC_S_INVALID_ENDPOINT_FORMAT;
  const unique_fd folder = open_folder(false);
  if (folder.get() < 0) return RPC_S_SERVER_UNAVAILABLE;
  unique_fd made;
  if (const RPC_STATUS status = connect_in(folder.get(), name, made, wait); status != RPC_S_OK) return status;
  // Anybody else could have put a socket of that name in place and would learn what we send.
  if (!peer_of(made.get(), server)) return RPC_S_CALL_FAILED;
  const auto trusted = allowed_uids();
  if (server.uid != 0 && server.uid != ::geteuid() && trusted.count(server.uid) == 0) return RPC_S_ACCESS_DENIED;
  timeval limit{kSendLimitMs / 1000, 0};
  ::setsockopt(made.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  socket = std::move(made);
  return RPC_S_OK;
}

RPC_STATUS listen_endpoint(const std::wstring& endpoint, unique_fd& listener, file_identity& file) {
  const std::string name = socket_name(endpoint);
  if (name.empty()) return RPC_S_INVALID_ENDPOINT_FORMAT;
  const unique_fd folder = open_folder(true);
  if (folder.get() < 0) return RPC_S_CANT_CREATE_ENDPOINT;
  // Two servers binding one name at once: one of them sees the other's live socket.
  const unique_fd lock(
      ::openat(folder.get(), (name + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (lock.get() < 0 || detail::retry_eintr([&] { return ::flock(lock.get(), LOCK_EX); }) != 0)
    return RPC_S_CANT_CREATE_ENDPOINT;
  struct stat info {};
  if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISSOCK(info.st_mode)) return RPC_S_CANT_CREATE_ENDPOINT;  // not ours to replace
    unique_fd probe;
    sockaddr_un address{};
    if (address_in(folder.get(), name, address)) {
      probe = unique_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      // A full backlog (EAGAIN) is a live listener too.
      if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 || errno == EAGAIN)
        return RPC_S_DUPLICATE_ENDPOINT;
    }
    ::unlinkat(folder.get(), name.c_str(), 0);  // stale: nobody listens
  }
  // Bound by its own path when that fits, so that the socket shows under its name (ss -xl);
  // else through the open folder.
  sockaddr_un address{};
  const std::string path = folder_path() + "/" + name;
  if (path.size() < sizeof address.sun_path) {
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  } else if (!address_in(folder.get(), name, address)) {
    return RPC_S_INVALID_ENDPOINT_FORMAT;
  }
  unique_fd made(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (made.get() < 0) return RPC_S_OUT_OF_MEMORY;
  const auto admitted = allowed_uids();
  bool others = false;
  for (uid_t uid : admitted) others |= uid != 0 && uid != ::geteuid();
  // Connecting needs write permission on the socket: open to all only when other accounts are
  // admitted; SO_PEERCRED decides who is served.
  const mode_t old_mask = ::umask(others ? 0111 : 0177);
  const int bound = ::bind(made.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::umask(old_mask);
  if (bound != 0) return RPC_S_CANT_CREATE_ENDPOINT;
  ::fchmodat(folder.get(), name.c_str(), others ? 0666 : 0600, 0);
  struct stat made_file {};
  if (::fstatat(folder.get(), name.c_str(), &made_file, AT_SYMLINK_NOFOLLOW) != 0) return RPC_S_CANT_CREATE_ENDPOINT;
  file = {made_file.st_dev, made_file.st_ino};
  // The system's backlog: peers that connect and close in a loop find it full only for moments.
  if (::listen(made.get(), SOMAXCONN) != 0) return RPC_S_CANT_CREATE_ENDPOINT;
  listener = std::move(made);
  return RPC_S_OK;
}

void remove_endpoint_socket(const std::wstring& endpoint, const file_identity& file) {
  const std::string name = socket_name(endpoint);
  const unique_fd folder = open_folder(false);
  if (name.empty() || folder.get() < 0) return;
  const unique_fd lock(::openat(folder.get(), (name + ".lock").c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (lock.get() < 0 || detail::retry_eintr([&] { return ::flock(lock.get(), LOCK_EX); }) != 0) return;
  struct stat there {};
  if (::fstatat(folder.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && there.st_dev == file.device &&
      there.st_ino == file.inode)
    ::unlinkat(folder.get(), name.c_str(), 0);
}

int send_frame(int socket, const frame_header& header, std::string_view body, bool wait) {
  const auto head = encode_header(header, static_cast<std::uint32_t>(body.size()));
  std::size_t sent = 0;
  return send_frame_part(socket, head, body, sent, wait);
}

int send_frame_part(int socket, std::span<const char> head, std::string_view body, std::size_t& sent, bool wait) {
  iovec parts[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(body.data()), body.size()}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = body.empty() ? 1 : 2;
  // Past what went out before: the rest of the part it ended in, then the parts after it.
  const auto skip = [&message](std::size_t bytes) {
    while (bytes > 0) {
      iovec& part = message.msg_iov[0];
      const std::size_t taken = std::min(bytes, part.iov_len);
      part.iov_base = static_cast<char*>(part.iov_base) + taken;
      part.iov_len -= taken;
      bytes -= taken;
      if (part.iov_len == 0 && message.msg_iovlen > 1) {
        ++message.msg_iov;
        --message.msg_iovlen;
      }
    }
  };
  skip(sent);
  const int flags = MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT);
  std::size_t left = head.size() + body.size() - sent;
  while (left > 0) {
    const ssize_t put = ::sendmsg(socket, &message, flags);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return put < 0 ? errno : EPIPE;
    left -= static_cast<std::size_t>(put);
    sent += static_cast<std::size_t>(put);
    skip(static_cast<std::size_t>(put));
  }
  return 0;
}

int wait_readable(pollfd* waits, nfds_t count, clock::time_point until, clock::duration spin) {
  if (spin > clock::duration::zero()) {
    // The spin ends at `until` too: no deadline is late for it.
    const auto spin_end = std::min(clock::now() + spin, until);
    for (;;) {
      const int ready = ::poll(waits, count, 0);
      if (ready != 0) return ready;
      if (clock::now() >= spin_end) break;
      // The peer may be waiting for this very processor: it runs first (when nothing else
      // waits, this returns at once).
      ::sched_yield();
    }
  }
  int wait_ms = -1;
  if (until != clock::time_point::max()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - clock::now()).count();
    wait_ms = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
  }
  return ::poll(waits, count, wait_ms);
}

ssize_t receive_into(int socket, frame_parser& parser, std::span<char> scratch) {
  const std::span<char> room = parser.body_room();
  // A bounded parser takes what it has room for.
  const std::size_t push_room = room.empty() ? parser.push_room() : 0;
  if (room.empty() && push_room == 0) {
    // Nothing is taken until the reader has made room, but the socket's end is seen.
    char byte = 0;
    if (::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return 0;
    errno = EAGAIN;
    return -1;
  }
  const std::span<char> into = room.empty() ? scratch.first(std::min(push_room, scratch.size())) : room;
  const ssize_t got = ::recv(socket, into.data(), into.size(), MSG_DONTWAIT);
  if (got <= 0) return got;
  if (room.empty())
    parser.push(scratch.data(), static_cast<std::size_t>(got));
  else
    parser.body_received(static_cast<std::size_t>(got));
  return got;
}

std::size_t bytes_waiting(int socket) {
  int waiting = 0;
  return ::ioctl(socket, FIONREAD, &waiting) == 0 && waiting > 0 ? static_cast<std::size_t>(waiting) : 0;
}

receive_status receive_ready(int socket, frame_parser& parser, clock::duration spin) {
  // Without a spin the socket is read at once: a reader woken for its bytes finds them there.
  if (spin > clock::duration::zero()) {
    pollfd entry{socket, POLLIN, 0};
    const int ready = wait_readable(&entry, 1, clock::now() + spin, spin);
    if (ready < 0 && errno != EINTR) return receive_status::closed;
    if (ready <= 0) return receive_status::timed_out;
  }
  char buffer[65536];
  const ssize_t got = receive_into(socket, parser, buffer);
  if (got > 0) return receive_status::bytes;
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return receive_status::timed_out;
  return receive_status::closed;
}

receive_status receive_some(int socket, frame_parser& parser, clock::time_point deadline, clock::duration spin) {
  char buffer[65536];
  for (;;) {
    if (deadline != clock::time_point::max() && clock::now() >= deadline) return receive_status::timed_out;
    // In poll, never in recv: a reader asleep in recv is woken each time the peer reads what
    // this side sent (the socket's send space grows), poll only for bytes or the end.
    pollfd entry{socket, POLLIN, 0};
    const int ready = wait_readable(&entry, 1, deadline, std::exchange(spin, clock::duration::zero()));
    if (ready < 0 && errno != EINTR) return receive_status::closed;
    if (ready <= 0) continue;
    const ssize_t got = receive_into(socket, parser, buffer);
    if (got > 0) return receive_status::bytes;
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return receive_status::closed;
  }
}

}  // namespace qel::platform::rpc
