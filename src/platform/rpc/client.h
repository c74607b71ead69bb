// Private to the platform layer: the client side of local RPC. A binding opens one connection
// on its first call and keeps it (a broken one is replaced at the next call); a client context
// handle holds the connection it was made on, so it outlives the binding; concurrent calls on
// the handles of a connection also go over further connections joined to it. One thread at a time
// reads a connection's socket, matching replies to their calls by id and dropping replies nobody
// waits for: a synchronous caller, or one awaiting its asynchronous call, reads for itself when
// nobody else does and hands the reading to another one waiting when it has its reply; the
// connection's reader thread reads while asynchronous calls that nobody awaits are pending.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/detail/adaptive_mutex.h"
#include "platform/rpc/transport.h"
#include "platform/rpcndr.h"

namespace qel::platform::rpc {

// One call waiting for its reply.
struct pending_call {
  std::mutex lock;
  std::condition_variable changed;
  bool done = false;
  RPC_STATUS status = RPC_S_OK;
  std::string reply;       // the reply body
  HANDLE event = nullptr;  // set on completion (not owned)
  std::uint32_t id = 0;
  clock::time_point deadline = clock::time_point::max();
  RPC_STATUS deadline_status = RPC_S_CALL_CANCELLED;
  bool synchronous = false;  // its caller waits in client_connection::call (set before it starts)
  bool read_offer = false;   // the reading of the connection was handed to its caller
  bool owner_gone = false;   // its caller no longer takes the reading
  // An asynchronous call whose caller waits for it in client_connection::await: the reader
  // thread leaves it to that caller. Set before it starts; cleared (under the connection's
  // lock) when the caller stops waiting before the end, so the reader thread takes it over.
  bool awaited = false;
  bool awaiting = false;  // its caller waits in await now (under the connection's lock)
};

// At most this many connections carry the calls on the context handles of one connection.
inline constexpr std::size_t kMaxAssociationConnections = 8;

class client_connection;

// A connection chosen for a call on context handles, counted as busy from the choice until the
// call is done with it: callers choosing side by side, before their calls are pending, spread
// over the connections instead of all taking the one that looked idle.
class connection_claim {
 public:
  connection_claim() = default;
  explicit connection_claim(std::shared_ptr<client_connection> claimed);  // claimed already
  connection_claim(connection_claim&& other) noexcept = default;
  connection_claim& operator=(connection_claim&& other) noexcept;
  ~connection_claim();
  const std::shared_ptr<client_connection>& connection() const { return claimed_; }

 private:
  void release();
  std::shared_ptr<client_connection> claimed_;
};

class client_connection : public std::enable_shared_from_this<client_connection> {
 public:
  // A connection to the endpoint; the statuses of connect_endpoint (waiting up to `connect_wait`
  // for room in a full backlog), RPC_S_OUT_OF_RESOURCES when no thread can be made to read it.
  static RPC_STATUS open(const std::wstring& endpoint, std::shared_ptr<client_connection>& made,
                         clock::duration connect_wait = kConnectWait);
  ~client_connection();
  client_connection(const client_connection&) = delete;
  client_connection& operator=(const client_connection&) = delete;

  // Sends the call; from then on the reply, a failure or the deadline completes it.
  RPC_STATUS start(frame_header header, std::string_view body, const std::shared_ptr<pending_call>& call);
  // Sends the call and waits for its reply until `deadline` (then abandons it with
  // RPC_S_CALL_CANCELLED); reads the socket itself when no other thread reads it.
  RPC_STATUS call(frame_header header, std::string_view body, const std::shared_ptr<pending_call>& call,
                  clock::time_point deadline);
  // Waits until `until` for a call started with `awaited`, reading the socket for its reply
  // when no other thread reads it: true once the call has completed. Otherwise it stays
  // pending and the reader thread completes it as any asynchronous call.
  bool await(const std::shared_ptr<pending_call>& call, clock::time_point until);
  // Completes the call now with `status` when it is still pending (its reply will be dropped)
  // and tells the server.
  void abandon(const std::shared_ptr<pending_call>& call, RPC_STATUS status);
  bool broken();
  // The connection for a call on a context handle made on this connection (see association.cc):
  // this one while it is idle, else one it joined to itself for such calls; `context_id` names
  // the handle, through which a new connection joins.
  connection_claim for_context_call(std::uint64_t context_id);
  // The server process at the other end (SO_PEERCRED when the connection was made).
  pid_t server_pid() const { return server_pid_; }
  // Buffers of large call bodies and replies, kept from one call to the next (at most
  // kKeptBuffers of more than kApartBodyBytes and at most kKeptBufferBytes each), so that a
  // caller of large calls in a loop costs no allocation per call: one of them (else an empty
  // one), and one given back.
  std::string take_buffer();
  void keep_buffer(std::string&& spent);

