// What local RPC servers send on their connections (see server_state.h): a frame goes out as far
// as the socket takes it within a moment (1 ms, room for a peer that is reading), the rest waits
// in the connection's output until the socket is writable again (the serving pool's set of
// writers tells), so that no serving thread waits longer for a peer to read. The output counts
// in the budget the memory it holds, not the bytes of its frames.
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <optional>

#include "platform/rpc/server_pool.h"
#include "platform/rpc/server_state.h"

namespace qel::platform::rpc {
namespace {

// The send limit (10 s; tests set it).
std::atomic<std::int64_t> send_limit_ms{
    std::chrono::duration_cast<std::chrono::milliseconds>(kAnswerSendLimit).count()};

bool would_block(int failure) { return failure == EAGAIN || failure == EWOULDBLOCK; }

// What waits in the output is held as the memory it takes: a frame of up to kPackedFrameBytes
// is copied into a piece of packed frames (first kFirstPackedBytes, then kPackedBytes once the
// output holds that much), a larger one is a piece of its own, its body moved in. So thousands
// of small answers a peer leaves unread hold about their bytes, counted as they are held. (A
// piece of packed frames leaves an allocator room for its own guard bytes within 4 or 64 KiB.)
constexpr std::size_t kPackedFrameBytes = 4 * 1024;
constexpr std::size_t kFirstPackedBytes = 4 * 1024 - 129;
constexpr std::size_t kPackedBytes = 63 * 1024 - 1;
// A piece's own memory beside its bytes: the list's node around it.
constexpr std::uint64_t kPieceBytes = sizeof(output_piece) + 2 * sizeof(void*);

std::uint64_t memory_of(const output_piece& piece) { return kPieceBytes + heap_bytes_of(piece.bytes); }

// Sends as much of the frame as the socket takes by `until`, waiting for room meanwhile.
int send_by(int socket, std::span<const char> head, std::string_view body, std::size_t& sent, clock::time_point until) {
  for (;;) {
    const int failure = send_frame_part(socket, head, body, sent, false);
    if (!would_block(failure)) return failure;
    const auto left = until - clock::now();
    if (left <= clock::duration::zero()) return failure;
    pollfd entry{socket, POLLOUT, 0};
    const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(left);
    const timespec timeout{static_cast<time_t>(wait.count() / 1'000'000'000),
                           static_cast<long>(wait.count() % 1'000'000'000)};
    if (::ppoll(&entry, 1, &timeout, nullptr) <= 0) return failure;
  }
}

// The output goes, with its budget (write_lock held).
void drop_output(server_connection& c) {
  release_bytes(c.budget, std::exchange(c.output_bytes, 0));
  c.output.clear();
}

// Shuts the connection (write_lock held): its reader sees the end and ends it.
void shut(server_connection& c) {
  drop_output(c);
  c.output_closed = true;
  ::shutdown(c.socket.get(), SHUT_RDWR);
}

// Asks the pool to look at the connection by `when` (see on_due in server_connections.cc).
void look_by(server_connection& c, clock::time_point when) {
  {
    std::lock_guard guard(c.lock);
    if (when >= c.looked_at_by) return;
    c.looked_at_by = when;
  }
  pool::look_at_by(c.serial, when);
}

// The output waits for the socket: the pool tells when it takes more, or its deadline comes.
void arm(server_connection& c) {
  pool::watch_writable(c.socket.get(), c.serial);
  look_by(c, c.output_progress + answer_send_limit());
}

// Sends what the output holds, oldest first, as far as the socket takes it; each piece that has
// gone gives its memory back (write_lock held): false when the socket failed.
bool flush(server_connection& c) {
  bool taken = false;
  int failure = 0;
  while (!c.output.empty()) {
    output_piece& piece = c.output.front();
    const std::size_t before = piece.sent;
    failure = send_frame_part(c.socket.get(), std::span<const char>(piece.head.data(), piece.head_bytes), piece.bytes,
                              piece.sent, false);
    taken = taken || piece.sent != before;
    if (failure != 0) break;
    const std::uint64_t memory = memory_of(piece);
    c.output.pop_front();
    c.output_bytes -= memory;
    release_bytes(c.budget, memory);
  }
  if (taken) c.output_progress = clock::now();
  return failure == 0 || would_block(failure);
}

// Takes `memory` more for the output: within its limit (past it only for the first piece of an
// empty output) and the connection's shares of the budget.
bool make_room(server_connection& c, std::uint64_t memory, bool first) {
  if (!first && c.output_bytes + memory > kMostOutputBytes) return false;
  if (!reserve_bytes(c.budget, memory, c.limits)) return false;
  c.output_bytes += memory;
  return true;
}

// Copies what is left of a small frame (past its `sent` bytes) to the end of the output's last
// piece of packed frames, or of a new one: false when that finds no room.
bool pack(server_connection& c, std::span<const char> head, std::string_view body, std::size_t sent, bool first) {
  const std::size_t left = head.size() + body.size() - sent;
  output_piece* last = c.output.empty() || c.output.back().head_bytes != 0 ? nullptr : &c.output.back();
  if (last == nullptr || last->bytes.capacity() - last->bytes.size() < left) {
    std::string packed;
    packed.reserve(std::max(left, c.output_bytes < kPackedBytes ? kFirstPackedBytes : kPackedBytes));
    output_piece piece;
    piece.bytes = std::move(packed);
    if (!make_room(c, memory_of(piece), first)) return false;
    last = &c.output.emplace_back(std::move(piece));
  }
  if (sent < head.size()) {
    last->bytes.append(head.data() + sent, head.size() - sent);
    last->bytes.append(body);
  } else {
    last->bytes.append(body.substr(sent - head.size()));
  }
  return true;
}

// Keeps what is left of the frame in the output (a large frame's body moved there): false when
// it finds no room.
bool queue(server_connection& c, const std::array<char, kHeaderBytes>& head, std::string& body, std::size_t sent,
           bool first) {
  if (kHeaderBytes + body.size() - sent <= kPackedFrameBytes) return pack(c, head, body, sent, first);
  output_piece piece;
  piece.head = head;
  piece.head_bytes = kHeaderBytes;
  piece.bytes = std::move(body);
  piece.sent = sent;
  if (!make_room(c, memory_of(piece), first)) return false;
  c.output.push_back(std::move(piece));
  return true;
}

}  // namespace

clock::duration answer_send_limit() { return std::chrono::milliseconds(send_limit_ms.load()); }

void set_answer_send_limit(std::chrono::milliseconds limit) { send_limit_ms.store(limit.count()); }

void send_or_queue(server_connection& connection, const frame_header& header, std::string& body) {
  server_connection& c = connection;
  const auto head = encode_header(header, static_cast<std::uint32_t>(body.size()));
  std::lock_guard writing(c.write_lock);
  if (c.output_closed) return;
  if (!c.output.empty() && !flush(c)) return shut(c);
  std::size_t sent = 0;
  const bool first = c.output.empty();
  if (first) {
    const int failure = send_by(c.socket.get(), head, body, sent, clock::now() + kTakenAtOnce);
    if (failure == 0) return;
    if (!would_block(failure)) return shut(c);
  }
  if (!queue(c, head, body, sent, first)) return shut(c);
  if (!first) return;  // the socket is watched already
  c.output_progress = clock::now();
  arm(c);
}

int output_writable(server_connection& connection) {
  std::lock_guard writing(connection.write_lock);
  if (connection.output_closed || connection.output.empty()) return -1;
  if (!flush(connection)) {
    shut(connection);
    return -1;
  }
  if (connection.output.empty()) return connection.socket.get();
  arm(connection);
  return -1;
}

clock::time_point check_output(server_connection& connection) {
  std::lock_guard writing(connection.write_lock);
  if (connection.output_closed || connection.output.empty()) return clock::time_point::max();
  const auto due = connection.output_progress + answer_send_limit();
  if (due > clock::now()) return due;
  shut(connection);
  return clock::time_point::max();
}

void close_output(server_connection& connection) {
  std::lock_guard writing(connection.write_lock);
  drop_output(connection);
  connection.output_closed = true;
}

std::optional<std::size_t> output_heap_bytes(server_connection& connection) {
  std::unique_lock writing(connection.write_lock, std::try_to_lock);  // a test's look never waits for a writer
  if (!writing.owns_lock()) return std::nullopt;
  std::size_t bytes = 0;
  for (const output_piece& piece : connection.output) bytes += memory_of(piece);
  return bytes;
}

}  // namespace qel::platform::rpc
