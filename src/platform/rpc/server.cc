// The server side of local RPC (see server.h).
#include "platform/rpc/server.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "platform/detail/adaptive_mutex.h"
#include "platform/process/tokens.h"
#include "platform/rpc/client.h"
#include "platform/rpc/strings.h"
#include "platform/rpc/transport.h"
#include "platform/securitybaseapi.h"
#include "platform/thread_start.h"

namespace qel::platform::rpc {

class endpoint_server;

// Shared with endpoint_server, which has external linkage.
struct server_connection {
  std::uint64_t serial = 0;
  unique_fd socket;
  peer_identity peer;
  std::wstring endpoint;
  std::mutex write_lock;
  std::weak_ptr<endpoint_server> server;
  std::mutex lock;  // in_flight, reader_in_call, reader_turn
  std::condition_variable idle;
  unsigned in_flight = 0;
  // The reader runs a call itself while its socket is watched; bytes arriving meanwhile make
  // another thread the reader (a new turn) and the first one leaves after its call.
  bool reader_in_call = false;
  std::uint64_t reader_turn = 0;
  std::uint32_t arming = 0;  // counts the watch's armings: an event of an earlier one is stale
  bool watched = false;      // known to the watcher
  // The client this connection serves, as its context handles know it: its own serial, or that
  // of the connection it joined (under the state's lock).
  std::uint64_t association = 0;
  bool spoken = false;  // a frame has arrived (the reader's)
};

namespace {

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

// The connections of one client that share its context handles: the first one's peer, and how
// many are open.
struct association_record {
  pid_t pid;
  uid_t uid;
  unsigned connections;
};

// The server binding of a call in progress; its address is the handle the routine gets.
struct call_info {
  std::shared_ptr<server_connection> connection;
  UUID object;
};

// Every server of the process; never destroyed (detached threads may still touch it at exit).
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