 private:
  client_connection(unique_fd socket, pid_t server_pid, std::wstring endpoint);
  // Opens a connection to the same endpoint that the server counts as this one's (the handle
  // `context_id` shows whose); null when it cannot be opened.
  std::shared_ptr<client_connection> open_joined(std::uint64_t context_id);
  friend class connection_claim;
  // The calls waiting for their replies and the claims on the connection; read without its lock.
  std::size_t load() const;
  // Claims the connection when nothing is pending or claimed on it.
  bool claim_if_idle();
  bool ended() const { return broken_.load(); }  // broken, without looking at the socket
  void note_pending();                           // lock_ held: pending_ changed
  // Registers and sends the call; with `reader`, takes the reading when nobody has it.
  RPC_STATUS send_call(frame_header header, std::string_view body, const std::shared_ptr<pending_call>& call,
                       bool* reader);
  void read_loop();
  // Reads what the socket has, without waiting, and completes the calls answered; false when
  // the connection has ended. Only the thread that holds the reading calls it.
  bool read_some();
  // Reads for the call while this thread holds the reading (`reader`), else waits for its
  // completion or for the reading to be handed over, until `until`.
  void read_or_wait(pending_call& call, bool reader, clock::time_point until);
  // Reads for the call until it completes or `until` passes; other calls' deadlines hold
  // meanwhile, and a wake-up (an abortive cancel, a new deadline) is seen at once.
  void read_for(pending_call& call, clock::time_point until);
  // Waits in poll for the socket or a wake-up until `until` and reads what arrived; false when
  // the connection has ended. Only the thread that holds the reading calls it. With `spin` it
  // looks without sleeping for that long first.
  bool poll_and_read(clock::time_point until, clock::duration spin = clock::duration::zero());
  // Hands the reading to a synchronous caller waiting (not the one of `leaving`), else to the
  // reader thread when asynchronous calls are pending.
  void release_reading(const pending_call* leaving = nullptr);
  bool unattended() const;  // asynchronous calls pending that nobody awaits (lock_ held)
  void end_connection();
  bool dispatch(frame& received);
  void fail_all(RPC_STATUS status);
  clock::time_point expire_overdue();
  void wake();

  unique_fd socket_;
  const pid_t server_pid_;
  const std::wstring endpoint_;
  // Connections joined to this one; each lives while this one does (or a call on it runs).
  detail::adaptive_mutex joined_lock_;
  std::vector<std::shared_ptr<client_connection>> joined_;
  std::size_t opening_ = 0;  // joined connections being opened
  unique_fd wake_;           // eventfd: a new deadline, or the end
  std::mutex lock_;
  std::map<std::uint32_t, std::shared_ptr<pending_call>> pending_;
  std::atomic<std::size_t> pending_count_{0};  // pending_'s size, for load() without the lock
  std::atomic<std::size_t> claims_{0};
  std::uint32_t next_id_ = 1;
  std::atomic<bool> broken_{false};               // set under lock_; read without it by ended()
  RPC_STATUS broken_status_ = RPC_S_CALL_FAILED;  // why: the first failure
  bool stopping_ = false;
  bool reading_ = false;                  // a thread holds the reading of the socket
  std::condition_variable reading_free_;  // the reader thread waits for calls nobody reads for
  frame_parser parser_;                   // the holder of the reading's
  std::string buffer_;                    // the holder of the reading's
  std::mutex write_lock_;
  static constexpr std::size_t kKeptBuffers = 2;  // a call body and a reply
  static constexpr std::size_t kKeptBufferBytes = 2u << 20;
  std::mutex kept_lock_;  // kept_
  std::vector<std::string> kept_;
  // The reader is detached and says when it has ended: a connection kept by a context until the
  // process exits leaves no thread to join.
  std::condition_variable reader_ended_;
  bool reader_done_ = false;
};

void complete_call(pending_call& call, RPC_STATUS status, std::string reply);

// Test support: the turns at reading that connections' reader threads have taken, over all
// connections of the process.
std::uint64_t client_reader_turns();

// The deadline of a synchronous call whose binding (or context) has the limit `timeout_ms` (0:
// none): none, unless the calling thread is serving a call of this process's servers; then the
// serving-side limit (kDefaultRpcCallTimeoutMs), so that no peer holds a serving thread for ever.
clock::time_point synchronous_deadline(ULONG timeout_ms);
// Test support: the serving-side limit for the whole process (0: back to the default).
void set_serving_call_limit(ULONG milliseconds);

// A call made ready to send: its connection, frame and the contexts it names.
struct prepared_call {
  const rpc_procedure* procedure = nullptr;
  std::shared_ptr<client_connection> connection;   // the one that carries it
  connection_claim claim;                          // of a call on context handles
  std::shared_ptr<client_connection> association;  // where the handles it makes are made
  frame_header header;
  std::string body;
  ULONG timeout_ms = 0;  // 0: none
};
RPC_STATUS prepare_call(RPC_BINDING_HANDLE binding, RPC_IF_HANDLE interface_spec, ULONG procedure,
                        const std::vector<rpc_arg>& args, prepared_call& call);
// Applies a reply: outs into `args`, context handles made or closed.
RPC_STATUS finish_call(const prepared_call& call, const std::string& reply, std::vector<rpc_arg>& args, LONG& result);

// The server process of the binding's connection, opening the connection when the binding has
// none or its connection broke.
RPC_STATUS binding_server_pid(RPC_BINDING_HANDLE binding, pid_t& pid);

// The endpoint and object of a client binding; false for other handles.
bool client_binding_target(RPC_BINDING_HANDLE binding, std::wstring& endpoint, UUID& object);

}  // namespace qel::platform::rpc
