// The client side of local RPC (see client.h).
#include "platform/rpc/client.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <utility>

#include "platform/rpc/strings.h"
#include "platform/rpc/threads.h"
#include "platform/synchapi.h"

namespace qel::platform::rpc {
namespace {

struct client_binding {
  std::wstring endpoint;
  UUID object{};
  ULONG timeout_ms = 0;  // 0: none set
  std::shared_ptr<client_connection> connection;
};

struct client_context {
  std::uint64_t id;
  const rpc_context_type* type;
  std::shared_ptr<client_connection> connection;
  UUID object;
  ULONG timeout_ms;
};

// Handles are checked against the live ones: a freed or foreign pointer is never used.
struct client_registry {
  detail::adaptive_mutex lock;
  std::set<client_binding*> bindings;
  std::set<client_context*> contexts;
};

client_registry& registry() {
  static auto* made = new client_registry;  // outlives every thread that may still call
  return *made;
}

std::atomic<std::uint64_t> reader_turns{0};
std::atomic<ULONG> serving_call_limit_ms{kDefaultRpcCallTimeoutMs};

const rpc_param kRawParam{rpc_param_kind::in_raw};
const rpc_procedure kRawProcedure{&kRawParam, 1, nullptr};

// The connection of a binding, opened anew when there is none or it broke; the registry's
// lock is held on entry and on return, released while the connection is looked at or opened.
RPC_STATUS binding_connection(client_binding* binding, std::unique_lock<detail::adaptive_mutex>& guard,
                              std::shared_ptr<client_connection>& connection) {
  connection = binding->connection;
  if (connection != nullptr) {
    guard.unlock();
    const bool broken = connection->broken();
    guard.lock();
    if (registry().bindings.count(binding) == 0) return RPC_S_INVALID_BINDING;  // freed meanwhile
    if (!broken) return RPC_S_OK;
    if (binding->connection != connection) {  // another call replaced it meanwhile
      connection = binding->connection;
      if (connection != nullptr) return RPC_S_OK;
    }
  }
  binding->connection.reset();
  connection.reset();
  // Opened outside the lock: a connect may wait a moment for room in its server's backlog, and
  // the other calls of this process go on meanwhile.
  const std::wstring endpoint = binding->endpoint;
  const clock::duration wait = connect_wait_within(binding->timeout_ms);
  std::shared_ptr<client_connection> made;
  guard.unlock();
  const RPC_STATUS status = client_connection::open(endpoint, made, wait);
  guard.lock();
  if (registry().bindings.count(binding) == 0 || binding->endpoint != endpoint) return RPC_S_INVALID_BINDING;
  if (status != RPC_S_OK) return status;
  if (binding->connection == nullptr) binding->connection = std::move(made);  // else another call's, opened meanwhile
  connection = binding->connection;
  return RPC_S_OK;
}

// The client context of a parameter: live, of the parameter's type.
RPC_STATUS resolve_context(void* handle, const rpc_param& param, client_context*& context) {
  auto& contexts = registry().contexts;
  auto* found = static_cast<client_context*>(handle);
  if (contexts.count(found) == 0 || found->type != param.context_type) return RPC_X_SS_CONTEXT_MISMATCH;
  context = found;
  return RPC_S_OK;
}

}  // namespace

std::uint64_t client_reader_turns() { return reader_turns.load(std::memory_order_relaxed); }

void set_serving_call_limit(ULONG milliseconds) {
  serving_call_limit_ms.store(milliseconds == 0 ? kDefaultRpcCallTimeoutMs : milliseconds);
}

clock::time_point synchronous_deadline(ULONG timeout_ms) {
  if (timeout_ms == 0) {
    // A call made while this thread serves a peer's call (a call-back, a connect-back, any call
    // its routine makes) would hold the serving thread as long as the other side pleases.
    ULONG caller = 0;
    if (I_RpcBindingInqLocalClientPID(nullptr, &caller) != RPC_S_OK) return clock::time_point::max();
    timeout_ms = serving_call_limit_ms.load();
  }
  return clock::now() + std::chrono::milliseconds(timeout_ms);
}

void complete_call(pending_call& call, RPC_STATUS status, std::string reply) {
  HANDLE event = nullptr;
  {
    std::lock_guard guard(call.lock);
    if (call.done) return;
    call.done = true;
    call.status = status;
    call.reply = std::move(reply);
    event = call.event;
  }
  call.changed.notify_all();  // waiters hold the call: it outlives this
  if (event != nullptr) SetEvent(event);
}

RPC_STATUS client_connection::open(const std::wstring& endpoint, std::shared_ptr<client_connection>& made,
                                   clock::duration connect_wait) {
  unique_fd socket;
  peer_identity server;
  if (const RPC_STATUS status = connect_endpoint(endpoint, socket, server, connect_wait); status != RPC_S_OK)
    return status;
  made.reset(new client_connection(std::move(socket), server.pid, endpoint));
  if (made->wake_.get() < 0) {
    made->reader_done_ = true;  // no reader to wait for
    made.reset();
    return RPC_S_OUT_OF_MEMORY;
  }
  if (!start_detached_thread([connection = made.get()] { connection->read_loop(); })) {
    made->reader_done_ = true;
    made.reset();
    return RPC_S_OUT_OF_RESOURCES;
  }
  return RPC_S_OK;
}

client_connection::client_connection(unique_fd socket, pid_t server_pid, std::wstring endpoint)
    : socket_(std::move(socket)),
      server_pid_(server_pid),
      endpoint_(std::move(endpoint)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      buffer_(65536, '\0') {}

client_connection::~client_connection() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  reading_free_.notify_all();
  wake();
  std::unique_lock guard(lock_);
  reader_ended_.wait(guard, [&] { return reader_done_; });
}

void client_connection::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wake_.get(), &one, sizeof one);
}