  // Workers: idle ones wait for work; a new one starts when none is idle.
  std::mutex work_lock;
  std::condition_variable work_ready;
  std::deque<std::function<void()>> work;
  unsigned idle_workers = 0;
};

server_state& state() {
  static auto* made = new server_state;
  return *made;
}

std::array<unsigned char, sizeof(UUID)> uuid_key(const UUID& uuid) {
  std::array<unsigned char, sizeof(UUID)> key;
  std::memcpy(key.data(), &uuid, sizeof uuid);
  return key;
}

thread_local const call_info* t_call = nullptr;

void worker_loop() {
  auto& s = state();
  std::unique_lock guard(s.work_lock);
  for (;;) {
    ++s.idle_workers;
    s.work_ready.wait(guard, [&] { return !s.work.empty(); });
    --s.idle_workers;
    auto job = std::move(s.work.front());
    s.work.pop_front();
    guard.unlock();
    job();
    guard.lock();
  }
}

void submit(std::function<void()> job) {
  auto& s = state();
  bool idle_one = false;
  {
    std::lock_guard guard(s.work_lock);
    s.work.push_back(std::move(job));
    idle_one = s.idle_workers >= s.work.size();
  }
  if (idle_one)
    s.work_ready.notify_one();
  else
    start_thread(worker_loop).detach();
}

// A reader runs a call itself only while its socket is watched: bytes arriving meanwhile
// (another call, a cancel, the end) make a worker the connection's reader, so calls of one
// connection never wait for each other. Defined after endpoint_server.
struct call_watcher;
call_watcher& calls_watcher();
// Starts a call on the reader's thread: true when the socket is watched. Otherwise
// `still_reader` says whether this thread still reads the connection.
bool begin_call_here(server_connection& connection, std::uint64_t& turn, bool& still_reader);
// Ends it: false when another thread has become the reader meanwhile.
bool end_call_here(server_connection& connection, std::uint64_t turn);
// A connection admitted, one that ended.
void watch_connection(const std::shared_ptr<server_connection>& connection);
void forget_connection(std::uint64_t serial);

bool has_contexts(const rpc_procedure& definition) {
  for (unsigned i = 0; i < definition.param_count; ++i)
    if (is_context(definition.params[i].kind)) return true;
  return false;
}

void send_fault(server_connection& connection, std::uint32_t call_id, RPC_STATUS status) {
  frame_header header;
  header.type = frame_type::fault;
  header.call_id = call_id;
  std::string body;
  put_u32(body, static_cast<std::uint32_t>(status));
  std::lock_guard guard(connection.write_lock);
  send_frame(connection.socket.get(), header, body);
}

bool same_uuid(const UUID& a, const UUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The registration serving the call: RPC_S_UNKNOWN_IF, RPC_S_UNKNOWN_MGR_TYPE.
RPC_STATUS find_registration(const frame_header& header, std::shared_ptr<registration>& found) {
  auto& s = state();
  std::lock_guard guard(s.lock);
  UUID type{};
  if (!s.object_types.empty())
    if (auto mapped = s.object_types.find(uuid_key(header.object)); mapped != s.object_types.end())
      type = mapped->second;
  bool interface_known = false;
  for (const auto& candidate : s.registrations) {
    const RPC_SYNTAX_IDENTIFIER& id = candidate->definition->id;
    if (!same_uuid(id.SyntaxGUID, header.interface_id.SyntaxGUID) ||
        id.SyntaxVersion.MajorVersion != header.interface_id.SyntaxVersion.MajorVersion ||
        id.SyntaxVersion.MinorVersion < header.interface_id.SyntaxVersion.MinorVersion)
      continue;
    interface_known = true;
    if (same_uuid(candidate->type, type)) {
      found = candidate;
      return RPC_S_OK;
    }
  }
  return interface_known ? RPC_S_UNKNOWN_MGR_TYPE : RPC_S_UNKNOWN_IF;
}

// Context ids of the call into the routine's pointers: each must be open, of the parameter's
// type and of this connection's client.
RPC_STATUS resolve_contexts(const rpc_procedure& definition, const std::vector<std::uint64_t>& ids,
                            const server_connection& connection, std::vector<rpc_arg>& args) {
  if (!has_contexts(definition)) return RPC_S_OK;
  auto& s = state();
  std::lock_guard guard(s.lock);
  for (unsigned i = 0; i < definition.param_count; ++i) {
    const rpc_param& param = definition.params[i];
    if (param.kind != rpc_param_kind::in_context && param.kind != rpc_param_kind::inout_context) continue;
    if (ids[i] == 0) {
      if (param.kind == rpc_param_kind::in_context) return RPC_X_SS_IN_NULL_CONTEXT;
      continue;
    }
    auto found = s.contexts.find(ids[i]);
    if (found == s.contexts.end() || found->second.type != param.context_type ||
        found->second.association != connection.association)
      return RPC_X_SS_CONTEXT_MISMATCH;
    args[i].context = found->second.pointer;
  }
  return RPC_S_OK;
}

// The routine's context pointers into ids: new ones open, null ones close (no run-down).
std::vector<std::uint64_t> record_contexts(const rpc_procedure& definition, const std::vector<std::uint64_t>& in_ids,
                                           const server_connection& connection, const rpc_interface* made_by,
                                           const std::vector<rpc_arg>& args) {
  auto& s = state();
  std::vector<std::uint64_t> ids(definition.param_count, 0);
  if (!has_contexts(definition)) return ids;
  std::lock_guard guard(s.lock);
  for (unsigned i = 0; i < definition.param_count; ++i) {
    const rpc_param& param = definition.params[i];
    if (param.kind != rpc_param_kind::inout_context && param.kind != rpc_param_kind::out_context) continue;
    const std::uint64_t had = param.kind == rpc_param_kind::inout_context ? in_ids[i] : 0;
    if (had != 0) {
      auto found = s.contexts.find(had);
      if (found == s.contexts.end()) continue;  // ran down meanwhile
      if (args[i].context == nullptr) {
        s.contexts.erase(found);
        continue;
      }
      found->second.pointer = args[i].context;
      ids[i] = had;
      continue;
    }
    if (args[i].context == nullptr) continue;
    ids[i] = s.next_context++;
    s.contexts.emplace(ids[i], server_context{param.context_type, args[i].context, connection.association, made_by});
  }
  return ids;
}

// Runs a call and answers it. On the reader's thread (`turn` given) the watch ends before the
// answer, so that what the caller does next is read here; false when another thread has become
// the reader meanwhile.
bool run_call(const std::shared_ptr<server_connection>& connection, const std::shared_ptr<registration>& serving,
              frame call, std::vector<rpc_arg> args, std::vector<std::uint64_t> in_ids,
              const std::uint64_t* turn = nullptr) {
  const rpc_interface& definition = *serving->definition;
  const rpc_procedure& procedure = definition.procedures[call.header.procedure];
  const rpc_routine routine = serving->epv != nullptr ? serving->epv[call.header.procedure] : procedure.routine;
  call_info info{connection, call.header.object};
  {
    std::lock_guard guard(state().lock);
    state().calls.insert(&info);
  }
  rpc_server_call server_call{const_cast<call_info*>(&info), args, 0, call.header.interface_id, call.header.procedure};
  RPC_STATUS fault = RPC_S_OK;
  t_call = &info;
  try {
    if (routine == nullptr) throw rpc_exception(RPC_S_PROCNUM_OUT_OF_RANGE);
    routine(server_call);
  } catch (const rpc_exception& failure) {
    fault = failure.status();
  } catch (...) {
    fault = RPC_S_CALL_FAILED;
  }
  t_call = nullptr;
  RevertToSelf();  // a worker serves other callers next
  {
    std::lock_guard guard(state().lock);
    state().calls.erase(&info);
  }
  const bool still_reader = turn == nullptr || end_call_here(*connection, *turn);
  if (fault != RPC_S_OK) {
    send_fault(*connection, call.header.call_id, fault);
  } else {
    const auto ids = record_contexts(procedure, in_ids, *connection, &definition, args);
    frame_header header = call.header;
    header.type = frame_type::reply;
    const std::string body = encode_reply_body(procedure, server_call.result, args, ids);
    std::lock_guard guard(connection->write_lock);
    send_frame(connection->socket.get(), header, body);
  }
  serving->in_flight.fetch_sub(1);
  bool idle = false;
  {
    std::lock_guard guard(connection->lock);
    idle = --connection->in_flight == 0;
  }
  if (idle) connection->idle.notify_all();
  return still_reader;
}

// Answers a call that cannot run with its fault; true (the reader reads on).
bool refuse_call(server_connection& connection, std::uint32_t call_id, RPC_STATUS status) {
  send_fault(connection, call_id, status);
  return true;
}

// Runs the call on this thread when `here` and its socket can be watched meanwhile, else on a
// worker; false when another thread has become the connection's reader.
bool serve_call(const std::shared_ptr<server_connection>& connection, frame call, bool here) {
  std::shared_ptr<registration> serving;
  if (const RPC_STATUS status = find_registration(call.header, serving); status != RPC_S_OK)
    return refuse_call(*connection, call.header.call_id, status);
  const rpc_interface& definition = *serving->definition;
  if (call.header.procedure >= definition.procedure_count)
    return refuse_call(*connection, call.header.call_id, RPC_S_PROCNUM_OUT_OF_RANGE);
  if (call.body.size() > serving->max_size) return refuse_call(*connection, call.header.call_id, RPC_X_BAD_STUB_DATA);
  const rpc_procedure& procedure = definition.procedures[call.header.procedure];
  std::vector<rpc_arg> args;
  std::vector<std::uint64_t> ids;
  if (!decode_call_body(procedure, call.body, args, ids))
    return refuse_call(*connection, call.header.call_id, RPC_X_BAD_STUB_DATA);
  if (const RPC_STATUS status = resolve_contexts(procedure, ids, *connection, args); status != RPC_S_OK)
    return refuse_call(*connection, call.header.call_id, status);
  if (serving->in_flight.fetch_add(1) >= serving->max_calls) {
    serving->in_flight.fetch_sub(1);
    return refuse_call(*connection, call.header.call_id, RPC_S_SERVER_TOO_BUSY);
  }
  {
    std::lock_guard guard(connection->lock);
    ++connection->in_flight;
  }
  bool still_reader = true;
  std::uint64_t turn = 0;
  if (here && begin_call_here(*connection, turn, still_reader))
    return run_call(connection, serving, std::move(call), std::move(args), std::move(ids), &turn);
  submit([connection, serving, call = std::move(call), args = std::move(args), ids = std::move(ids)]() mutable {
    run_call(connection, serving, std::move(call), std::move(args), std::move(ids));
  });
  return still_reader;
}

// Runs down the contexts of a client whose connections ended (or of an interface unregistered).
void run_down(const std::function<bool(const server_context&)>& which) {
  std::vector<server_context> ended;
  {
    auto& s = state();
    std::lock_guard guard(s.lock);
    for (auto it = s.contexts.begin(); it != s.contexts.end();) {
      if (!which(it->second)) {
        ++it;
        continue;
      }
      ended.push_back(it->second);
      it = s.contexts.erase(it);
    }
  }
  for (const auto& context : ended)
    if (context.type->rundown != nullptr) context.type->rundown(context.pointer);
}

// Joins the connection to the client that holds the context handle named in the join frame's
// body: a connection of the same process (and account) only, before its first call. Any other
// is refused (a fault for the connection itself) and ends.
bool join_association(server_connection& connection, const std::string& body) {
  std::uint64_t id = 0;
  bool joined = false;
  if (decode_join_body(body, id)) {
    auto& s = state();
    std::lock_guard guard(s.lock);
    const auto context = s.contexts.find(id);
    const auto target =
        context == s.contexts.end() ? s.associations.end() : s.associations.find(context->second.association);
    if (target != s.associations.end() && target->first != connection.association &&
        target->second.pid == connection.peer.pid && target->second.uid == connection.peer.uid) {
      s.associations.erase(connection.association);  // its own, which has no handles yet
      connection.association = target->first;
      ++target->second.connections;
      joined = true;
    }
  }
  if (!joined) send_fault(connection, 0, RPC_X_SS_CONTEXT_MISMATCH);
  return joined;
}

// A connection that has ended, its calls too, leaves its client; the client's handles run down
// when it was the client's last connection.
void leave_association(const server_connection& connection) {
  auto& s = state();
  std::uint64_t ended = 0;
  {
    std::lock_guard guard(s.lock);
    const auto found = s.associations.find(connection.association);
    if (found != s.associations.end() && --found->second.connections == 0) {
      ended = found->first;
      s.associations.erase(found);
    }
  }
  if (ended != 0) run_down([ended](const server_context& context) { return context.association == ended; });
  std::lock_guard guard(s.lock);
  --s.connections;
}

}  // namespace

class endpoint_server : public std::enable_shared_from_this<endpoint_server> {
 public:
  endpoint_server(std::wstring name, unique_fd listener, file_identity file)
      : name_(std::move(name)), listener_(std::move(listener)), file_(file) {}

