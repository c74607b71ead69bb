// Admitting and reading the connections of local RPC servers (see server_state.h). A connection
// is read by one thread of the serving pool at a time, from its first bytes until none come (a
// short spin when more are due), and then parked in the pool's set with its deadline; its frames
// are judged by their headers before their bodies are buffered.
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "platform/detail/adaptive_mutex.h"
#include "platform/rpc/server.h"
#include "platform/rpc/server_pool.h"
#include "platform/rpc/server_state.h"
#include "platform/rpc/threads.h"
#include "platform/rpc/warnings.h"
#include "platform/unicode.h"

namespace qel::platform::rpc {
namespace {

// An event's tag: the connection's serial and the arming it belongs to (serials start at 1, so
// tags stay clear of the pool's own).
constexpr int kArmingBits = 24;
constexpr std::uint64_t kArmingMask = (std::uint64_t{1} << kArmingBits) - 1;

std::uint64_t watch_tag(const server_connection& connection, std::uint32_t arming) {
  return connection.serial << kArmingBits | (arming & kArmingMask);
}

// The live connections by serial, for the pool's events and deadlines (looked up by every
// event: a lock that spins before it sleeps).
struct connection_table {
  detail::adaptive_mutex lock;
  std::map<std::uint64_t, std::weak_ptr<server_connection>> by_serial;
};

connection_table& connections_by_serial() {
  static auto* made = new connection_table;  // never destroyed, like the serving threads
  return *made;
}

// Test support: the times a parked connection's idle time passed while a call of it ran; the
// reader's spin when bytes are due (kExpectedBytesSpin).
std::atomic<std::uint64_t> idle_deadlines_deferred{0};
std::atomic<std::int64_t> read_spin_us{
    std::chrono::duration_cast<std::chrono::microseconds>(kExpectedBytesSpin).count()};

clock::duration read_spin() { return std::chrono::microseconds(read_spin_us.load(std::memory_order_relaxed)); }

// The heap memory of a call's parameters.
std::size_t args_heap_bytes(const std::vector<rpc_arg>& args) {
  std::size_t bytes = args.capacity() * sizeof(rpc_arg);
  for (const rpc_arg& arg : args) bytes += heap_bytes_of(arg.bytes) + heap_bytes_of(arg.text);
  return bytes;
}

// Test support: the connections alive now.
std::vector<std::shared_ptr<server_connection>> live_connections() {
  std::vector<std::shared_ptr<server_connection>> live;
  auto& table = connections_by_serial();
  std::lock_guard guard(table.lock);
  for (const auto& [serial, connection] : table.by_serial)
    if (auto held = connection.lock()) live.push_back(std::move(held));
  return live;
}

std::shared_ptr<server_connection> find_connection(std::uint64_t serial) {
  auto& table = connections_by_serial();
  std::lock_guard guard(table.lock);
  const auto found = table.by_serial.find(serial);
  return found == table.by_serial.end() ? nullptr : found->second.lock();
}

// The buffers the connection keeps for its next call go, with the budget they held (by its reader).
void let_go_of_kept(server_connection& connection) {
  // Swapped with empty ones: assigning {} would keep their memory.
  std::vector<rpc_arg>().swap(connection.kept_args);
  std::string().swap(connection.kept_reply);
  connection.parser.release_spare();
  release_bytes(connection.budget, std::exchange(connection.kept_reserved, 0));
  connection.kept_until = clock::time_point::max();
}

// Arms the socket in the pool's set (one-shot) for its next bytes or its end.
bool watch(const server_connection& connection, std::uint64_t tag, int operation = EPOLL_CTL_MOD) {
  epoll_event interest{};
  interest.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  interest.data.u64 = tag;
  return ::epoll_ctl(pool::epoll_set(), operation, connection.socket.get(), &interest) == 0;
}

// Disarms it: it stays in the set until it closes. (A disarmed entry still reports a hang-up
// once: the event finds the connection read and is ignored.)
void unwatch(const server_connection& connection, std::uint64_t tag) {
  epoll_event interest{};
  interest.events = EPOLLONESHOT;
  interest.data.u64 = tag;
  ::epoll_ctl(pool::epoll_set(), EPOLL_CTL_MOD, connection.socket.get(), &interest);
}

// Takes the reading of a parked connection whose arming is still `tag`'s: false when another
// thread has it already, or the connection ended.
bool claim_parked(server_connection& connection, std::uint64_t tag) {
  std::lock_guard guard(connection.lock);
  if (connection.ended || connection.reading != reading_state::parked ||
      watch_tag(connection, connection.arming) != tag)
    return false;
  connection.reading = reading_state::reading;
  ++connection.arming;  // its armed watch, if it fires, is stale
  return true;
}

// A connection that has ended and whose calls are done: its client's handles run down with the
// client's last connection, its socket closes.
void finish_connection(const std::shared_ptr<server_connection>& connection) {
  {
    auto& table = connections_by_serial();
    std::lock_guard guard(table.lock);
    table.by_serial.erase(connection->serial);
  }
  pool::forget(connection->serial);
  close_output(*connection);  // before its socket closes: no writer touches it after
  leave_association(*connection);
  uncount_connection(connection->peer.pid, connection->peer.uid);
  if (auto server = connection->server.lock()) server->drop(connection);
}

// Ends the connection, by the thread that reads it: nothing more is read, and it finishes once
// its calls are done.
void end_connection(const std::shared_ptr<server_connection>& connection) {
  ::shutdown(connection->socket.get(), SHUT_RDWR);
  release_bytes(connection->budget, std::exchange(connection->reserved, 0));
  let_go_of_kept(*connection);
  bool finish = false;
  {
    std::lock_guard guard(connection->lock);
    connection->ended = true;
    finish = connection->in_flight == 0 && !std::exchange(connection->finished, true);
  }
  if (finish) finish_connection(connection);
}

// The frame whose header has just come, judged before its body is read: a call larger than a
// small one that the server would refuse is answered at once and its body dropped as it comes,
// so that nothing is buffered for it, and one admitted is collected apart, holding of the
// counted budget the memory its bytes need as they come (a small one is judged when whole, as
// it is served); a frame that clients never send (or a join or cancel with a body) breaks the
// connection (false).
bool judge_header(server_connection& connection) {
  frame_header header;
  std::uint32_t length = 0;
  if (!connection.parser.take_new_header(header, length)) return true;
  if (header.type == frame_type::join || header.type == frame_type::cancel) return length <= kMostControlBytes;
  if (header.type != frame_type::call) return false;
  if (length <= kSmallBodyBytes) return true;
  const RPC_STATUS status = judge_call_header(connection, header, length);
  if (status == RPC_S_OK) return true;
  connection.parser.drop_taken();
  connection.spoken = true;
  refuse_call(connection, header.call_id, status);
  return true;
}

// A frame has come whole: the budget it held goes back, and the next one is timed from when
// its first bytes are seen.
void frame_done(server_connection& connection) {
  release_bytes(connection.budget, std::exchange(connection.reserved, 0));
  connection.frame_timed = false;
}

// The large frame under way needs more memory for the bytes that have come: it is taken from the
// connection's shares of the budget before it is made (the buffer it leaves goes once its bytes
// are copied), and only when bytes wait, so that what a peer announced holds nothing. Without
// room there the call is refused, what came of its body dropped with what is still to come,
// and the connection goes on. (Until its buffer grows, the reader takes no more of its bytes.)
void make_frame_room(server_connection& connection) {
  if (connection.parser.body_growth() == 0) return;
  const std::size_t waiting = bytes_waiting(connection.socket.get());
  if (waiting == 0) return;
  const std::size_t grown = connection.parser.body_growth(waiting);
  if (grown > connection.reserved &&
      !reserve_bytes(connection.budget, grown - connection.reserved, connection.limits)) {
    connection.parser.drop_collected();
    release_bytes(connection.budget, std::exchange(connection.reserved, 0));
    connection.spoken = true;
    refuse_call(connection, connection.frame_call, RPC_S_SERVER_TOO_BUSY);
    return;
  }
  connection.parser.grow_body(waiting);
  connection.reserved = std::max<std::uint64_t>(grown, connection.reserved);
}

enum class frames_outcome { read_on, handed_over, ended };

// Serves the frames that have come whole.
frames_outcome serve_frames(const std::shared_ptr<server_connection>& connection) {
  server_connection& c = *connection;
  c.bytes_due = false;
  for (;;) {
    if (!judge_header(c)) break;
    frame received;
    const parse_status parsed = c.parser.next(received);
    if (parsed == parse_status::broken) break;
    if (parsed == parse_status::need_more) {
      c.bytes_due = c.bytes_due || c.parser.in_frame();
      return frames_outcome::read_on;
    }
    frame_done(c);
    const bool first = !std::exchange(c.spoken, true);
    if (received.header.type == frame_type::call) {
      c.bytes_due = true;
      // The last frame that came may run here; the pool's set takes what comes meanwhile.
      if (!serve_call(connection, std::move(received), !c.parser.in_frame())) return frames_outcome::handed_over;
    } else if (received.header.type == frame_type::join) {
      if (!first || !join_association(c, received.body)) break;
    }  // a cancel: the routine runs on
  }
  end_connection(connection);
  return frames_outcome::ended;
}

// Leaves the connection to the pool's set until bytes or its end come, to be looked at by its
// deadline: its frame's when one is under way, else its idle time's (which passes over a
// connection whose client holds context handles or has calls running).
// `active`: it has just been read (its idle time counts from now).
void park(const std::shared_ptr<server_connection>& connection, bool active = true) {
  server_connection& c = *connection;
  const auto now = clock::now();
  auto deadline =
      c.parser.in_frame() ? c.frame_since + c.limits.frame_time : (active ? now : c.last_active) + c.limits.idle_time;
  // An idle connection keeps no buffers of its calls: small ones go now (and the parser's own,
  // unless a frame is under way), those that hold some of the budget soon (a client calling in
  // a loop is back by then).
  if (c.kept_reserved == 0) let_go_of_kept(c);
  c.parser.release_buffer();
  c.kept_until = c.kept_reserved != 0 ? now + kept_buffers_idle_time() : clock::time_point::max();
  deadline = std::min(deadline, c.kept_until);
  bool watched = false;
  bool look = false;
  {
    // Armed under the lock: no other thread ends the connection (and closes its socket) before
    // its socket is in the set.
    std::lock_guard guard(c.lock);
    c.reading = reading_state::parked;
    if (active) c.last_active = now;
    watched = watch(c, watch_tag(c, ++c.arming));
    if (!watched) c.reading = reading_state::reading;
    // An earlier time asked for serves: the deadline's handler asks again for the later one.
    look = watched && deadline < c.looked_at_by;
    if (look) c.looked_at_by = deadline;
  }
  if (!watched) return end_connection(connection);
  if (look) pool::look_at_by(c.serial, deadline);
}

// Reads while bytes come, looking for them briefly when more are due (the next call of a
// client that has had its answer, the rest of a frame); parks the connection when none come.
void read_connection(const std::shared_ptr<server_connection>& connection) {
  // The calls run here in a row hold one commit of this thread, let go of when it leaves.
  struct reader_commit {
    ~reader_commit() { pool::release_reader(); }
  } const commit;
  server_connection& c = *connection;
  clock::duration spin = clock::duration::zero();  // woken for bytes: they are there
  for (;;) {
    make_frame_room(c);
    const receive_status got = receive_ready(c.socket.get(), c.parser, spin);
    if (got == receive_status::closed) return end_connection(connection);
    if (got == receive_status::timed_out) {
      // Bytes of a large frame came during the look, before room was made for them: room first.
      if (c.parser.body_growth() != 0 && bytes_waiting(c.socket.get()) != 0) continue;
      return park(connection);
    }
    if (serve_frames(connection) != frames_outcome::read_on) return;
    if (c.parser.in_frame()) {
      const auto now = clock::now();
      if (!c.frame_timed) {
        c.frame_since = now;
        c.frame_timed = true;
      } else if (now >= c.frame_since + c.limits.frame_time) {
        return end_connection(connection);
      }
    }
    spin = c.bytes_due ? read_spin() : clock::duration::zero();
  }
}

// Bytes or the end at a connection's socket: this thread becomes its reader, unless the event
// is stale (an earlier arming's) or the connection is being read.
void on_ready(std::uint64_t tag) {
  const auto connection = find_connection(tag >> kArmingBits);
  if (connection == nullptr) return;
  {
    std::lock_guard guard(connection->lock);
    if (connection->ended || connection->reading == reading_state::reading ||
        watch_tag(*connection, connection->arming) != tag)
      return;
    // A reader running a call leaves after it; the watch is disarmed (one-shot) and the new
    // reader arms it again for a call of its own.
    if (connection->reading == reading_state::in_call) ++connection->reader_turn;
    connection->reading = reading_state::reading;
  }
  read_connection(connection);
}

// Asks the pool to look at the connection again by `when` (max: no need).
void look_again(server_connection& connection, clock::time_point when) {
  if (when == clock::time_point::max()) return;
  {
    std::lock_guard guard(connection.lock);
    connection.looked_at_by = std::min(connection.looked_at_by, when);
  }
  pool::look_at_by(connection.serial, when);
}

// Bytes of the output may go: the socket takes more. Once the last of them has gone, the peer
// (which has its answer now) calls again soon: this thread looks for that call as a reader that
// has just answered does, and reads it when it comes to the connection parked meanwhile.
void on_writable(std::uint64_t serial) {
  const auto connection = find_connection(serial);
  if (connection == nullptr) return;
  const int socket = output_writable(*connection);
  if (socket < 0) return;
  std::uint64_t tag = 0;
  {
    std::lock_guard guard(connection->lock);
    if (connection->ended || connection->reading != reading_state::parked) return;  // read already
    tag = watch_tag(*connection, connection->arming);
  }
  pollfd entry{socket, POLLIN, 0};
  const auto spin = read_spin();
  if (wait_readable(&entry, 1, clock::now() + spin, spin) > 0 && claim_parked(*connection, tag))
    read_connection(connection);
}

// A connection's deadline: its output's send limit (whether it is read or not); parked, it
// ends when its frame has not come whole in time, or when
// it has been idle for its idle time without context handles; otherwise it is looked at again
// when that may have changed. (One being read is asked about again when it is parked.)
void on_due(std::uint64_t serial) {
  const auto connection = find_connection(serial);
  if (connection == nullptr) return;
  {
    std::lock_guard guard(connection->lock);
    connection->looked_at_by = clock::time_point::max();  // the time asked for has come
  }
  // Its output's send limit, whether it is read or not.
  const auto output_due = check_output(*connection);
  const bool contexts = holds_contexts(*connection);
  auto deadline = output_due;
  std::uint64_t tag = 0;
  bool kept_due = false;
  bool parked = false;
  {
    std::lock_guard guard(connection->lock);
    const server_connection& c = *connection;  // the parked reader's members are still (read under the lock)
    parked = !c.ended && c.reading == reading_state::parked;
    if (parked) {
      const auto now = clock::now();
      kept_due = c.kept_until <= now;
      if (c.parser.in_frame()) {
        deadline = std::min(deadline, c.frame_since + c.limits.frame_time);
      } else if (c.in_flight > 0) {
        // A call of it still runs (on another thread): its answer is due, whatever its idle time.
        if (c.last_active + c.limits.idle_time <= now) idle_deadlines_deferred.fetch_add(1);
        deadline = std::min(deadline, now + c.limits.idle_time);
      } else if (!contexts) {
        deadline = std::min(deadline, c.last_active + c.limits.idle_time);
      }
      if (!kept_due) deadline = std::min(deadline, c.kept_until);
    }
    tag = watch_tag(c, c.arming);
  }
  if (!parked) return look_again(*connection, output_due);
  if (kept_due && claim_parked(*connection, tag)) {
    // Its kept buffers go; it stays parked as it was, its deadlines asked for again.
    let_go_of_kept(*connection);
    park(connection, false);
    return look_again(*connection, output_due);
  }
  if (deadline <= clock::now()) {
    if (claim_parked(*connection, tag)) end_connection(connection);
    return;
  }
  look_again(*connection, deadline);
}

void refuse_connection(server_connection& connection, RPC_STATUS status) {
  frame_header header;
  header.type = frame_type::fault;
  std::string body;
  put_u32(body, static_cast<std::uint32_t>(status));
  send_frame(connection.socket.get(), header, body);  // a new socket takes these bytes at once
}

}  // namespace

bool start_serving() { return pool::start(on_ready, on_due, on_writable); }

bool begin_call_here(server_connection& connection, std::uint64_t& turn, bool& still_reader) {
  std::uint64_t tag = 0;
  {
    std::lock_guard guard(connection.lock);
    connection.reading = reading_state::in_call;
    turn = connection.reader_turn;
    tag = watch_tag(connection, ++connection.arming);
  }
  if (watch(connection, tag)) return true;
  still_reader = end_call_here(connection, turn);
  return false;
}

bool end_call_here(server_connection& connection, std::uint64_t turn) {
  std::uint64_t tag = 0;
  {
    std::lock_guard guard(connection.lock);
    if (connection.reader_turn != turn) return false;
    connection.reading = reading_state::reading;
    tag = watch_tag(connection, connection.arming);
  }
  unwatch(connection, tag);
  return true;
}

namespace {
std::atomic<std::int64_t> kept_idle_ms{kKeptBuffersIdleTime.count()};
}  // namespace

std::uint64_t server_idle_deadlines_deferred() { return idle_deadlines_deferred.load(); }

void set_server_read_spin(std::chrono::microseconds spin) { read_spin_us.store(spin.count()); }

std::vector<std::size_t> parked_connections_kept_bytes() {
  std::vector<std::size_t> kept;
  for (const auto& connection : live_connections()) {
    const auto output = output_heap_bytes(*connection);
    std::lock_guard guard(connection->lock);  // parked, its reader's members are still
    const server_connection& c = *connection;
    if (!output || c.ended || c.reading != reading_state::parked) continue;
    kept.push_back(*output + c.parser.heap_bytes() + heap_bytes_of(c.kept_reply) + args_heap_bytes(c.kept_args));
  }
  return kept;
}

std::vector<std::uint64_t> server_outputs_held() {
  std::vector<std::uint64_t> held;
  for (const auto& connection : live_connections()) {
    std::lock_guard writing(connection->write_lock);
    held.push_back(connection->output_bytes);
  }
  return held;
}

std::vector<std::chrono::milliseconds> server_connection_deadlines() {
  std::vector<std::chrono::milliseconds> deadlines;
  for (const auto& connection : live_connections()) {
    std::lock_guard guard(connection->lock);
    if (connection->looked_at_by == clock::time_point::max()) continue;
    deadlines.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(connection->looked_at_by - clock::now()));
  }
  return deadlines;
}