bool client_connection::broken() {
  {
    std::lock_guard guard(lock_);
    if (broken_ || reading_ || !pending_.empty()) return broken_;
    reading_ = true;
  }
  // Nobody reads an idle connection: an end (or a refusal) waiting there is seen now, so that
  // the binding opens a new connection instead of failing its next call.
  pollfd entry{socket_.get(), POLLIN, 0};
  if (::poll(&entry, 1, 0) > 0) read_some();
  release_reading();
  std::lock_guard guard(lock_);
  return broken_;
}

RPC_STATUS client_connection::send_call(frame_header header, std::string_view body,
                                        const std::shared_ptr<pending_call>& call, bool* reader) {
  bool wake_reader = false;
  {
    std::lock_guard guard(lock_);
    if (broken_) return broken_status_;
    call->id = next_id_++;
    if (next_id_ == 0) next_id_ = 1;  // 0 names the connection itself in faults
    pending_.emplace(call->id, call);
    note_pending();
    if (!reading_ && reader != nullptr)
      reading_ = *reader = true;
    else
      wake_reader = !reading_ && !call->awaited;  // an awaited call's caller reads for it
  }
  if (wake_reader) reading_free_.notify_one();
  header.type = frame_type::call;
  header.call_id = call->id;
  int failure = 0;
  {
    std::lock_guard guard(write_lock_);
    failure = send_frame(socket_.get(), header, body);
  }
  // A server that closed may have told why first (a refused caller): the reader reads that,
  // or the end, and completes the call.
  if (failure != 0 && failure != EPIPE && failure != ECONNRESET) {
    if (reader != nullptr && *reader) release_reading(call.get());
    abandon(call, RPC_S_CALL_FAILED);
    return RPC_S_CALL_FAILED;
  }
  if (call->deadline != clock::time_point::max()) wake();
  return RPC_S_OK;
}

RPC_STATUS client_connection::start(frame_header header, std::string_view body,
                                    const std::shared_ptr<pending_call>& call) {
  return send_call(header, body, call, nullptr);
}

