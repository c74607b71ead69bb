/*
 * Implements the life of one local-RPC endpoint together with the masks and the default filter
 * that decide which messages it takes and passes on. Construction opens the RPC server name,
 * enters it in the endpoint mapper, registers two event handlers and announces the endpoint;
 * Shutdown takes this apart in an order that lets running work finish first. Mask changes take the
 * mask lock exclusively, while the path checks share it, so messages can be tested in parallel.
 * The process-wide atomics at the top hold timings and hooks that the test functions at the end
 * may replace while endpoints are running.
 */
#include "event_routing/rpc/endpoint/endpoint.h"

#include <mutex>
#include <utility>

#include "event_routing/client.h"
#include "event_routing/rpc/endpoint/endpoint_descr.h"
#include "event_routing/rpc/module_state.h"
#include "event_routing/rpc/wire/bindings.h"
#include "event_routing/rpc/wire/runtime_support.h"
#include "log/log_client.h"
#include "platform/processthreadsapi.h"
#include "platform/rpcdce.h"
#include "platform/wtsapi32.h"
#include "root/exceptions.h"
#include "root/text.h"
#include "serialization/holders.h"
#include "tasklib/cancellation/this_task.h"

#define QEL_SITE QEL_LOG_SITE("event_r_rpc", "5D0E8B37")