  // Reads the connection's frames until it ends or another thread takes over reading.
  void read_loop(const std::shared_ptr<server_connection>& connection);

  void start() {
    acceptor_ = start_thread([self = shared_from_this()] { self->accept_loop(); });
  }

  // Ends the listener and every connection; returns once all of them are gone.
  void close() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    remove_endpoint_socket(name_, file_);
    std::unique_lock guard(lock_);
    closing_ = true;
    for (const auto& connection : connections_) ::shutdown(connection->socket.get(), SHUT_RDWR);
    gone_.wait(guard, [&] { return connections_.empty(); });
  }

 private:
  void accept_loop() {
    for (;;) {
      unique_fd accepted(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (accepted.get() < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));  // out of descriptors: let some close
          continue;
        }
        return;  // shut down
      }
      admit(std::move(accepted));
    }
  }

  void admit(unique_fd accepted) {
    auto connection = std::make_shared<server_connection>();
    connection->socket = std::move(accepted);
    connection->endpoint = name_;
    const bool known = peer_of(connection->socket.get(), connection->peer);
    if (!known || allowed_uids().count(connection->peer.uid) == 0) {
      // Refused before a byte of its calls is read: the client sees access denied.
      send_fault(*connection, 0, RPC_S_ACCESS_DENIED);
      return;
    }
    timeval limit{10, 0};
    ::setsockopt(connection->socket.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    connection->server = weak_from_this();
    {
      std::lock_guard guard(state().lock);
      connection->serial = state().next_connection++;
      connection->association = connection->serial;
      state().associations.emplace(connection->serial,
                                   association_record{connection->peer.pid, connection->peer.uid, 1});
      ++state().connections;
    }
    watch_connection(connection);
    {
      std::lock_guard guard(lock_);
      if (closing_) {
        leave_association(*connection);
        return;
      }
      connections_.insert(connection);
    }
    start_thread([self = shared_from_this(), connection] { self->read_loop(connection); }).detach();
  }

  std::wstring name_;
  unique_fd listener_;
  file_identity file_;
  std::thread acceptor_;
  std::mutex lock_;
  std::condition_variable gone_;
  std::set<std::shared_ptr<server_connection>> connections_;
  bool closing_ = false;
};