RPC_STATUS client_connection::call(frame_header header, std::string_view body,
                                   const std::shared_ptr<pending_call>& call, clock::time_point deadline) {
  call->synchronous = true;
  bool reader = false;
  if (const RPC_STATUS status = send_call(header, body, call, &reader); status != RPC_S_OK) return status;
  read_or_wait(*call, reader, deadline);
  {
    // From now on nobody hands the reading to this caller; one handed meanwhile is passed on.
    std::lock_guard guard(call->lock);
    call->owner_gone = true;
    reader = std::exchange(call->read_offer, false);
  }
  if (reader) release_reading(call.get());
  abandon(call, RPC_S_CALL_CANCELLED);  // only when still pending: the deadline passed
  std::lock_guard guard(call->lock);
  return call->status;
}

bool client_connection::await(const std::shared_ptr<pending_call>& call, clock::time_point until) {
  bool reader = false;
  {
    std::lock_guard guard(lock_);
    call->awaiting = true;
    if (!reading_ && !broken_ && !stopping_) reading_ = reader = true;
  }
  read_or_wait(*call, reader, until);
  bool done = false;
  {
    // Nobody hands the reading to this caller any more; a hand-over meanwhile is passed on,
    // and a call still pending is the reader thread's from now on.
    std::lock_guard guard(lock_);
    call->awaiting = false;
    std::lock_guard call_guard(call->lock);
    reader = std::exchange(call->read_offer, false);
    done = call->done;
    if (!done) call->awaited = false;
  }
  if (reader)
    release_reading(call.get());
  else if (!done)
    reading_free_.notify_one();
  return done;
}

void client_connection::read_or_wait(pending_call& call, bool reader, clock::time_point until) {
  for (;;) {
    if (reader) {
      read_for(call, until);
      reader = false;
      release_reading(&call);
    }
    std::unique_lock guard(call.lock);
    const auto answered_or_offered = [&] { return call.done || call.read_offer; };
    if (until == clock::time_point::max())
      call.changed.wait(guard, answered_or_offered);
    else if (!call.changed.wait_until(guard, until, answered_or_offered))
      return;
    if (!call.read_offer) return;  // completed
    call.read_offer = false;       // the reading was handed to this thread
    reader = true;
  }
}

// Reads until the call is answered, `until` passes or the connection ends; other calls' replies
// read meanwhile complete theirs, and calls whose time limit passes (an asynchronous call's own
// too) complete with their time-out status, as the reader thread completes them. The reply is
// looked for without sleeping before the first wait (kExpectedBytesSpin).
void client_connection::read_for(pending_call& call, clock::time_point until) {
  for (auto spin = kExpectedBytesSpin;; spin = clock::duration::zero()) {
    // Looked at after the expiry, which may have completed this very call.
    const auto next = std::min(until, expire_overdue());
    {
      std::lock_guard guard(call.lock);
      if (call.done) return;
    }
    if (clock::now() >= until) return;
    if (!poll_and_read(next, spin)) return;
  }
}

