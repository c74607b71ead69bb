// Private to the local RPC server: what its files share. server_calls.cc serves calls (the
// registrations, context handles and clients' associations, faults); server_connections.cc
// admits and reads connections; server.cc holds the functions of rpcdce.h.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/detail/adaptive_mutex.h"
#include "platform/rpc/server_limits.h"
#include "platform/rpc/transport.h"
#include "platform/rpc/wire.h"
#include "platform/rpcndr.h"

namespace qel::platform::rpc {

class endpoint_server;

// How a connection is read (under its lock).
enum class reading_state {
  parked,   // nobody reads it: its socket waits in the serving pool's set for bytes or its end
  reading,  // a thread reads it
  in_call,  // its reader runs a call, its socket in the set meanwhile: bytes arriving make
            // another thread the reader, so calls of one connection never wait for each other
};

// A piece of a connection's output: a large frame (its header, then its body, moved in), or
// small frames packed together as bytes; and how much of it went out.
struct output_piece {
  std::array<char, kHeaderBytes> head;
  std::size_t head_bytes = 0;  // of `head`: a large frame's (0: packed frames)
  std::string bytes;           // the large frame's body, or the packed frames
  std::size_t sent = 0;        // of head_bytes + bytes
};

struct server_connection {
  std::uint64_t serial = 0;
  unique_fd socket;
  peer_identity peer;
  std::wstring endpoint;
  std::weak_ptr<endpoint_server> server;
  server_limits limits{};

  // Its part of the counted budget: the frame under way, the kept buffers, the output (its
  // peer's process and account set when it is admitted; `held` under the accounts' lock).
  budget_holder budget;

  // What goes out: a frame at a time, never waiting for the socket. What the peer does not take
  // at once waits in the output (bounded, counted in the budget by the memory it holds) for the
  // socket to take more, sent by whichever serving thread finds it writable; so a peer that
  // does not read its answers holds no thread and no call's admission. It loses its connection
  // when its output is full, or when it has taken nothing of it for the send limit.
  std::mutex write_lock;              // the socket's sending and the members below
  std::list<output_piece> output;     // pieces waiting, oldest first
  std::uint64_t output_bytes = 0;     // the memory they hold, held in the counted budget
  clock::time_point output_progress;  // when the output began waiting or the peer last took some
  bool output_closed = false;         // the socket is shut or about to close: nothing more goes out

  // The reader's: whoever reads the connection now (the reading is handed over under `lock`).
  frame_parser parser{kSmallBodyBytes};
  clock::time_point frame_since;  // when the frame under way began (once frame_timed)
  bool frame_timed = false;
  std::uint64_t reserved = 0;    // of the counted budget, held by the frame under way's own body buffer
  std::uint32_t frame_call = 0;  // the call id of the large frame under way (refused when it finds no room)
  bool spoken = false;           // a frame has arrived
  bool bytes_due = false;        // a call was answered or a frame is under way: more come soon
  // The buffers of the calls the reader runs itself (their parameters and reply; the body's
  // buffer goes back to the parser), kept from one call to the next, so that a client calling
  // in a loop costs no allocation per call: at most kKeptCallBytes; beyond kUncountedKeptBytes
  // they hold their bytes of the counted budget (`kept_reserved`, or they are let go of). A
  // connection that parks lets go of small ones at once (and of its parser's buffer when no
  // frame is under way), of counted ones after kept_buffers_idle_time().
  std::vector<rpc_arg> kept_args;
  std::string kept_reply;
  std::uint64_t kept_reserved = 0;
  clock::time_point kept_until = clock::time_point::max();  // parked with counted buffers: till then

  std::mutex lock;  // the members below
  reading_state reading = reading_state::parked;
  std::uint64_t reader_turn = 0;  // counts the readers that took over from one running a call
  std::uint32_t arming = 0;       // counts the socket's armings: an event of an earlier one is stale
  unsigned in_flight = 0;         // calls admitted and not answered yet
  clock::time_point last_active;  // when it was parked or its last call ended
  bool ended = false;             // no more reading; it finishes once its calls are done
  bool finished = false;
  // The time the pool was asked to look at it by (max: none asked for).
  clock::time_point looked_at_by = clock::time_point::max();

