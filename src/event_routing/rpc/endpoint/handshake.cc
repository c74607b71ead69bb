// The handshake between two endpoints: the client's three call contexts, the server's Connect
// and its call-back, the inbound connection records, connecting back and disconnection.
#include "event_routing/rpc/endpoint/handshake.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "event_routing/client.h"
#include "event_routing/rpc/endpoint/endpoint.h"
#include "event_routing/rpc/endpoint/endpoint_descr.h"
#include "event_routing/rpc/module_state.h"
#include "event_routing/rpc/wire/async_calls.h"
#include "event_routing/rpc/wire/bindings.h"
#include "event_routing/rpc/wire/client_calls.h"
#include "event_routing/rpc/wire/rpc_errors.h"
#include "event_routing/rpc/wire/wire_data.h"
#include "log/log_client.h"
#include "platform/errhandlingapi.h"
#include "platform/processthreadsapi.h"
#include "platform/rpcdce.h"
#include "platform/rpcndr.h"
#include "root/critical_section.h"
#include "root/text.h"
#include "serialization/holders.h"

#define QEL_SITE QEL_LOG_SITE("event_r_rpc", "9B41C6E0")

namespace qel::event_routing::rpc::impl {
namespace {

constexpr const char* kHandshakeClass = "qel::event_routing::rpc::impl::RpcEndpoint::";

// Incremented before use, so the first connection gets number 1. One counter serves all endpoints
// of the process.
std::atomic<std::uint64_t> g_connection_counter{0};
// Set by serving_connection_scope while this thread handles a peer's call, and null otherwise. It
// does not own the connection.
thread_local const ConnectionContextData* t_serving_connection = nullptr;
// Whether a new secure context also opens the contexts of interfaces c and e. Interface a has no
// such switch because it is required.
std::atomic<bool> g_version3_contexts{true};
std::atomic<bool> g_version5_contexts{true};

// Disconnects a call context; one that cannot be disconnected (its connection is gone) is
// still freed here, so that no client context is left behind.
void disconnect_context(context_interface kind, void*& context) {
  if (context == nullptr) return;
  if (!Disconnect(kind, &context)) platform::RpcSsDestroyClientContext(&context);
  context = nullptr;
}

// The three connect steps, each with its operation name.
const char* operation_of(context_interface kind) {
  switch (kind) {
    case context_interface::a:
      return "CreateCallContext1";
    case context_interface::c:
      return "CreateCallContext3";
    case context_interface::e:
      return "CreateCallContext5";
  }
  return "";
}

// The connection the call this thread serves came over; 0 outside a call.
std::uint64_t serving_call_connection() {
  platform::ULONGLONG connection = 0;
  // A null binding asks about the call being served on the current thread. The result 0 makes the
  // counting below leave out the share per connection.
  if (platform::RpcBindingInqCallConnection(nullptr, &connection) != platform::RPC_S_OK) return 0;
  return connection;
}

// A handshake of a peer under way, counted against its shares while it lives.
class handshake_slot {
 public:
  handshake_slot(std::shared_ptr<ServerSecureContextManager> manager, std::uint32_t pid, std::string account,
                 const std::wstring& binding)
      : manager_(std::move(manager)), pid_(pid), account_(std::move(account)), connection_(serving_call_connection()) {
    // May be refused, so a caller has to look at taken() before it goes on. The pid, connection
    // and account are kept so that the destructor gives back exactly what was counted here.
    taken_ = manager_->BeginHandshake(pid_, connection_, binding, account_);
  }
  ~handshake_slot() {
    if (taken_) manager_->EndHandshake(pid_, connection_, account_);
  }
  // A copy would give the same handshake back twice and make the counts wrap.
  handshake_slot(const handshake_slot&) = delete;
  handshake_slot& operator=(const handshake_slot&) = delete;

  bool taken() const { return taken_; }
  std::uint64_t connection() const { return connection_; }