bool client_connection::poll_and_read(clock::time_point until, clock::duration spin) {
  // In poll, never in recv: a reader asleep in recv is woken each time the server reads what
  // this side sent (the socket's send space grows), poll only for bytes, the end or a wake-up.
  pollfd waits[2] = {{socket_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
  if (wait_readable(waits, 2, until, spin) < 0 && errno != EINTR) {
    end_connection();
    return false;
  }
  if (waits[1].revents != 0) {
    std::uint64_t count = 0;
    [[maybe_unused]] auto drained = ::read(wake_.get(), &count, sizeof count);
  }
  return waits[0].revents == 0 || read_some();
}

bool client_connection::unattended() const {
  for (const auto& [id, call] : pending_)
    if (!call->synchronous && !call->awaited) return true;
  return false;
}

void client_connection::release_reading(const pending_call* leaving) {
  std::shared_ptr<pending_call> offered;
  bool wake_reader = false;
  {
    std::lock_guard guard(lock_);
    reading_ = false;
    if (broken_ || stopping_) return;
    // A synchronous caller, or one awaiting its asynchronous call, takes the reading over (it
    // reads its own reply then) ...
    for (const auto& [id, call] : pending_) {
      if (!(call->synchronous || call->awaiting) || call.get() == leaving) continue;
      std::lock_guard call_guard(call->lock);
      if (call->done || call->owner_gone) continue;
      call->read_offer = true;
      offered = call;
      reading_ = true;
      break;
    }
    // ... else the reader thread reads for the asynchronous calls.
    wake_reader = offered == nullptr && unattended();
  }
  if (offered != nullptr) offered->changed.notify_all();
  if (wake_reader) reading_free_.notify_one();
}

std::string client_connection::take_buffer() {
  std::lock_guard guard(kept_lock_);
  if (kept_.empty()) return {};
  std::string taken = std::move(kept_.back());
  kept_.pop_back();
  return taken;
}

void client_connection::keep_buffer(std::string&& spent) {
  if (spent.capacity() <= kApartBodyBytes || spent.capacity() > kKeptBufferBytes) return;
  std::lock_guard guard(kept_lock_);
  if (kept_.size() < kKeptBuffers) kept_.push_back(std::move(spent));
}

void client_connection::end_connection() {
  ::shutdown(socket_.get(), SHUT_RDWR);
  fail_all(RPC_S_CALL_FAILED);
}

bool client_connection::read_some() {
  if (parser_.wants_spare()) parser_.recycle(take_buffer());
  const ssize_t got = receive_into(socket_.get(), parser_, buffer_);
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (got <= 0) {
    end_connection();
    return false;
  }
  frame received;
  parse_status parsed;
  bool healthy = true;
  while (healthy && (parsed = parser_.next(received)) == parse_status::frame) healthy = dispatch(received);
  if (!healthy || parsed == parse_status::broken) {
    end_connection();
    return false;
  }
  return true;
}

void client_connection::abandon(const std::shared_ptr<pending_call>& call, RPC_STATUS status) {
  bool was_pending = false;
  bool awaiting = false;
  {
    std::lock_guard guard(lock_);
    was_pending = pending_.erase(call->id) > 0;
    note_pending();
    awaiting = call->awaiting;
  }
  complete_call(*call, status, {});
  if (awaiting) wake();  // its caller may be waiting in poll for the reply
  if (!was_pending) return;
  frame_header cancel;
  cancel.type = frame_type::cancel;
  cancel.call_id = call->id;
  std::lock_guard guard(write_lock_);
  send_frame(socket_.get(), cancel, {});
}

void client_connection::fail_all(RPC_STATUS status) {
  std::map<std::uint32_t, std::shared_ptr<pending_call>> failed;
  {
    std::lock_guard guard(lock_);
    if (!broken_) broken_status_ = status;
    broken_ = true;
    failed.swap(pending_);
    note_pending();
  }
  for (auto& [id, call] : failed) complete_call(*call, status, {});
}

clock::time_point client_connection::expire_overdue() {
  std::vector<std::shared_ptr<pending_call>> overdue;
  auto next = clock::time_point::max();
  {
    std::lock_guard guard(lock_);
    const auto now = clock::now();
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second->deadline <= now) {
        overdue.push_back(it->second);
        it = pending_.erase(it);
        continue;
      }
      next = std::min(next, it->second->deadline);
      ++it;
    }
    note_pending();
  }
  for (auto& call : overdue) complete_call(*call, call->deadline_status, {});
  return next;
}

// False when the server broke the protocol.
bool client_connection::dispatch(frame& received) {
  if (received.header.type != frame_type::reply && received.header.type != frame_type::fault) return false;
  RPC_STATUS status = RPC_S_OK;
  if (received.header.type == frame_type::fault) {
    if (received.body.size() != 4) return false;
    for (int i = 3; i >= 0; --i)
      status = static_cast<RPC_STATUS>(static_cast<std::uint32_t>(status) << 8 |
                                       static_cast<unsigned char>(received.body[static_cast<std::size_t>(i)]));
    if (received.header.call_id == 0) {  // the connection itself was refused
      fail_all(status);
      return false;
    }
  }
  std::shared_ptr<pending_call> call;
  {
    std::lock_guard guard(lock_);
    auto found = pending_.find(received.header.call_id);
    if (found == pending_.end()) return true;  // late: nobody waits for it any more
    call = std::move(found->second);
    pending_.erase(found);
    note_pending();
  }
  complete_call(*call, status, status == RPC_S_OK ? std::move(received.body) : std::string());
  return true;
}

