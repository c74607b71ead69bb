// Private to the platform layer: the one transport of local RPC. Endpoint sockets in the RPC
// folder, bound under an flock of their name, reached only as sockets of that folder (never
// through a link), peers identified by SO_PEERCRED, frames sent and read whole.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "platform/rpc/wire.h"
#include "platform/rpcdce.h"

namespace qel::platform::rpc {

using clock = std::chrono::steady_clock;

// An owned descriptor.
class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
  unique_fd& operator=(unique_fd&& other) noexcept;
  ~unique_fd();
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// The RPC folder: QEL_RPC_DIR; else, for root, QEL_ROOT/run/qel-rpc (0755: every admitted
// account must reach it, while the runtime folder is 0700); else <runtime folder>/rpc.
std::string folder_path();
// The folder opened (O_PATH), created when missing; -1 when it is a link, not a folder, or
// writable by group or others (anybody could replace our sockets).
unique_fd open_folder(bool create);

// The socket's file name for an endpoint: its UTF-8 name, or for a name longer than 80 bytes
// its first 40 bytes, '~' and a 64-bit hash of the whole name in hexadecimal; "" when the
// endpoint cannot name a socket (empty, '/', NUL, "." or "..", more than 255 bytes).
std::string socket_name(const std::wstring& endpoint);

// A stable 64-bit hash of a name (FNV-1a), the same in every process.
std::uint64_t name_hash(std::string_view bytes);

// Accounts admitted to call this process's servers and trusted as servers: root, the effective
// user and QEL_RPC_ALLOWED_UIDS (comma-separated uids; when set it replaces the default of root
// and the effective user).
std::set<uid_t> allowed_uids();

struct peer_identity {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};
bool peer_of(int socket, peer_identity& peer);

// How long a connect waits at most for room in a listener's full backlog (peers connecting in a
// loop may fill it for a moment): well within a local call's default time-out (5 s).
inline constexpr clock::duration kConnectWait = std::chrono::seconds(1);

// A connected, blocking socket to the endpoint and its server's identity;
// RPC_S_SERVER_UNAVAILABLE when nothing listens there or the name is no socket, or when its
// backlog stayed full for `wait` (at most kConnectWait); RPC_S_ACCESS_DENIED when its server's
// uid is not trusted.
RPC_STATUS connect_endpoint(const std::wstring& endpoint, unique_fd& socket, peer_identity& server,
                            clock::duration wait = kConnectWait);

// The connect wait of a call whose time-out is `timeout_ms` (0: none set): kConnectWait, or the
// time-out when that is shorter.
clock::duration connect_wait_within(unsigned long timeout_ms);

// Binds and listens at the endpoint under the flock of its name, with the system's backlog
// (SOMAXCONN): RPC_S_DUPLICATE_ENDPOINT when a listener answers there, a stale socket is
// replaced.
// `file` identifies the socket file made (device, inode).
struct file_identity {
  dev_t device = 0;
  ino_t inode = 0;
};
RPC_STATUS listen_endpoint(const std::wstring& endpoint, unique_fd& listener, file_identity& file);
// Removes the endpoint's socket file while it is still the one bound (another server may have
// reclaimed the name since).
void remove_endpoint_socket(const std::wstring& endpoint, const file_identity& file);

// Sends a whole frame (callers serialise writes per socket): 0, or the errno of the failure
// (EPIPE: the peer closed; EAGAIN: it did not take the bytes within the send limit, or at once
// when not `wait`ing, a part of the frame perhaps sent).
int send_frame(int socket, const frame_header& header, std::string_view body, bool wait = true);
// Sends the rest of a frame (its encoded header and body) past the `sent` bytes that went out
// before, adding what goes out now to `sent`: 0 when all is out, or the errno as above.
int send_frame_part(int socket, std::span<const char> head, std::string_view body, std::size_t& sent, bool wait);

// How long a thread that expects bytes within microseconds (a caller awaiting its reply, a
// server's reader that has just answered) looks for them in zero-time polls before it sleeps in
// poll: a thread that sleeps is woken later, often on a processor that has gone idle, which
// costs far more than the bytes take to come. Between two looks it yields its processor to any
// thread waiting for it, so that a peer sharing the processor is not kept waiting; at most this
// long of processor time per wait. Long enough for a request between two endpoints of the
// bridge when eight callers send side by side (the answer then takes longer than with one).
inline constexpr clock::duration kExpectedBytesSpin = std::chrono::microseconds(100);

// Waits in poll until one of `waits` is ready or `until` passes (clock::time_point::max(): no
// limit), looking for them in zero-time polls for `spin` first: poll's result (0: none ready).
int wait_readable(pollfd* waits, nfds_t count, clock::time_point until, clock::duration spin = clock::duration::zero());

// Receives what the socket has, without waiting, into the parser: a large body straight into its
// own buffer, other bytes through `scratch`. recv's result; -1 with EAGAIN, nothing read, when
// the parser has no room (a bounded parser's body whose buffer its reader has not grown yet)
// and the socket has not ended.
ssize_t receive_into(int socket, frame_parser& parser, std::span<char> scratch);
// The bytes that have come to the socket and wait to be read.
std::size_t bytes_waiting(int socket);

// Reads what the socket has without sleeping, looking for it for up to `spin` first, and feeds
// the parser; timed_out when nothing came.
enum class receive_status { bytes, closed, timed_out };
receive_status receive_ready(int socket, frame_parser& parser, clock::duration spin);

// Waits for bytes until `deadline` (clock::time_point::max(): no limit) and feeds the parser;
// looks for them without sleeping for `spin` first.
receive_status receive_some(int socket, frame_parser& parser, clock::time_point deadline,
                            clock::duration spin = clock::duration::zero());

}  // namespace qel::platform::rpc