namespace qel::event_routing::rpc::impl {
namespace {

constexpr const char* kEndpointClass = "qel::event_routing::rpc::impl::RpcEndpoint::";
constexpr std::int64_t kShutdownGrace = 5'000'000;
// Microseconds, like the grace above. With ten retries OpenServer makes up to eleven registrations
// with ten pauses between them, so a busy name holds up construction for about 5 s before it
// fails.
constexpr std::int64_t kOpenServerPause = 500'000;
constexpr int kOpenServerRetries = 10;
constexpr unsigned kMaxConcurrentCalls = 10;

std::atomic<std::int64_t> g_shutdown_grace{kShutdownGrace};
std::atomic<void (*)(std::int64_t)> g_open_server_pause{nullptr};
std::atomic<void (*)()> g_after_resend_table_released{nullptr};

// A failed lookup yields 0, the same value as a process that really runs in session 0.
std::uint32_t own_session() {
  platform::DWORD session = 0;
  if (!platform::ProcessIdToSessionId(platform::GetCurrentProcessId(), &session)) return 0;
  return session;
}

// Whether the terminal-services session is the active one; a failed query is not.
bool session_is_active(std::uint32_t session) {
  wchar_t* buffer = nullptr;
  platform::DWORD bytes = 0;
  if (!platform::WTSQuerySessionInformationW(platform::WTS_CURRENT_SERVER_HANDLE, session, platform::WTSConnectState,
                                             &buffer, &bytes))
    return false;
  const wts_memory held(buffer);
  // A successful query is not enough: the buffer must hold a whole state value before it is read
  // as one.
  if (buffer == nullptr || bytes < sizeof(platform::WTS_CONNECTSTATE_CLASS)) return false;
  return *reinterpret_cast<const platform::WTS_CONNECTSTATE_CLASS*>(buffer) == platform::WTSActive;
}

void pause_before_retry() {
  if (auto* pause = g_open_server_pause.load()) {
    pause(kOpenServerPause);
    return;
  }
  tasklib::CancellableSleep(kOpenServerPause);
}

}  // namespace

// "a.b*" and "a.b.*" both give the prefix "a.b.", which matches "a.b.c" but neither "a.bc" nor
// "a.b" itself. The dot is added only to non-empty text, so "*" keeps the empty prefix. An empty
// mask becomes an exact match for the empty path.
mask_record MaskRecordOf(const std::string& mask) {
  if (mask.empty() || mask.back() != '*') return {mask, false};
  std::string text = mask.substr(0, mask.size() - 1);
  if (!text.empty() && text.back() != '.') text += '.';
  return {std::move(text), true};
}

// An empty list matches nothing, so an endpoint accepts no requests until a mask is added.
bool PathMatches(const std::vector<mask_record>& masks, const std::string& path) {
  for (const mask_record& mask : masks)
    if (mask.prefix ? path.starts_with(mask.text) : path == mask.text) return true;
  return false;
}

bool DefaultRoutingFilter(notification_type, const routing_parameters& parameters, std::uint32_t session) {
  // Tested before the target session, so a message that came from another process is refused even
  // when it names any session. Without this, two endpoints that resend to each other could pass
  // one message back and forth.
  if (parameters.count(parameter_names::rpc_sender_endpoint_name) != 0) return false;
  const auto target = parameters.find(parameter_names::target_session);
  if (target == parameters.end()) return true;
  switch (target->second.number) {
    case target_sessions::none:
      return false;
    case target_sessions::any:
      return true;
    case target_sessions::active:
      return session_is_active(session);
    default:
      return static_cast<std::uint32_t>(target->second.number) == session;
  }
}

// Members are initialised in the order the class declares them: room_ is worked out from module_,
// not from the parameter, which has been moved from by then. An empty filter is replaced here, so
// routing_filter_ can be called without a check.
RpcEndpoint::RpcEndpoint(const endpoint_descr& descr, const full_endpoint_descr& full_descr, RpcEndpointFlags flags,
                         int trust_level, int request_handler_level, trust_predicate trusted, routing_filter filter,
                         running_flag running, std::weak_ptr<Module> module)
    : session_id_(own_session()),
      descr_(descr),
      full_descr_(full_descr),
      trust_level_(trust_level),
      request_handler_level_(request_handler_level),
      flags_(flags),
      trusted_(std::move(trusted)),
      routing_filter_(filter ? std::move(filter) : routing_filter(&DefaultRoutingFilter)),
      running_(std::move(running)),
      task_container_(std::make_shared<tasklib::task_container>("rpc endpoint")),
      module_(std::move(module)),
      room_(RoomOf(module_)) {
  log::Stream(log::level::debug, QEL_SITE)
      << kEndpointClass << "RpcEndpoint(" << Quoted(root::to_narrow(GetEndpointId())) << ")";
  // Made before the own handlers are registered, because a peer may ask for resending as soon as
  // the endpoint can be reached, and the events' forwarding handlers are registered with this
  // queue.
  resending_.task_queue = GetModule()->GetEventRouting()->CreateTaskQueue();
  // Lets in the peers' own announcements, such as "event_routing.rpc.endpoint.initialized". While
  // resending is unrestricted, the same mask also allows these events to be resent.
  AddAcceptedEventMask("event_routing.*");
  // Comes before the mapper entry, so that the entry does not name an endpoint that failed to
  // open. If this throws, there is no entry to withdraw.
  OpenServer();
  RegisterEndpointInMapper(full_descr_);
  try {
    RegisterOwnHandlers();
    if (const std::shared_ptr<Module> owner = module_.lock())
      owner->BroadcastAdHocEvent("event_routing.rpc.endpoint.created",
                                 serialization::MakeWStringData(full_descr_.connection_name), {});
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the mapper entry has
    // to be withdrawn here. The handlers go first because they hold a plain pointer to this
    // object.
    registrations_.clear();
    UnregisterEndpointFromMapper(full_descr_);
    throw;
  }
}

RpcEndpoint::~RpcEndpoint() {
  Trace("~RpcEndpoint");
  // An endpoint its owner keeps past the task library's teardown cannot wait for its tasks.
  try {
    // Runs even when the owner has already called Shutdown, so each step there has to tolerate
    // being repeated. An exception must not leave a destructor, hence the log entry instead.
    Shutdown();
  } catch (const std::exception& failure) {
    log::LogException(log::level::error, QEL_SITE, failure, "qel::event_routing::rpc::impl::RpcEndpoint::~RpcEndpoint");
  }
}

std::string RpcEndpoint::Quoted(const std::string& text) { return "\"" + text + "\""; }

void RpcEndpoint::Trace(const char* operation, const std::string& arguments) {
  log::Stream(log::level::debug, QEL_SITE)
      << kEndpointClass << operation << "(this=" << Quoted(root::to_narrow(GetEndpointId()))
      << (arguments.empty() ? "" : ",") << arguments << ")";
}

// Returns once the name is served by this process, whether through this call or an earlier
// endpoint. A status other than "duplicate" fails at once; a duplicate is retried, since the other
// holder may be about to go. With the module gone, neither claim check applies and only the
// retries remain.
void RpcEndpoint::OpenServer() {
  const std::wstring& name = full_descr_.endpoint_name;
  const std::shared_ptr<Module> owner = module_.lock();
  for (int tries = 0;; ++tries) {
    if (owner && owner->IsServedName(name)) return;
    // Local copies, because the call takes pointers to writable text and the endpoint's name is
    // const.
    std::wstring protseq = L"ncalrpc";
    std::wstring endpoint = name;
    // The layer admits callers by their account (the socket's mode and QEL_RPC_ALLOWED_UIDS):
    // that list is the endpoint's access list, so no security descriptor is passed.
    const platform::RPC_STATUS status =
        platform::RpcServerUseProtseqEpW(protseq.data(), kMaxConcurrentCalls, endpoint.data(), nullptr);
    if (status == platform::RPC_S_OK) return;
    if (status != platform::RPC_S_DUPLICATE_ENDPOINT)
      throw exceptions::error(status, "Cannot register RPC server {}", name);
    // This process may already serve the name (an earlier endpoint of it): the claim says so.
    if (owner) owner->PingEndpoint(full_descr_);
    if (owner && owner->IsServedName(name)) return;
    // tries counts from 0, so this is reached after the eleventh refusal, with no further pause.
    if (tries == kOpenServerRetries)
      throw exceptions::error(platform::RPC_S_DUPLICATE_ENDPOINT,
                              "Cannot register RPC server - '{}' endpoint is already registered by some other "
                              "application.",
                              name);
    pause_before_retry();
  }
}

// Both handlers capture this without owning it. They must be released before the object's members
// go, which Shutdown and the constructor's failure path do; releasing a registration waits for a
// handler call in progress.
void RpcEndpoint::RegisterOwnHandlers() {
  const std::string description = "rpc endpoint: " + root::to_narrow(full_descr_.endpoint_name);
  const std::shared_ptr<event_routing::IModule> routing = GetModule();
  // A peer announcing itself gets this endpoint's recorded resend asks again.
  registrations_.add(RegisterEventHandler(
      routing->GetNamedEventRouting("rpc_adhoc"), nullptr, "event_routing.rpc.endpoint.initialized", nullptr,
      WStringEventHandler([this](const std::wstring& peer) {
        // A failed ask is logged here, so it does not reach the code that delivered the peer's
        // announcement.
        try {
          RepeatAsks(peer);
        } catch (const std::exception& failure) {
          log::LogException(log::level::error, QEL_SITE, failure,
                            "qel::event_routing::rpc::impl::RpcEndpoint::RepeatAsks");
        }
      }),
      description));
  registrations_.add(RegisterEventHandler(
      routing->GetEventRouting(), nullptr, "event_routing.rpc.endpoint.disconnected", nullptr,
      WStringEventHandler([this](const std::wstring& peer) { OnPeerDisconnected(FullDescrFromConnectionName(peer)); }),
      description));
}

// The order matters: first nothing new can find or call the endpoint, then the closed resend table
// stops further forwarding, and only then are the remaining tasks waited for.
void RpcEndpoint::Shutdown() {
  UnregisterEndpointFromMapper(full_descr_);
  registrations_.clear();
  ReleaseResendTable();
  if (auto* hook = g_after_resend_table_released.load()) hook();
  const std::shared_ptr<tasklib::task_container_low_level_ifc> tasks = task_container_->get_low_level_container();
  tasks->wait_all(g_shutdown_grace.load(), 0);
  tasks->cancel_all();
  // Cancelled tasks may still be using this object, so this wait has no limit. A task that does
  // not respond to cancellation blocks Shutdown here.
  tasks->wait_all(tasklib::no_timeout, 0);
  // Last, because tasks that were still ending above may need the queue.
  ReleaseForwardingQueue();
}

// ---- masks ----

void RpcEndpoint::AddAcceptedEventMask(const std::string& mask) {
  // Traced before the lock is taken, as in the other mask methods, because no call out is made
  // under a part's lock. A mask added twice is stored twice, which does not change the result of a
  // match.
  Trace("AddAcceptedEventMask", Quoted(mask));
  std::unique_lock guard(masks_.lock);
  masks_.accepted_events.push_back(MaskRecordOf(mask));
}

void RpcEndpoint::AddAcceptedRequestOrSnoowballMask(const std::string& mask) {
  Trace("AddAcceptedRequestOrSnoowballMask", Quoted(mask));
  std::unique_lock guard(masks_.lock);
  masks_.accepted_requests.push_back(MaskRecordOf(mask));
}

void RpcEndpoint::ClearAllowedResendingMasks() {
  Trace("ClearAllowedResendingMasks");
  std::unique_lock guard(masks_.lock);
  // Clearing does not bring back the accepted masks as the rule: from here on nothing may be
  // resent until an allowed mask is added.
  masks_.resending_restricted = true;
  masks_.allowed_event_resending.clear();
  masks_.allowed_request_resending.clear();
}

void RpcEndpoint::AddAllowedEventResendingMask(const std::string& mask) {
  Trace("AddAllowedEventResendingMask", Quoted(mask));
  std::unique_lock guard(masks_.lock);
  // The first allowed mask ends the fallback to the accepted masks, for requests as well as
  // events. With "a.*" and "b.*" accepted, allowing the event mask "a.x" leaves "a.x" as the one
  // event path that may be resent, and no request at all.
  masks_.resending_restricted = true;
  masks_.allowed_event_resending.push_back(MaskRecordOf(mask));
}

void RpcEndpoint::AddAllowedRequestOrSnowballResendingMask(const std::string& mask) {
  Trace("AddAllowedRequestOrSnowballResendingMask", Quoted(mask));
  std::unique_lock guard(masks_.lock);
  masks_.resending_restricted = true;
  masks_.allowed_request_resending.push_back(MaskRecordOf(mask));
}

bool RpcEndpoint::IsEventAccepted(const std::string& path) {
  std::shared_lock guard(masks_.lock);
  return PathMatches(masks_.accepted_events, path);
}

bool RpcEndpoint::IsRequestOrSnowballAccepted(const std::string& path) {
  std::shared_lock guard(masks_.lock);
  return PathMatches(masks_.accepted_requests, path);
}

bool RpcEndpoint::IsEventResendingAllowed(const std::string& path) {
  std::shared_lock guard(masks_.lock);
  // The flag and the list it selects are read under one hold of the lock, so a concurrent change
  // cannot pair an old flag with a new list.
  return PathMatches(masks_.resending_restricted ? masks_.allowed_event_resending : masks_.accepted_events, path);
}

bool RpcEndpoint::IsRequestOrSnowballResendingAllowed(const std::string& path) {
  std::shared_lock guard(masks_.lock);
  return PathMatches(masks_.resending_restricted ? masks_.allowed_request_resending : masks_.accepted_requests, path);
}

// Announces the connection name through the module, if it still exists, and then to peers through
// BroadcastEvent. An endpoint that receives it repeats the asks it recorded for this one, so
// resending resumes after a restart.
void RpcEndpoint::BroadcastEndPointInitializedEvent() {
  Trace("BroadcastEndPointInitializedEvent");
  const serialization::holder_ptr name = serialization::MakeWStringData(full_descr_.connection_name);
  if (const std::shared_ptr<Module> owner = module_.lock())
    owner->BroadcastAdHocEvent("event_routing.rpc.endpoint.initialized", name, {});
  BroadcastEvent("event_routing.rpc.endpoint.initialized", name, {});
}

// ---- the rest of the interface ----

bool RpcEndpoint::IsConnectedTo(const std::wstring& connection_name) {
  // Only looks for a stored context; GetSecureContext would open a connection just to answer the
  // question.
  return FindSecureContext(FullDescrFromConnectionName(connection_name)) != nullptr;
}

// In microseconds, without limit until it is set. A request or snowball that carries
// "rpc_call_timeout_ms" uses that value instead.
std::int64_t RpcEndpoint::GetDefaultCallTimeout() { return default_timeout_.load(); }

void RpcEndpoint::SetDefaultCallTimeout(std::int64_t timeout) { default_timeout_.store(timeout); }

#if QEL_TEST_HOOKS
namespace testing {
// Applies to all endpoints of the process, and Shutdown reads it when it starts to wait, so set it
// before that point.
void set_shutdown_grace(std::int64_t microseconds) {
  g_shutdown_grace.store(microseconds < 0 ? kShutdownGrace : microseconds);
}
void set_open_server_pause(void (*pause)(std::int64_t microseconds)) { g_open_server_pause.store(pause); }
void set_after_resend_table_released(void (*hook)()) { g_after_resend_table_released.store(hook); }

}  // namespace testing
#endif

}  // namespace qel::event_routing::rpc::impl