void client_connection::read_loop() {
  for (;;) {
    {
      // Reads only for asynchronous calls when nobody else reads.
      std::unique_lock guard(lock_);
      reading_free_.wait(guard, [&] { return stopping_ || (!reading_ && !broken_ && unattended()); });
      if (stopping_) break;
      reading_ = true;
    }
    reader_turns.fetch_add(1, std::memory_order_relaxed);
    for (;;) {
      if (!poll_and_read(expire_overdue())) break;
      std::lock_guard guard(lock_);
      if (stopping_ || !unattended()) break;
    }
    release_reading();  // to a synchronous caller waiting, if any
  }
  // The last touch of this object: the destructor may run as soon as the lock is released.
  std::lock_guard guard(lock_);
  reader_done_ = true;
  reader_ended_.notify_all();
}

RPC_STATUS prepare_call(RPC_BINDING_HANDLE binding, RPC_IF_HANDLE interface_spec, ULONG procedure,
                        const std::vector<rpc_arg>& args, prepared_call& call) {
  if (interface_spec == nullptr) return RPC_S_INVALID_ARG;
  if (procedure >= interface_spec->procedure_count) return RPC_S_PROCNUM_OUT_OF_RANGE;
  const rpc_procedure& definition = interface_spec->procedures[procedure];
  if (!valid_procedure(definition) || args.size() != definition.param_count) return RPC_S_INVALID_ARG;
  call.procedure = &definition;
  call.header.interface_id = interface_spec->id;
  call.header.procedure = procedure;
  std::vector<std::uint64_t> ids(definition.param_count, 0);
  std::unique_lock guard(registry().lock);
  client_context* first = nullptr;
  for (unsigned i = 0; i < definition.param_count; ++i) {
    const rpc_param& param = definition.params[i];
    if (param.kind != rpc_param_kind::in_context && param.kind != rpc_param_kind::inout_context) continue;
    if (args[i].context == nullptr) {
      if (param.kind == rpc_param_kind::in_context) return RPC_X_SS_IN_NULL_CONTEXT;
      continue;
    }
    client_context* context = nullptr;
    if (const RPC_STATUS status = resolve_context(args[i].context, param, context); status != RPC_S_OK) return status;
    if (first != nullptr && first->connection != context->connection) return RPC_X_SS_CONTEXT_MISMATCH;
    if (first == nullptr) first = context;
    ids[i] = context->id;
  }
  if (first != nullptr) {
    call.association = first->connection;
    call.header.object = first->object;
    call.timeout_ms = first->timeout_ms;
    const std::uint64_t through = first->id;
    guard.unlock();
    call.claim = call.association->for_context_call(through);
    call.connection = call.claim.connection();
  } else {
    auto* found = static_cast<client_binding*>(binding);
    if (registry().bindings.count(found) == 0) return RPC_S_INVALID_BINDING;
    if (const RPC_STATUS status = binding_connection(found, guard, call.connection); status != RPC_S_OK) return status;
    call.association = call.connection;
    call.header.object = found->object;
    call.timeout_ms = found->timeout_ms;
  }
  call.body = call.connection->take_buffer();
  encode_call_body(definition, args, ids, call.body);
  return call.body.size() > kMaxBodyBytes ? RPC_X_BAD_STUB_DATA : RPC_S_OK;
}

