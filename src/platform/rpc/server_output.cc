// What local RPC servers send on their connections (see server_state.h): a frame goes out as far
// as the socket takes it within a moment (1 ms, room for a peer that is reading), the rest waits
// in the connection's output until the socket is writable again (the serving pool's set of
// writers tells), so that no serving thread waits longer for a peer to read.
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
std::atomic<std::int64_t> send_limit_ms{10000};

bool would_block(int failure) { return failure == EAGAIN || failure == EWOULDBLOCK; }

// How long a serving thread waits for a peer that is reading to take the rest of a frame before
// the rest waits in the output: a reading peer takes a socket's worth in far less, and its next
// call then finds this thread still at its connection; a peer that reads nothing holds the
// thread no longer than this.
constexpr auto kTakenAtOnce = std::chrono::milliseconds(1);

// Sends as much of the frame as the socket takes by `until`, waiting for room meanwhile.
int send_by(int socket, std::span<const char> head, std::string_view body, std::size_t& sent,
            clock::time_point until) {
  for (;;) {
    const int failure = send_frame_part(socket, head, body, sent, false);
    if (!would_block(failure)) return failure;
    const auto left = until - clock::now();
    if (left <= clock::duration::zero()) return failure;
    pollfd entry{socket, POLLOUT, 0};
    const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(left);
    const timespec timeout{static_cast<time_t>(wait.count() / 1'000'000'000), static_cast<long>(wait.count() % 1'000'000'000)};
    if (::ppoll(&entry, 1, &timeout, nullptr) <= 0) return failure;
  }
}

// The output goes, with its budget (write_lock held).
void drop_output(server_connection& c) {
  release_frame_bytes(std::exchange(c.output_bytes, 0));
  std::vector<output_frame>().swap(c.output);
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

// Sends what the output holds, oldest first, as far as the socket takes it (write_lock held):
// false when the socket failed.
bool flush(server_connection& c) {
  std::size_t done = 0;
  std::uint64_t taken = 0;
  int failure = 0;
  for (; done < c.output.size(); ++done) {
    output_frame& waiting = c.output[done];
    const std::size_t before = waiting.sent;
    failure = send_frame_part(c.socket.get(), waiting.head, waiting.body, waiting.sent, false);
    taken += waiting.sent - before;
    if (failure != 0) break;
  }
  c.output.erase(c.output.begin(), c.output.begin() + static_cast<std::ptrdiff_t>(done));
  if (c.output.empty()) std::vector<output_frame>().swap(c.output);  // an idle connection holds none
  if (taken > 0) {
    c.output_bytes -= taken;
    release_frame_bytes(taken);
    c.output_progress = clock::now();
  }
  return failure == 0 || would_block(failure);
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
  if (c.output.empty()) {
    const int failure = send_by(c.socket.get(), head, body, sent, clock::now() + kTakenAtOnce);
    if (failure == 0) return;
    if (!would_block(failure)) return shut(c);
  }
  const std::uint64_t left = kHeaderBytes + body.size() - sent;
  const bool first = c.output.empty();
  if ((!first && c.output_bytes + left > kMostOutputBytes) || !reserve_frame_bytes(left, counted_budget(c.limits)))
    return shut(c);
  c.output.push_back({head, std::move(body), sent});
  c.output_bytes += left;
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
  std::size_t bytes = connection.output.capacity() * sizeof(output_frame);
  for (const output_frame& waiting : connection.output) bytes += heap_bytes_of(waiting.body);
  return bytes;
}

}  // namespace qel::platform::rpc