  // The client this connection serves, as its context handles know it: its own serial, or that
  // of the connection it joined (under the state's lock).
  std::uint64_t association = 0;
};

struct registration {
  const rpc_interface* definition;
  UUID type;
  const rpc_routine* epv;  // null: the interface's own routines
  unsigned max_calls;
  unsigned max_size;
  std::atomic<unsigned> in_flight{0};
};

struct server_context {
  const rpc_context_type* type;
  void* pointer;
  std::uint64_t association;  // the client's connections it is valid on
  const rpc_interface* made_by;
};

// The connections of one client that share its context handles: the first one's peer, how many
// are open and how many handles they hold.
struct association_record {
  pid_t pid;
  uid_t uid;
  unsigned connections;
  std::size_t contexts = 0;
};

// The server binding of a call in progress; its address is the handle the routine gets.
struct call_info {
  std::shared_ptr<server_connection> connection;
  UUID object;
};

// Every server of the process; never destroyed (serving threads may still touch it at exit).
struct server_state {
  detail::adaptive_mutex lock;
  std::vector<std::shared_ptr<registration>> registrations;
  std::map<std::array<unsigned char, sizeof(UUID)>, UUID> object_types;  // object UUID bytes -> type
  std::map<std::wstring, std::shared_ptr<endpoint_server>> endpoints;
  std::map<std::uint64_t, server_context> contexts;
  std::map<std::uint64_t, association_record> associations;  // by the first connection's serial
  std::set<const call_info*> calls;
  std::uint64_t next_context = 1;
  std::uint64_t next_connection = 1;
  std::size_t connections = 0;
};

server_state& state();
std::array<unsigned char, sizeof(UUID)> uuid_key(const UUID& uuid);
bool same_uuid(const UUID& a, const UUID& b);

// One endpoint: its listener thread admits connections by the peer's uid (before a byte of a
// call is read) and within the connection limits; the serving pool reads them.
class endpoint_server : public std::enable_shared_from_this<endpoint_server> {
 public:
  endpoint_server(std::wstring name, unique_fd listener, file_identity file);
  // Starts the listener thread: false when none can be made.
  bool start();
  // Ends the listener and every connection; returns once all of them are gone.
  void close();
  // A connection that has finished, its socket closed.
  void drop(const std::shared_ptr<server_connection>& connection);

 private:
  void accept_loop();
  void admit(unique_fd accepted);