RPC_STATUS finish_call(const prepared_call& call, const std::string& reply, std::vector<rpc_arg>& args, LONG& result) {
  const rpc_procedure& definition = *call.procedure;
  std::vector<std::uint64_t> ids;
  // The outs go into the caller's arguments (and the memory their strings hold) once the whole
  // reply holds; context handles are made or closed in place.
  if (!decode_reply_body(definition, reply, result, args, ids)) return RPC_X_BAD_STUB_DATA;
  std::lock_guard guard(registry().lock);
  auto& contexts = registry().contexts;
  for (unsigned i = 0; i < definition.param_count; ++i) {
    const rpc_param& param = definition.params[i];
    if (param.kind != rpc_param_kind::inout_context && param.kind != rpc_param_kind::out_context) continue;
    auto* current =
        param.kind == rpc_param_kind::inout_context ? static_cast<client_context*>(args[i].context) : nullptr;
    if (current != nullptr && contexts.count(current) == 0) current = nullptr;
    if (current != nullptr && current->id == ids[i]) continue;
    if (current != nullptr) {
      contexts.erase(current);
      delete current;
    }
    args[i].context = nullptr;
    if (ids[i] == 0) continue;
    auto* made = new client_context{ids[i], param.context_type, call.association, call.header.object, call.timeout_ms};
    contexts.insert(made);
    args[i].context = made;
  }
  return RPC_S_OK;
}

RPC_STATUS binding_server_pid(RPC_BINDING_HANDLE binding, pid_t& pid) {
  std::unique_lock guard(registry().lock);
  auto* found = static_cast<client_binding*>(binding);
  if (registry().bindings.count(found) == 0) return RPC_S_INVALID_BINDING;
  std::shared_ptr<client_connection> connection;
  if (const RPC_STATUS status = binding_connection(found, guard, connection); status != RPC_S_OK) return status;
  pid = connection->server_pid();
  return RPC_S_OK;
}

bool client_binding_target(RPC_BINDING_HANDLE binding, std::wstring& endpoint, UUID& object) {
  std::lock_guard guard(registry().lock);
  auto* found = static_cast<client_binding*>(binding);
  if (registry().bindings.count(found) == 0) return false;
  endpoint = found->endpoint;
  object = found->object;
  return true;
}

}  // namespace qel::platform::rpc