void endpoint_server::read_loop(const std::shared_ptr<server_connection>& connection) {
  frame_parser parser;
  bool healthy = true;
  // A client that has had its answer often sends its next call at once: looked for briefly
  // before the reader sleeps.
  clock::duration spin = clock::duration::zero();
  while (healthy &&
         receive_some(connection->socket.get(), parser, clock::time_point::max(), spin) == receive_status::bytes) {
    frame received;
    parse_status parsed;
    spin = clock::duration::zero();
    while (healthy && (parsed = parser.next(received)) == parse_status::frame) {
      const bool first = !std::exchange(connection->spoken, true);
      if (received.header.type == frame_type::call) {
        spin = kExpectedBytesSpin;
        // The last frame that arrived may run here; the watcher takes what comes meanwhile.
        if (!serve_call(connection, std::move(received), parser.buffered() == 0)) return;
      } else if (received.header.type == frame_type::join) {
        healthy = first && join_association(*connection, received.body);
      } else if (received.header.type != frame_type::cancel) {  // a cancel: the routine runs on
        healthy = false;
      }
    }
    if (parsed == parse_status::broken) healthy = false;
  }
  ::shutdown(connection->socket.get(), SHUT_RDWR);
  {
    std::unique_lock guard(connection->lock);
    connection->idle.wait(guard, [&] { return connection->in_flight == 0; });
  }
  forget_connection(connection->serial);
  leave_association(*connection);
  // Under the lock that close() shuts the connections down with.
  std::lock_guard guard(lock_);
  connection->socket = unique_fd();
  connections_.erase(connection);
  gone_.notify_all();
}