 private:
  std::shared_ptr<ServerSecureContextManager> manager_;
  std::uint32_t pid_;
  std::string account_;
  std::uint64_t connection_;
  bool taken_ = false;
};

// One warning a minute for all endpoints of the process, with the refusals since the last.
void log_over_share(const char* operation, std::uint32_t pid) {
  static refusal_notice notice;
  // A zero means that no record is due yet; the refusal has still been noted and shows up in the
  // number of a later record.
  const std::uint64_t count = notice.note();
  if (count == 0) return;
  const account_shares::limits records = serving_room::kRecords;
  const account_shares::limits handshakes = serving_room::kHandshakes;
  log::Stream(log::level::warning, QEL_SITE)
      << kHandshakeClass << operation << ": process " << pid
      << ", its account or all peers together hold their share of handshakes ("
      << ServerSecureContextManager::kMaxHandshakesPerProcess << " records and handshakes under way per process, "
      << ServerSecureContextManager::kMaxHandshakesPerConnection << " per connection; " << records.per_account
      << " records and " << handshakes.per_account << " handshakes under way per account, " << records.in_all << " and "
      << handshakes.in_all << " in all); refused, " << count << " such refusal(s) since the last record.";
}

}  // namespace

// Disconnecting may call the peer, so the last reference to a wrapper should not be dropped while
// the endpoint's peers lock is held. GetSecureContext and OnPeerDisconnected both arrange for
// that.
SecureContextWrapper::~SecureContextWrapper() {
  disconnect_context(context_interface::e, context_v5_);
  disconnect_context(context_interface::c, context_v3_);
  disconnect_context(context_interface::a, context_v1_);
}

bool ConnectionContextData::SameConnection(const ConnectionContextData& other) const {
  const bool same_endpoint = endpoint.lock() == other.endpoint.lock();
  // The process id alone is not enough: a peer that disconnects and connects again keeps its pid
  // but gets a new connection number, and so counts as another connection.
  return same_endpoint && client_pid == other.client_pid && connection_number == other.connection_number;
}

std::uint64_t NextConnectionNumber() { return ++g_connection_counter; }

const ConnectionContextData* ServingConnection() { return t_serving_connection; }

std::wstring ServingPeer() {
  return t_serving_connection != nullptr ? t_serving_connection->client_connection_name : std::wstring();
}

// Keeps the previous pointer, so scopes can nest on one thread. The connection must outlive the
// scope, and the scope must end on the thread where it began.
serving_connection_scope::serving_connection_scope(const ConnectionContextData& connection)
    : previous_(std::exchange(t_serving_connection, &connection)) {}

serving_connection_scope::~serving_connection_scope() { t_serving_connection = previous_; }

// ---- the server's records ----

ServerSecureContextManager::~ServerSecureContextManager() {
  // Records still present at the end give back the room of their accounts, because room_ is handed
  // in from outside and may go on counting for others. No disconnected event is sent for them.
  for (const auto& [binding, entry] : records_) room_->records.give_back(entry.context->client_account);
}

std::shared_ptr<ConnectionContextData> ServerSecureContextManager::AddConnection(const full_endpoint_descr& client,
                                                                                 std::uint32_t pid,
                                                                                 std::uint64_t connection,
                                                                                 const std::string& account) {
  std::lock_guard guard(lock_);
  // One record exists per client binding, however many call contexts the client opens. A client
  // that opens contexts a, e and c gets the same context three times and ends with a use count of
  // 3.
  if (const auto found = records_.find(client.binding); found != records_.end()) {
    ++found->second.use_count;
    return found->second.context;
  }
  // Room was taken by the handshake; a record that went meanwhile may have been counted as there.
  if (Records(by_process_, pid) >= kMaxHandshakesPerProcess ||
      (connection != 0 && Records(by_connection_, connection) >= kMaxHandshakesPerConnection) ||
      !room_->records.take(account))
    return nullptr;
  // The account's room for a record is taken as the last of the conditions above, so a refusal by
  // the other shares leaves nothing to give back.
  auto context = std::make_shared<ConnectionContextData>();
  context->running = running_;
  context->endpoint = endpoint_;
  context->client_pid = pid;
  context->client_account = account;
  context->connection_number = NextConnectionNumber();
  context->client_connection_name = client.connection_name;
  const auto made = records_.emplace(client.binding, record{context, client, 0, connection}).first;
  // Holds an iterator into records_, so the two tables must change together: an entry erased from
  // records_ alone would leave this one dangling.
  by_context_.emplace(context.get(), made);
  Count(pid, connection, 1, 0);
  if (const std::shared_ptr<RpcEndpoint> owner = endpoint_.lock()) owner->RegisterConnectionContext(context);
  Announce("event_routing.rpc.endpoint.connected", made->second, true);
  // The first use is counted last, after the registration and the event. Until then the record
  // stands at 0, which RemoveConnection treats as free to remove.
  ++made->second.use_count;
  return context;
}

// Gives up one use and returns true only when that removed the record. With a use count of 3 the
// first two calls return false and the third true. An unknown pointer is used just as a key, never
// read, and gives false.
bool ServerSecureContextManager::RemoveConnection(const ConnectionContextData* context) {
  std::lock_guard guard(lock_);
  const auto found = by_context_.find(context);
  if (found == by_context_.end()) return false;
  record& entry = found->second->second;
  if (entry.use_count > 0 && --entry.use_count > 0) return false;
  if (const std::shared_ptr<RpcEndpoint> owner = endpoint_.lock()) owner->WithdrawConnectionContext(context);
  // Moved out so that the client's pid, account and name are still there for the counts and the
  // event after the entry is erased.
  const record removed = std::move(entry);
  // Has to come before the erase from by_context_, since the iterator used here is stored in that
  // entry.
  records_.erase(found->second);
  by_context_.erase(found);
  Count(removed.context->client_pid, removed.made_over, -1, 0);
  room_->records.give_back(removed.context->client_account);
  Announce("event_routing.rpc.endpoint.disconnected", removed, false);
  return true;
}

bool ServerSecureContextManager::BeginHandshake(std::uint32_t pid, std::uint64_t connection,
                                                const std::wstring& binding, const std::string& account) {
  std::lock_guard guard(lock_);
  // A handshake under a binding that already has a record adds no new one, and neither does an
  // empty binding, which ConnectBackImpl passes.
  const bool makes_record = !binding.empty() && records_.count(binding) == 0;
  const auto has_room = [&](const held& counts, std::size_t share) {
    // Handshakes under way count as records to come. With a share of 4, a process with 3 records
    // and 1 handshake is refused a new binding, as 3 + 1 is not below 4, but may open another
    // context on a known one, as 1 is.
    return (makes_record ? counts.records : 0) + counts.handshakes < share;
  };
  const auto of_process = by_process_.find(pid);
  if (of_process != by_process_.end() && !has_room(of_process->second, kMaxHandshakesPerProcess)) return false;
  const auto of_connection = by_connection_.find(connection);
  if (connection != 0 && of_connection != by_connection_.end() &&
      !has_room(of_connection->second, kMaxHandshakesPerConnection))
    return false;
  // Only looked at here; AddConnection takes the room when it makes the record, and can therefore
  // still be refused.
  if (makes_record && !room_->records.has_room(account)) return false;
  // The last condition, so no earlier refusal has to undo it. From here on EndHandshake must
  // follow exactly once.
  if (!room_->handshakes.take(account)) return false;
  Count(pid, connection, 0, 1);
  return true;
}

void ServerSecureContextManager::EndHandshake(std::uint32_t pid, std::uint64_t connection, const std::string& account) {
  std::lock_guard guard(lock_);
  Count(pid, connection, 0, -1);
  room_->handshakes.give_back(account);
}

// Expects lock_ to be held. The arguments are changes, not totals: 0 and 1 begin a handshake, -1
// and 0 remove a record.
void ServerSecureContextManager::Count(std::uint32_t pid, std::uint64_t connection, int records, int handshakes) {
  const auto change = [&](auto& table, const auto& key) {
    held& counts = table[key];
    // A change of -1 becomes the largest std::size_t, and the unsigned addition wraps: 3 plus that
    // value gives 2. This holds only while a count is never lowered below zero.
    counts.records += static_cast<std::size_t>(records);
    counts.handshakes += static_cast<std::size_t>(handshakes);
    // Entries with nothing left are dropped, so the tables do not grow with peers that have gone.
    if (counts.records == 0 && counts.handshakes == 0) table.erase(key);
  };
  change(by_process_, pid);
  if (connection != 0) change(by_connection_, connection);
}

std::size_t ServerSecureContextManager::RecordsOf(std::uint32_t pid) {
  std::lock_guard guard(lock_);
  return Records(by_process_, pid);
}

bool ServerSecureContextManager::HasClientBinding(const std::wstring& binding) {
  std::lock_guard guard(lock_);
  return records_.count(binding) != 0;
}

std::uint64_t ServerSecureContextManager::UseCountOf(const std::wstring& binding) {
  std::lock_guard guard(lock_);
  const auto found = records_.find(binding);
  return found != records_.end() ? found->second.use_count : 0;
}

void ServerSecureContextManager::Announce(const char* path, const record& entry, bool as_wide_text) {
  routing_parameters parameters;
  // Set before the event goes out, so that it carries an explicit target session value instead of
  // none at all.
  parameters[parameter_names::target_session] = {target_sessions::none, {}};
  // The endpoint is held weakly and may be gone by now; the event then goes out without the
  // receiver's fields.
  if (const std::shared_ptr<RpcEndpoint> owner = endpoint_.lock()) {
    parameters[parameter_names::rpc_receiver_endpoint_name] = {0, root::to_narrow(owner->GetEndpointDescr().name)};
    parameters[parameter_names::rpc_receiver_endpoint_id] = {0, root::to_narrow(owner->GetEndpointId())};
  }
  parameters[parameter_names::rpc_sender_process] = {entry.context->client_pid, {}};
  platform::DWORD session = 0;
  // The session is left out when the system cannot tell it, for instance because the client
  // process has already ended.
  if (platform::ProcessIdToSessionId(entry.context->client_pid, &session))
    parameters[parameter_names::rpc_sender_session] = {session, {}};
  serialization::holder_ptr data;
  // The connected event carries the name as wide text and the disconnected event as narrow text,
  // so a subscriber to both has to expect two data types.
  if (as_wide_text) {
    data = serialization::MakeWStringData(entry.client.connection_name);
  } else if (std::string* text = serialization::make_data<std::string>(data)) {
    *text = root::to_narrow(entry.client.connection_name);
  }
  event_routing::BroadcastEvent(path, data, parameters, nullptr);
}

// ---- the client side ----

std::shared_ptr<SecureContextWrapper> RpcEndpoint::FindSecureContext(const full_endpoint_descr& peer) {
  std::lock_guard guard(peers_.lock);
  const auto found = peers_.outgoing.find(peer.id);
  return found != peers_.outgoing.end() ? found->second : nullptr;
}

std::shared_ptr<SecureContextWrapper> RpcEndpoint::GetSecureContext(const full_endpoint_descr& peer) {
  // The stored context is reused. A new one is made without the peers lock, because the peer
  // confirms the cookie on another thread, and ConfirmSecureContextImpl needs that lock while this
  // thread waits in Connect.
  if (std::shared_ptr<SecureContextWrapper> stored = FindSecureContext(peer)) return stored;
  std::shared_ptr<SecureContextWrapper> made = CreateSecureContext(peer);
  if (!made) return nullptr;
  std::shared_ptr<SecureContextWrapper> replaced;  // disconnected outside the lock
  // Declared after replaced, so it is destroyed first and the old context is disconnected with the
  // lock already released.
  std::lock_guard guard(peers_.lock);
  std::shared_ptr<SecureContextWrapper>& slot = peers_.outgoing[peer.id];
  // Two threads that both found nothing each make a context. The later one takes the slot, while
  // the earlier stays usable for the thread that was given it.
  replaced = std::exchange(slot, made);
  return made;
}

void RpcEndpoint::OnPeerDisconnected(const full_endpoint_descr& peer) {
  std::shared_ptr<SecureContextWrapper> dropped;
  {
    std::lock_guard guard(peers_.lock);
    const auto found = peers_.outgoing.find(peer.id);
    if (found == peers_.outgoing.end()) return;
    // Moved out and released after the inner block, so that a disconnect does not run under the
    // lock. If a call still holds the wrapper, the contexts stay open until that call lets go.
    dropped = std::move(found->second);
    peers_.outgoing.erase(found);
  }
}

std::shared_ptr<SecureContextWrapper> RpcEndpoint::CreateSecureContext(const full_endpoint_descr& peer) {
  void* context_v1 = CreateCallContext1(peer);
  // Without the context of interface a there is no connection. The other two may come back null,
  // and the wrapper is still made.
  if (context_v1 == nullptr) return nullptr;
  void* context_v5 = g_version5_contexts.load() ? CreateCallContext5(peer) : nullptr;
  void* context_v3 = g_version3_contexts.load() ? CreateCallContext3(peer) : nullptr;
  auto made = std::make_shared<SecureContextWrapper>(context_v1, context_v3, context_v5);
  // Done before GetSecureContext stores the wrapper, which is why the wrapper is passed along
  // instead of being looked up by the peer.
  if ((flags_ & endpoint_flags::ReceiveCustomAsJson) != 0) RequireDataAsJson(made, peer.connection_name);
  return made;
}

void* RpcEndpoint::CreateCallContext1(const full_endpoint_descr& peer) {
  return CreateCallContext(peer, context_interface::a);
}
void* RpcEndpoint::CreateCallContext3(const full_endpoint_descr& peer) {
  return CreateCallContext(peer, context_interface::c);
}
void* RpcEndpoint::CreateCallContext5(const full_endpoint_descr& peer) {
  return CreateCallContext(peer, context_interface::e);
}

// One connect step: issue a cookie, connect, and accept the context only if the process behind the
// binding has confirmed that cookie and is trusted. Any failure gives null with the context closed
// again.
void* RpcEndpoint::CreateCallContext(const full_endpoint_descr& peer, context_interface kind) {
  const binding_handle binding(CreateBindingHandle(peer));
  if (!binding) return nullptr;
  const std::int32_t cookie = static_cast<std::int32_t>(++peers_.cookie_counter);
  // A confirmation counts only from the process that serves the binding the call goes over;
  // the cookie is withdrawn when this step ends, whatever its outcome.
  platform::ULONG server_pid = 0;
  if (platform::RpcBindingInqServerPID(binding.get(), &server_pid) != platform::RPC_S_OK) return nullptr;
  {
    std::lock_guard guard(peers_.lock);
    // Entered before Connect, because the confirmation arrives while Connect is still waiting. The
    // 0 stands for not confirmed yet.
    peers_.cookies[cookie] = pending_cookie{server_pid, 0};
  }
  // Covers the early returns and exceptions. After the normal path the cookie has already been
  // taken, and the second take finds nothing and does no harm.
  struct withdraw_cookie {
    RpcEndpoint& endpoint;
    std::int32_t cookie;
    ~withdraw_cookie() { endpoint.TakeConfirmedProcessId(cookie); }
  } withdraw{*this, cookie};
  void* context = Connect(kind, binding.get(), full_descr_.connection_name, cookie);
  if (context == nullptr) return nullptr;
  const char* operation = operation_of(kind);
  const std::string peer_id = root::to_narrow(peer.id);
  log::Stream(log::level::debug, QEL_SITE) << kHandshakeClass << operation << "(" << peer_id << "), cookie=" << cookie;
  // Connect has returned, so a confirmation made during the server's handling of it is already in
  // the table.
  const std::uint32_t pid = TakeConfirmedProcessId(cookie);
  if (pid == 0) {
    log::Stream(log::level::error, QEL_SITE)
        << kHandshakeClass << operation << "(" << peer_id << "): ConfirmSecureContext was not called.";
    disconnect_context(kind, context);
    return nullptr;
  }
  // Through IsProcessTrusted: an empty or throwing predicate refuses (logged) instead of
  // leaving this step with the context open.
  if (!IsProcessTrusted(pid)) {
    log::Stream(log::level::error, QEL_SITE)
        << kHandshakeClass << operation << "(" << peer_id << "): Server in not an allowed application.";
    disconnect_context(kind, context);
    return nullptr;
  }
  // Only the first step asks, and only if the peer has no record here. This ends the exchange:
  // when A connects to B, B records A and then connects back, and on that way B finds A's binding
  // in its records and does not ask again.
  if (kind == context_interface::a && !GetServerSecureContextManager()->HasClientBinding(peer.binding))
    ConnectBack(binding.get(), full_descr_.connection_name);
  return context;
}

std::uint32_t RpcEndpoint::TakeConfirmedProcessId(std::int32_t cookie) {
  std::lock_guard guard(peers_.lock);
  const auto found = peers_.cookies.find(cookie);
  if (found == peers_.cookies.end()) return 0;
  // Gives 0 both for an unknown cookie and for one that was not confirmed; the caller refuses
  // either way. Reading and erasing under one lock makes a confirmation usable once.
  const std::uint32_t pid = found->second.confirmed_pid;
  peers_.cookies.erase(found);
  return pid;
}

bool RpcEndpoint::IsProcessTrusted(std::uint32_t pid) {
  if (!trusted_) return false;
  try {
    return trusted_(pid);
  } catch (const std::exception& failure) {
    log::LogException(log::level::error, QEL_SITE, failure,
                      "qel::event_routing::rpc::impl::RpcEndpoint::IsProcessTrusted");
  } catch (...) {
    log::Stream(log::level::error, QEL_SITE) << kHandshakeClass << "IsProcessTrusted: the trust predicate failed.";
  }
  return false;
}

// ---- the server side ----

std::shared_ptr<ServerSecureContextManager> RpcEndpoint::GetServerSecureContextManager() {
  std::lock_guard guard(peers_.lock);
  // Made on first use and not in the constructor, because weak_from_this works only once a
  // shared_ptr owns the endpoint. The weak reference also keeps the manager, which the endpoint
  // owns, from keeping the endpoint alive.
  if (!peers_.server_manager)
    peers_.server_manager = std::make_shared<ServerSecureContextManager>(weak_from_this(), running_, room_);
  return peers_.server_manager;
}

ConnectionContextData* RpcEndpoint::CreateSecureContextCommonImpl(std::uint32_t pid, const wchar_t* name,
                                                                  std::int32_t cookie) {
  // A std::exception ends in the same null answer as a refusal, so the caller has a single failure
  // to deal with.
  try {
    const std::string name_text = name != nullptr ? root::to_narrow(name) : std::string("NULL");
    log::Stream(log::level::debug, QEL_SITE)
        << kHandshakeClass << "CreateSecureContextCommonImpl(" << pid << ", '" << name_text << "', " << cookie << ")";
    // Comes before the name is parsed and before a slot is taken, so an untrusted process costs no
    // share and causes no call to another endpoint.
    if (!IsProcessTrusted(pid)) {
      log::Stream(log::level::info, QEL_SITE) << "Process " << pid << " is not trusted.";
      return nullptr;
    }
    if (name == nullptr || *name == L'\0') {
      log::Stream(log::level::info, QEL_SITE) << "Client endpoint name is empty.";
      return nullptr;
    }
    const full_endpoint_descr client = FullDescrFromConnectionName(name);
    // Taken before anything reaches the client: its call-back holds this thread until it ends.
    const std::shared_ptr<ServerSecureContextManager> manager = GetServerSecureContextManager();
    // Asked once and used for both the slot and the record, so that the two are counted against
    // the same account.
    const std::string account = CallerAccount();
    // Lives until this method returns and so covers the binding, the confirmation and the making
    // of the record. Each exit below gives the slot back.
    const handshake_slot slot(manager, pid, account, client.binding);
    if (!slot.taken()) {
      log_over_share("CreateSecureContextCommonImpl", pid);
      return nullptr;
    }
    const binding_handle binding(CreateBindingHandle(client));
    if (!binding) {
      log::Stream(log::level::info, QEL_SITE) << "CreateBinding for " << client.binding << " failed.";
      return nullptr;
    }
    // The name is the client's identity here (its record, what it keeps in its own name): only
    // the process that serves that endpoint may connect under it.
    platform::ULONG served_by = 0;
    if (platform::RpcBindingInqServerPID(binding.get(), &served_by) != platform::RPC_S_OK || served_by != pid) {
      log::Stream(log::level::info, QEL_SITE)
          << "Client endpoint " << client.binding << " is not served by process " << pid << ".";
      return nullptr;
    }
    // A failure is only logged, and the record is still made. The client then finds its cookie
    // unconfirmed and closes the context from its side.
    if (!ConfirmSecureContext(binding.get(), cookie))
      log::Stream(log::level::info, QEL_SITE) << "CallConfirmSecureContext for " << client.binding << ", PID=" << pid
                                              << " failed. Error " << platform::GetLastError();
    // The pointer is owned by the manager's record and stays valid as long as that exists. Each
    // non-null answer stands for one use, to be given up by one DisconnectImpl.
    return manager->AddConnection(client, pid, slot.connection(), account).get();
  } catch (const std::exception& failure) {
    log::LogException(log::level::error, QEL_SITE, failure,
                      "qel::event_routing::rpc::impl::RpcEndpoint::CreateSecureContextCommonImpl");
    return nullptr;
  }
}

void RpcEndpoint::ConfirmSecureContextImpl(std::int32_t cookie, std::uint32_t caller_pid) {
  log::Stream(log::level::debug, QEL_SITE)
      << kHandshakeClass << "ConfirmSecureContextImpl(" << cookie << "), pid=" << caller_pid;
  std::lock_guard guard(peers_.lock);
  const auto found = peers_.cookies.find(cookie);
  // Only a cookie this endpoint issued and has not taken yet, confirmed by the process its
  // connect step reached; the first such confirmation stays.
  if (found == peers_.cookies.end() || found->second.confirmed_pid != 0 || found->second.expected_pid != caller_pid)
    return;
  // For a cookie that expects process 400, a call from 500 has been turned away above and leaves
  // it open, so the right process can still confirm it.
  found->second.confirmed_pid = caller_pid;
}

void RpcEndpoint::DisconnectImpl(ConnectionContextData* context) {
  // The peer may have other call contexts open on the same record. What it registered is forgotten
  // only with the last of them.
  if (!GetServerSecureContextManager()->RemoveConnection(context)) return;
  ForgetCustomAsJsonPeer(context->client_connection_name);
  UnregisterResendToByConnectionContext(*context);
  // Released outside the table's lock: a release waits for the handler's calls, which read it.
  std::vector<std::shared_ptr<tasklib::keep_registered>> released = RemoveEmptyResenders();
  released.clear();
}

void RpcEndpoint::ConnectBackImpl(std::uint32_t caller_pid, const std::wstring& connection_name) {
  if (!IsProcessTrusted(caller_pid)) return;
  // The empty binding says that this handshake makes no record here. The slot lives through the
  // whole connect below, so a peer cannot occupy more serving threads this way than its share
  // allows.
  const handshake_slot slot(GetServerSecureContextManager(), caller_pid, CallerAccount(), {});
  if (!slot.taken()) return log_over_share("ConnectBackImpl", caller_pid);
  // The result is not needed: what counts is that the context is now stored. If one is stored
  // already, no second connection is made.
  GetSecureContext(FullDescrFromConnectionName(connection_name));
}

void RpcEndpoint::RegisterCustomAsJsonPeer(const routing_parameters& parameters) {
  const auto sender = parameters.find(parameter_names::rpc_sender_endpoint_full_name);
  // The sender's name must be present for the request to count, but its text is not used any
  // further.
  if (sender == parameters.end() || sender->second.text.empty()) return;
  // The peer's own entry, whatever name it wrote: one peer cannot make this endpoint send JSON
  // to another, and the entry lives as long as the peer's connection.
  std::wstring peer = ServingPeer();
  // Empty when this thread is not serving a peer's connection, for instance when the request was
  // raised inside this process.
  if (peer.empty()) return;
  std::lock_guard guard(peers_.lock);
  // A repeated request changes nothing, as the set keeps a name once. DisconnectImpl removes it
  // with the peer's last use.
  peers_.custom_as_json.insert(std::move(peer));
}

void RpcEndpoint::ForgetCustomAsJsonPeer(const std::wstring& connection_name) {
  std::lock_guard guard(peers_.lock);
  peers_.custom_as_json.erase(connection_name);
}

bool RpcEndpoint::PeerWantsCustomAsJson(const std::wstring& connection_name) {
  std::lock_guard guard(peers_.lock);
  return peers_.custom_as_json.count(connection_name) != 0;
}

void RpcEndpoint::RegisterConnectionContext(const std::shared_ptr<ConnectionContextData>& context) {
  // The module is held weakly; once it is gone there is no registry left to keep up to date, and
  // the call does nothing.
  if (const std::shared_ptr<Module> owner = module_.lock()) owner->RegisterConnectionContext(context);
}

void RpcEndpoint::WithdrawConnectionContext(const ConnectionContextData* context) {
  if (const std::shared_ptr<Module> owner = module_.lock()) owner->WithdrawConnectionContext(context);
}

routing_parameters RpcEndpoint::SenderEndpointParameters() const {
  routing_parameters parameters;
  parameters[parameter_names::rpc_sender_endpoint_name] = {0, root::to_narrow(descr_.name)};
  // RegisterCustomAsJsonPeer on the receiving side ignores a request in which this name is missing
  // or empty.
  parameters[parameter_names::rpc_sender_endpoint_full_name] = {0, root::to_narrow(full_descr_.connection_name)};
  parameters[parameter_names::rpc_sender_endpoint_session] = {session_id_, {}};
  return parameters;
}

void RpcEndpoint::RequireDataAsJson(const std::shared_ptr<SecureContextWrapper>& context,
                                    const std::wstring& peer_name) {
  // In microseconds, so one minute.
  constexpr std::int64_t kTimeout = 60'000'000;
  // A failure is logged and goes no further: the connection has been made and stays usable, only
  // without the peer's promise to send JSON.
  try {
    if (context->context_v1() == nullptr) return;
    const std::vector<std::uint8_t> parameters = GetModule()->RoutingParametersToBytes(SenderEndpointParameters());
    serialization::holder_ptr output;
    serialization::holder_ptr error;
    // The answer is not examined: the peer only records the sender.
    RequestByRpc(context, peer_name, kCustomToJsonTranslationPath, nullptr, parameters, output, error, kTimeout);
  } catch (const std::exception& failure) {
    log::LogException(log::level::error, QEL_SITE, failure,
                      "qel::event_routing::rpc::impl::RpcEndpoint::RequireDataAsJson: Failed to request "
                      "'custom-to-JSON' conversions");
  }
}

#if QEL_TEST_HOOKS
namespace testing {
// Affects secure contexts made afterwards; wrappers that already exist keep the contexts they
// have.
void set_newer_call_contexts(bool version3, bool version5) {
  g_version3_contexts.store(version3);
  g_version5_contexts.store(version5);
}
}  // namespace testing
#endif

}  // namespace qel::event_routing::rpc::impl