clock::duration kept_buffers_idle_time() { return std::chrono::milliseconds(kept_idle_ms.load()); }

void set_kept_buffers_idle_time(std::chrono::milliseconds after) { kept_idle_ms.store(after.count()); }

void keep_call_buffers(server_connection& connection, std::string body, std::vector<rpc_arg> args, std::string reply) {
  connection.parser.recycle(std::move(body));  // the larger of it and the parser's kept one stays
  const std::size_t held = connection.parser.kept_body_bytes() + heap_bytes_of(reply) + args_heap_bytes(args);
  const std::uint64_t counted = held > kUncountedKeptBytes ? held : 0;
  const bool fits = held <= kKeptCallBytes &&
                    (counted <= connection.kept_reserved ||
                     reserve_bytes(connection.budget, counted - connection.kept_reserved, connection.limits));
  if (!fits) return let_go_of_kept(connection);
  if (counted < connection.kept_reserved) release_bytes(connection.budget, connection.kept_reserved - counted);
  connection.kept_reserved = counted;
  connection.kept_args = std::move(args);
  connection.kept_reply = std::move(reply);
}

void recount_kept_buffers(server_connection& connection) {
  const std::size_t held = connection.parser.kept_body_bytes() + heap_bytes_of(connection.kept_reply) +
                           args_heap_bytes(connection.kept_args);
  const std::uint64_t counted = held > kUncountedKeptBytes ? held : 0;
  if (counted >= connection.kept_reserved) return;
  release_bytes(connection.budget, connection.kept_reserved - counted);
  connection.kept_reserved = counted;
}