namespace {

// One thread for the process: an epoll set of the connections' sockets, armed while their
// reader runs a call (one-shot: the first bytes hand the reading over).
struct call_watcher {
  int epoll = -1;
  std::mutex lock;
  std::map<std::uint64_t, std::weak_ptr<server_connection>> connections;  // by serial
};

// An event's data: the connection's serial and the arming it belongs to.
constexpr int kArmingBits = 24;
constexpr std::uint64_t kArmingMask = (std::uint64_t{1} << kArmingBits) - 1;

std::uint64_t watch_tag(const server_connection& connection, std::uint32_t arming) {
  return connection.serial << kArmingBits | (arming & kArmingMask);
}

void take_over_reading(const std::shared_ptr<server_connection>& connection, std::uint64_t tag) {
  {
    std::lock_guard guard(connection->lock);
    // Not when its call ended and it reads again, nor for an earlier call's watch (a later
    // arming would stay armed behind the new reader).
    if (!connection->reader_in_call || watch_tag(*connection, connection->arming) != tag) return;
    connection->reader_in_call = false;
    ++connection->reader_turn;
  }
  // The watch is disarmed (one-shot); the new reader arms it again for a call of its own.
  auto server = connection->server.lock();
  if (server == nullptr) return;
  submit([server, connection] { server->read_loop(connection); });
}

void watch_loop(call_watcher& watcher) {
  epoll_event events[16];
  for (;;) {
    const int ready = ::epoll_wait(watcher.epoll, events, 16, -1);
    if (ready < 0 && errno != EINTR) return;
    for (int i = 0; i < ready; ++i) {
      std::shared_ptr<server_connection> connection;
      {
        std::lock_guard guard(watcher.lock);
        if (auto found = watcher.connections.find(events[i].data.u64 >> kArmingBits);
            found != watcher.connections.end())
          connection = found->second.lock();
      }
      if (connection != nullptr) take_over_reading(connection, events[i].data.u64);
    }
  }
}

call_watcher& calls_watcher() {
  static call_watcher* made = [] {
    auto* watcher = new call_watcher;  // never destroyed, like its thread
    watcher->epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (watcher->epoll >= 0) start_thread([watcher] { watch_loop(*watcher); }).detach();
    return watcher;
  }();
  return *made;
}

// The socket stays in the set, disarmed, until it is closed; arming and disarming modify it.
// (A disarmed entry still reports a hang-up once: the watcher finds no call and ignores it.)
void watch_connection(const std::shared_ptr<server_connection>& connection) {
  call_watcher& watcher = calls_watcher();
  if (watcher.epoll < 0) return;
  {
    std::lock_guard guard(watcher.lock);
    watcher.connections.emplace(connection->serial, connection);
  }
  epoll_event interest{};
  interest.events = EPOLLONESHOT;
  interest.data.u64 = watch_tag(*connection, 0);
  connection->watched = ::epoll_ctl(watcher.epoll, EPOLL_CTL_ADD, connection->socket.get(), &interest) == 0;
}

void forget_connection(std::uint64_t serial) {
  call_watcher& watcher = calls_watcher();
  std::lock_guard guard(watcher.lock);
  watcher.connections.erase(serial);
}

bool begin_call_here(server_connection& connection, std::uint64_t& turn, bool& still_reader) {
  call_watcher& watcher = calls_watcher();
  if (!connection.watched) return false;
  epoll_event interest{};
  interest.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  {
    std::lock_guard guard(connection.lock);
    connection.reader_in_call = true;
    turn = connection.reader_turn;
    interest.data.u64 = watch_tag(connection, ++connection.arming);
  }
  if (::epoll_ctl(watcher.epoll, EPOLL_CTL_MOD, connection.socket.get(), &interest) == 0) return true;
  still_reader = end_call_here(connection, turn);
  return false;
}

bool end_call_here(server_connection& connection, std::uint64_t turn) {
  {
    std::lock_guard guard(connection.lock);
    if (connection.reader_turn != turn) return false;
    connection.reader_in_call = false;
  }
  epoll_event interest{};
  interest.events = EPOLLONESHOT;
  interest.data.u64 = watch_tag(connection, 0);
  ::epoll_ctl(calls_watcher().epoll, EPOLL_CTL_MOD, connection.socket.get(), &interest);
  return true;
}

}  // namespace