namespace qel::platform {

RPC_STATUS RpcBindingFromStringBindingW(RPC_WSTR string_binding, RPC_BINDING_HANDLE* binding) {
  if (string_binding == nullptr || binding == nullptr) return RPC_S_INVALID_ARG;
  UUID object{};
  std::wstring endpoint;
  if (const RPC_STATUS status = rpc::judge_string_binding(string_binding, object, endpoint); status != RPC_S_OK)
    return status;
  if (rpc::socket_name(endpoint).empty()) return RPC_S_INVALID_ENDPOINT_FORMAT;
  auto* made = new (std::nothrow) rpc::client_binding{endpoint, object, 0, nullptr};
  if (made == nullptr) return RPC_S_OUT_OF_MEMORY;
  std::lock_guard guard(rpc::registry().lock);
  rpc::registry().bindings.insert(made);
  *binding = made;
  return RPC_S_OK;
}

RPC_STATUS RpcBindingInqServerPID(RPC_BINDING_HANDLE binding, ULONG* pid) {
  if (pid == nullptr) return RPC_S_INVALID_ARG;
  pid_t server = 0;
  if (const RPC_STATUS status = rpc::binding_server_pid(binding, server); status != RPC_S_OK) return status;
  *pid = static_cast<ULONG>(server);
  return RPC_S_OK;
}

RPC_STATUS RpcBindingSetOption(RPC_BINDING_HANDLE binding, ULONG option, ULONG_PTR value) {
  std::lock_guard guard(rpc::registry().lock);
  auto* found = static_cast<rpc::client_binding*>(binding);
  if (rpc::registry().bindings.count(found) == 0) return RPC_S_INVALID_BINDING;
  if (option != RPC_C_OPT_CALL_TIMEOUT || value > 0xFFFFFFFFu) return RPC_S_INVALID_ARG;
  found->timeout_ms = static_cast<ULONG>(value);
  return RPC_S_OK;
}

RPC_STATUS RpcBindingFree(RPC_BINDING_HANDLE* binding) {
  if (binding == nullptr) return RPC_S_INVALID_BINDING;
  std::unique_ptr<rpc::client_binding> freed;
  {
    std::lock_guard guard(rpc::registry().lock);
    auto* found = static_cast<rpc::client_binding*>(*binding);
    if (rpc::registry().bindings.erase(found) == 0) return RPC_S_INVALID_BINDING;
    freed.reset(found);
  }
  *binding = nullptr;
  return RPC_S_OK;  // the connection goes with its last user, outside the lock
}

RPC_STATUS RpcSsDestroyClientContext(void** context) {
  if (context == nullptr) return RPC_S_INVALID_ARG;
  std::unique_ptr<rpc::client_context> freed;
  {
    std::lock_guard guard(rpc::registry().lock);
    auto* found = static_cast<rpc::client_context*>(*context);
    if (rpc::registry().contexts.erase(found) == 0) return RPC_X_SS_CONTEXT_MISMATCH;
    freed.reset(found);
  }
  *context = nullptr;
  return RPC_S_OK;
}

LONG RpcCallProcedure(RPC_BINDING_HANDLE binding, RPC_IF_HANDLE interface_spec, ULONG procedure,
                      std::vector<rpc_arg>& args) {
  rpc::prepared_call call;
  if (const RPC_STATUS status = rpc::prepare_call(binding, interface_spec, procedure, args, call); status != RPC_S_OK)
    throw rpc_exception(status);
  auto pending = std::make_shared<rpc::pending_call>();
  const auto deadline = rpc::synchronous_deadline(call.timeout_ms);
  if (const RPC_STATUS status = call.connection->call(call.header, call.body, pending, deadline); status != RPC_S_OK)
    throw rpc_exception(status);
  LONG result = 0;
  const RPC_STATUS finished = rpc::finish_call(call, pending->reply, args, result);
  call.connection->keep_buffer(std::move(call.body));
  call.connection->keep_buffer(std::move(pending->reply));
  if (finished != RPC_S_OK) throw rpc_exception(finished);
  return result;
}

RPC_STATUS RpcCallLocalProcedure(RPC_BINDING_HANDLE binding, const RPC_SYNTAX_IDENTIFIER& interface_id, ULONG procedure,
                                 const void* arguments, std::size_t argument_bytes, ULONG* result) {
  if (result == nullptr || (arguments == nullptr && argument_bytes > 0) || argument_bytes > rpc::kMaxBodyBytes)
    return RPC_S_INVALID_ARG;
  std::wstring endpoint;
  UUID object{};
  ULONG timeout_ms = 0;
  {
    std::lock_guard guard(rpc::registry().lock);
    auto* found = static_cast<rpc::client_binding*>(binding);
    if (rpc::registry().bindings.count(found) == 0) return RPC_S_INVALID_BINDING;
    endpoint = found->endpoint;
    object = found->object;
    timeout_ms = found->timeout_ms == 0 ? kDefaultRpcCallTimeoutMs : found->timeout_ms;
  }
  const auto deadline = rpc::clock::now() + std::chrono::milliseconds(timeout_ms);
  std::shared_ptr<rpc::client_connection> connection;
  if (const RPC_STATUS status = rpc::client_connection::open(endpoint, connection, rpc::connect_wait_within(timeout_ms));
      status != RPC_S_OK)
    return status;
  rpc::frame_header header;
  header.interface_id = interface_id;
  header.object = object;
  header.procedure = procedure;
  auto pending = std::make_shared<rpc::pending_call>();
  const std::string_view body(static_cast<const char*>(arguments), argument_bytes);
  if (const RPC_STATUS status = connection->call(header, body, pending, deadline); status != RPC_S_OK) return status;
  LONG answer = 0;
  std::vector<rpc_arg> none(1);
  std::vector<std::uint64_t> ids;
  if (!rpc::decode_reply_body(rpc::kRawProcedure, pending->reply, answer, none, ids)) return RPC_S_CALL_FAILED;
  *result = static_cast<ULONG>(answer);
  return RPC_S_OK;
}

std::string LocalRpcEndpointPath(const std::wstring& endpoint) {
  const std::string name = rpc::socket_name(endpoint);
  if (name.empty()) return {};
  return rpc::folder_path() + "/" + name;
}

}  // namespace qel::platform