void call_done(const std::shared_ptr<server_connection>& connection) {
  uncount_call(connection->peer.pid, connection->peer.uid);
  bool finish = false;
  {
    std::lock_guard guard(connection->lock);
    --connection->in_flight;
    // Parked, its idle time counts from now; a reader sets it when it parks the connection.
    if (connection->reading == reading_state::parked) connection->last_active = clock::now();
    finish = connection->in_flight == 0 && connection->ended && !std::exchange(connection->finished, true);
  }
  if (finish) finish_connection(connection);
}

endpoint_server::endpoint_server(std::wstring name, unique_fd listener, file_identity file)
    : name_(std::move(name)), listener_(std::move(listener)), file_(file) {}

bool endpoint_server::start() {
  return start_thread(acceptor_, [self = shared_from_this()] { self->accept_loop(); });
}

void endpoint_server::close() {
  ::shutdown(listener_.get(), SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  remove_endpoint_socket(name_, file_);
  std::unique_lock guard(lock_);
  closing_ = true;
  for (const auto& connection : connections_) ::shutdown(connection->socket.get(), SHUT_RDWR);
  gone_.wait(guard, [&] { return connections_.empty(); });
}

void endpoint_server::drop(const std::shared_ptr<server_connection>& connection) {
  std::lock_guard guard(lock_);  // the lock close() shuts the connections down with
  connection->socket = unique_fd();
  connections_.erase(connection);
  gone_.notify_all();
}

namespace {

std::atomic<int> injected_accept_error{0};

// Whether the listener was shut down (the endpoint's close): it then reports a hang-up.
bool listener_shut_down(int listener) {
  pollfd entry{listener, POLLIN, 0};
  return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLHUP | POLLNVAL)) != 0;
}

