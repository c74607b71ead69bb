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
#include <map>
#include <memory>
#include <mutex>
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

struct server_connection {
  std::uint64_t serial = 0;
  unique_fd socket;
  peer_identity peer;
  std::wstring endpoint;
  std::weak_ptr<endpoint_server> server;
  server_limits limits{};
  std::mutex write_lock;  // one frame at a time on the socket

  // The reader's: whoever reads the connection now (the reading is handed over under `lock`).
  frame_parser parser;
  clock::time_point frame_since;  // when the frame under way began (once frame_timed)
  bool frame_timed = false;
  std::uint64_t reserved = 0;  // of the budget of large frames, held by the frame under way
  bool spoken = false;         // a frame has arrived
  bool bytes_due = false;      // a call was answered or a frame is under way: more come soon

  std::mutex lock;  // the members below
  reading_state reading = reading_state::parked;
  std::uint64_t reader_turn = 0;  // counts the readers that took over from one running a call
  std::uint32_t arming = 0;       // counts the socket's armings: an event of an earlier one is stale
  unsigned in_flight = 0;         // calls running
  clock::time_point last_active;  // when it was parked or its last call ended
  bool ended = false;             // no more reading; it finishes once its calls are done
  bool finished = false;
  std::vector<std::pair<std::uint32_t, RPC_STATUS>> faults;  // refusals waiting for the socket
  std::atomic<bool> faults_waiting{false};                   // `faults` is not empty (read without the lock)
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

// --- server_connections.cc ---

// Starts the serving pool with the connections' handlers: false when it has no thread.
bool start_serving();
// The reader runs a call itself while its socket is watched: true when it could be armed
// (`turn` is then the reader's). Otherwise `still_reader` says whether this thread still reads.
bool begin_call_here(server_connection& connection, std::uint64_t& turn, bool& still_reader);
// Ends it: false when another thread has become the reader meanwhile.
bool end_call_here(server_connection& connection, std::uint64_t turn);
// A call of the connection has ended (answered or refused).
void call_done(const std::shared_ptr<server_connection>& connection);

// --- server_calls.cc ---

// Judges a large call by its header before its body is read: RPC_S_OK, or the fault to refuse
// it with (its interface or procedure unknown, more bytes than its interface takes, no room in
// the budget of large frames). A call that is admitted holds its bytes of the budget.
RPC_STATUS judge_call_header(server_connection& connection, const frame_header& header, std::uint32_t length);
// Serves a call: on this thread when `here` and its socket can be watched meanwhile, else on
// another serving thread; false when another thread has become the connection's reader.
bool serve_call(const std::shared_ptr<server_connection>& connection, frame call, bool here);
// Answers a call with a fault without waiting for the socket (the reader must not): sent now,
// or by the thread writing to the connection once it is done; a peer that does not take it
// (it does not read what it is sent) has its connection shut.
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