std::size_t live_server_connections() {
  std::lock_guard guard(state().lock);
  return state().connections;
}

std::size_t live_server_contexts() {
  std::lock_guard guard(state().lock);
  return state().contexts.size();
}

namespace {

// The call of a server binding handle (null: this thread's call); null when there is none.
const call_info* call_of(RPC_BINDING_HANDLE binding, RPC_STATUS& status) {
  if (binding == nullptr) {
    status = t_call != nullptr ? RPC_S_OK : RPC_S_NO_CALL_ACTIVE;
    return t_call;
  }
  std::lock_guard guard(state().lock);
  auto* call = static_cast<const call_info*>(binding);
  if (state().calls.count(call) == 0) {
    status = RPC_S_INVALID_BINDING;
    return nullptr;
  }
  status = RPC_S_OK;
  return call;
}

bool valid_interface(RPC_IF_HANDLE definition) {
  if (definition == nullptr || (definition->procedure_count > 0 && definition->procedures == nullptr)) return false;
  for (unsigned i = 0; i < definition->procedure_count; ++i)
    if (!valid_procedure(definition->procedures[i])) return false;
  return true;
}

}  // namespace
}  // namespace qel::platform::rpc

namespace qel::platform {

RPC_STATUS RpcServerUseProtseqEpW(RPC_WSTR protseq, unsigned max_calls, RPC_WSTR endpoint, void*) {
  if (protseq == nullptr || endpoint == nullptr) return RPC_S_INVALID_ARG;
  UUID ignored{};
  std::wstring name;
  const std::wstring binding = std::wstring(protseq) + L":[" + endpoint + L"]";
  if (const RPC_STATUS status = rpc::judge_string_binding(binding, ignored, name); status != RPC_S_OK)
    return status == RPC_S_PROTSEQ_NOT_SUPPORTED ? status : RPC_S_INVALID_ENDPOINT_FORMAT;
  if (name != endpoint || rpc::socket_name(name).empty()) return RPC_S_INVALID_ENDPOINT_FORMAT;
  std::lock_guard guard(rpc::state().lock);
  if (rpc::state().endpoints.count(name) != 0) return RPC_S_DUPLICATE_ENDPOINT;
  rpc::unique_fd listener;
  rpc::file_identity file;
  if (const RPC_STATUS status = rpc::listen_endpoint(name, max_calls, listener, file); status != RPC_S_OK)
    return status;
  auto server = std::make_shared<rpc::endpoint_server>(name, std::move(listener), file);
  rpc::state().endpoints.emplace(name, server);
  server->start();
  return RPC_S_OK;
}

RPC_STATUS RpcServerCloseEndpointW(RPC_WSTR endpoint) {
  if (endpoint == nullptr) return RPC_S_INVALID_ARG;
  std::shared_ptr<rpc::endpoint_server> server;
  {
    std::lock_guard guard(rpc::state().lock);
    auto found = rpc::state().endpoints.find(endpoint);
    if (found == rpc::state().endpoints.end()) return RPC_S_INVALID_ENDPOINT_FORMAT;
    server = std::move(found->second);
    rpc::state().endpoints.erase(found);
  }
  server->close();
  return RPC_S_OK;
}

RPC_STATUS RpcServerRegisterIf2(RPC_IF_HANDLE interface_spec, UUID* manager_type, RPC_MGR_EPV* manager_epv, unsigned,
                                unsigned max_calls, unsigned max_rpc_size, RPC_IF_CALLBACK_FN* security_callback) {
  if (!rpc::valid_interface(interface_spec) || security_callback != nullptr) return RPC_S_INVALID_ARG;
  const UUID type = manager_type != nullptr ? *manager_type : UUID{};
  if (!UuidIsNil(type) && manager_epv == nullptr) return RPC_S_UNKNOWN_MGR_TYPE;
  auto made = std::make_shared<rpc::registration>();
  made->definition = interface_spec;
  made->type = type;
  made->epv = static_cast<const rpc_routine*>(manager_epv);
  made->max_calls = max_calls == 0 ? RPC_C_LISTEN_MAX_CALLS_DEFAULT : max_calls;
  made->max_size = max_rpc_size;
  std::lock_guard guard(rpc::state().lock);
  for (const auto& existing : rpc::state().registrations)
    if (existing->definition == interface_spec && rpc::same_uuid(existing->type, type)) return RPC_S_ALREADY_REGISTERED;
  rpc::state().registrations.push_back(std::move(made));
  return RPC_S_OK;
}

RPC_STATUS RpcServerRegisterIf(RPC_IF_HANDLE interface_spec, UUID* manager_type, RPC_MGR_EPV* manager_epv) {
  return RpcServerRegisterIf2(interface_spec, manager_type, manager_epv, RPC_IF_AUTOLISTEN,
                              RPC_C_LISTEN_MAX_CALLS_DEFAULT, 0xFFFFFFFFu, nullptr);
}

RPC_STATUS RpcServerUnregisterIfEx(RPC_IF_HANDLE interface_spec, UUID* manager_type, int rundown_context_handles) {
  bool removed = false;
  {
    std::lock_guard guard(rpc::state().lock);
    auto& registrations = rpc::state().registrations;
    for (auto it = registrations.begin(); it != registrations.end();) {
      const bool match = (interface_spec == nullptr || (*it)->definition == interface_spec) &&
                         (manager_type == nullptr || rpc::same_uuid((*it)->type, *manager_type));
      if (!match) {
        ++it;
        continue;
      }
      it = registrations.erase(it);
      removed = true;
    }
  }
  if (!removed) return RPC_S_UNKNOWN_IF;
  if (rundown_context_handles)
    rpc::run_down([interface_spec](const rpc::server_context& context) {
      return interface_spec == nullptr || context.made_by == interface_spec;
    });
  return RPC_S_OK;
}

RPC_STATUS RpcObjectSetType(UUID* object_uuid, UUID* type_uuid) {
  if (object_uuid == nullptr || UuidIsNil(*object_uuid)) return RPC_S_INVALID_ARG;
  std::lock_guard guard(rpc::state().lock);
  const auto key = rpc::uuid_key(*object_uuid);
  if (type_uuid == nullptr || UuidIsNil(*type_uuid))
    rpc::state().object_types.erase(key);
  else
    rpc::state().object_types[key] = *type_uuid;
  return RPC_S_OK;
}

RPC_STATUS RpcIfInqId(RPC_IF_HANDLE interface_spec, RPC_IF_ID* interface_id) {
  if (interface_spec == nullptr || interface_id == nullptr) return RPC_S_INVALID_ARG;
  *interface_id = {interface_spec->id.SyntaxGUID, interface_spec->id.SyntaxVersion.MajorVersion,
                   interface_spec->id.SyntaxVersion.MinorVersion};
  return RPC_S_OK;
}

RPC_STATUS I_RpcBindingInqLocalClientPID(RPC_BINDING_HANDLE binding, ULONG* pid) {
  if (pid == nullptr) return RPC_S_INVALID_ARG;
  RPC_STATUS status = RPC_S_OK;
  const rpc::call_info* call = rpc::call_of(binding, status);
  if (call == nullptr) return status;
  *pid = static_cast<ULONG>(call->connection->peer.pid);
  return RPC_S_OK;
}

RPC_STATUS RpcImpersonateClient(RPC_BINDING_HANDLE binding) {
  RPC_STATUS status = RPC_S_OK;
  const rpc::call_info* call = rpc::call_of(binding, status);
  if (call == nullptr) return status;
  detail::impersonate_identity(call->connection->peer.uid);
  return RPC_S_OK;
}

RPC_STATUS RpcRevertToSelf() {
  if (rpc::t_call == nullptr) return RPC_S_NO_CALL_ACTIVE;
  RevertToSelf();
  return RPC_S_OK;
}

RPC_STATUS RpcBindingToStringBindingW(RPC_BINDING_HANDLE binding, RPC_WSTR* string_binding) {
  if (string_binding == nullptr) return RPC_S_INVALID_ARG;
  std::wstring endpoint;
  UUID object{};
  {
    std::lock_guard guard(rpc::state().lock);
    auto* call = static_cast<const rpc::call_info*>(binding);
    if (rpc::state().calls.count(call) != 0) {
      endpoint = call->connection->endpoint;
      object = call->object;
    }
  }
  if (endpoint.empty() && !rpc::client_binding_target(binding, endpoint, object)) return RPC_S_INVALID_BINDING;
  *string_binding = rpc::new_rpc_string(rpc::compose_string_binding(object, endpoint));
  return *string_binding == nullptr ? RPC_S_OUT_OF_MEMORY : RPC_S_OK;
}

}  // namespace qel::platform