// A peer that closed before it sent a byte: nothing to read and nobody to answer, so it costs
// no admission (peers that connect and close in a loop keep the listener alone busy).
bool gone_without_a_word(int socket) {
  char byte = 0;
  return ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;  // its end, and no byte before it
}

}  // namespace

void inject_accept_error(int error) { injected_accept_error.store(error); }

void endpoint_server::accept_loop() {
  for (;;) {
    unique_fd accepted(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    const int error = accepted.get() < 0 ? errno : injected_accept_error.exchange(0);
    if (error == 0) {
      if (!gone_without_a_word(accepted.get())) admit(std::move(accepted));
      continue;
    }
    accepted = unique_fd();  // an injected error drops the connection as a failed accept would
    if (error == EINTR || error == ECONNABORTED) continue;  // that peer left: the next one
    // Only the endpoint's own close ends serving new peers.
    if (listener_shut_down(listener_.get())) return;
    const char* known = ::strerrorname_np(error);
    const std::string name = known != nullptr ? known : "errno " + std::to_string(error);
    warn_at_most_every(
        "accept " + name, kAcceptErrorReportInterval,
        "accepting connections at endpoint \"" + unicode::wide_to_utf8(name_) + "\" failed (" + name + "); retrying");
    std::this_thread::sleep_for(kAcceptRetryPause);
  }
}

void endpoint_server::admit(unique_fd accepted) {
  auto connection = std::make_shared<server_connection>();
  connection->socket = std::move(accepted);
  connection->endpoint = name_;
  const bool known = peer_of(connection->socket.get(), connection->peer);
  if (!known || allowed_uids().count(connection->peer.uid) == 0) {
    // Refused before a byte of its calls is read: the client sees access denied.
    return refuse_connection(*connection, RPC_S_ACCESS_DENIED);
  }
  connection->limits = current_server_limits();
  connection->budget.pid = connection->peer.pid;
  connection->budget.uid = connection->peer.uid;
  // A process or an account over its share, or a server at its limit, is refused as a busy
  // server: the connections they hold cannot lock other processes and accounts out.
  if (!count_connection(connection->peer.pid, connection->peer.uid, connection->limits))
    return refuse_connection(*connection, RPC_S_SERVER_TOO_BUSY);
  connection->server = weak_from_this();
  connection->last_active = clock::now();
  // Set before the connection is listed: from then on it is read under the connection's lock.
  const auto idle_deadline = connection->last_active + connection->limits.idle_time;
  connection->looked_at_by = idle_deadline;
  {
    std::lock_guard guard(state().lock);
    connection->serial = state().next_connection++;
    connection->association = connection->serial;
    state().associations.emplace(connection->serial, association_record{connection->peer.pid, connection->peer.uid, 1});
    ++state().connections;
  }
  {
    auto& table = connections_by_serial();
    std::lock_guard guard(table.lock);
    table.by_serial.emplace(connection->serial, connection);
  }
  bool watched = false;
  {
    std::lock_guard guard(lock_);
    std::lock_guard parked(connection->lock);
    connection->arming = 1;
    watched = !closing_ && connections_.insert(connection).second &&
              watch(*connection, watch_tag(*connection, connection->arming), EPOLL_CTL_ADD);
    if (!watched) connection->reading = reading_state::reading;
  }
  // Parked: the pool reads its first bytes. A closing endpoint, or a socket that cannot be
  // watched, ends it at once.
  if (!watched) return end_connection(connection);
  pool::look_at_by(connection->serial, idle_deadline);
}

}  // namespace qel::platform::rpc