  std::wstring name_;
  unique_fd listener_;
  file_identity file_;
  std::thread acceptor_;
  std::mutex lock_;  // connections_, closing_, the connections' sockets while they close
  std::condition_variable gone_;
  std::set<std::shared_ptr<server_connection>> connections_;
  bool closing_ = false;
};

// A join names one context handle; a cancel has no body.
inline constexpr std::uint32_t kMostControlBytes = 8;

// After a failed accept (out of descriptors or memory, a transient error of the socket) the
// listener tries again after this pause; each error is reported at most once a minute.
inline constexpr auto kAcceptRetryPause = std::chrono::milliseconds(10);
inline constexpr auto kAcceptErrorReportInterval = std::chrono::minutes(1);

// A connection keeps the buffers of its last call up to this much in all: enough for calls of
// 1 MiB in and out (their body, the parameters in and out, the reply).
inline constexpr std::size_t kKeptCallBytes = (4u << 20) + (64u << 10);
// A connection parked with buffers counted in the budget lets go of them after this long (tests
// set it): a client calling in a loop comes back sooner, and an idle one holds none of the
// budget.
inline constexpr auto kKeptBuffersIdleTime = std::chrono::milliseconds(250);
clock::duration kept_buffers_idle_time();

// A connection's output holds at most this much memory (a frame of any size when it is empty).
inline constexpr std::uint64_t kMostOutputBytes = std::uint64_t{16} << 20;
// A peer that takes nothing of its connection's output for this long loses its connection.
inline constexpr auto kAnswerSendLimit = std::chrono::seconds(10);
clock::duration answer_send_limit();
// How long a serving thread waits for a peer that is reading to take the rest of a frame before
// the rest waits in the output: a reading peer takes a socket's worth in far less, and its next
// call then finds the thread still at its connection; a peer that reads nothing holds the
// thread no longer than this.
inline constexpr auto kTakenAtOnce = std::chrono::milliseconds(1);

// --- server_output.cc ---

// Sends a frame, or what the socket does not take at once into the connection's output (then
// `body` is moved there); a frame that does not fit in the output or the budget, or a socket
// that fails, shuts the connection. Never waits for the socket.
void send_or_queue(server_connection& connection, const frame_header& header, std::string& body);
// The socket can take more: the output goes on. Once it has all gone out, the socket (-1
// before): it stays open until the connection has ended.
int output_writable(server_connection& connection);
// When the output's send limit passes (max: nothing waits); a peer past it has its connection shut.
clock::time_point check_output(server_connection& connection);
// The connection is about to close its socket: its output goes, with its budget.
void close_output(server_connection& connection);
// The heap bytes its output holds; none while a thread writes to it.
std::optional<std::size_t> output_heap_bytes(server_connection& connection);

// --- server_connections.cc ---

// Starts the serving pool with the connections' handlers: false when it has no thread.
bool start_serving();
// The reader runs a call itself while its socket is watched: true when it could be armed
// (`turn` is then the reader's). Otherwise `still_reader` says whether this thread still reads.
bool begin_call_here(server_connection& connection, std::uint64_t& turn, bool& still_reader);
// Ends it: false when another thread has become the reader meanwhile.
bool end_call_here(server_connection& connection, std::uint64_t turn);
// The reader keeps the buffers of the call it ran for the next one (the body's with the parser),
// unless they hold more than kKeptCallBytes or do not fit in the counted budget.
void keep_call_buffers(server_connection& connection, std::string body, std::vector<rpc_arg> args, std::string reply);
// The kept buffers changed (the parser let go of its kept body buffer): the budget they hold
// follows.
void recount_kept_buffers(server_connection& connection);
// A call of the connection has ended (answered or refused).
void call_done(const std::shared_ptr<server_connection>& connection);

// --- server_calls.cc ---

// Judges a large call by its header before its body is read: RPC_S_OK, or the fault to refuse
// it with (its interface or procedure unknown, more bytes than its interface takes or than what
// is left of the connection's shares of the counted budget now). An admitted call's body is
// collected apart, holding of the budget the memory made for the bytes that came (see
// make_frame_room in server_connections.cc), not its declared length.
RPC_STATUS judge_call_header(server_connection& connection, const frame_header& header, std::uint32_t length);
// Serves a call: on this thread when `here` and its socket can be watched meanwhile, else on
// another serving thread; false when another thread has become the connection's reader.
bool serve_call(const std::shared_ptr<server_connection>& connection, frame call, bool here);
// Answers a call with a fault without waiting for the socket (the reader must not): sent now,
// or from the connection's output.
void refuse_call(server_connection& connection, std::uint32_t call_id, RPC_STATUS status);
// A join frame: false when the join is refused (the connection then ends).
bool join_association(server_connection& connection, const std::string& body);
// A finished connection leaves its client; the client's handles run down with its last one.
void leave_association(const server_connection& connection);
// Whether the client of the connection holds context handles.
bool holds_contexts(const server_connection& connection);
// Runs down the context handles `which` picks (of a client that has gone, of an interface).
void run_down(const std::function<bool(const server_context&)>& which);
// The call of a server binding handle (null: this thread's call); null when there is none.
const call_info* call_of(RPC_BINDING_HANDLE binding, RPC_STATUS& status);

}  // namespace qel::platform::rpc
