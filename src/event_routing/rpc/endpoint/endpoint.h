// One named local-RPC endpoint of a process: its names, the RPC server endpoint it listens on,
// the masks that decide what it accepts and may resend, its default routing filter, the
// handshake through which it connects to peers (handshake.cc) and its shutdown. The RPC module
// creates it (only ever as a shared object) and owns it.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "event_routing/event_routing.h"
#include "event_routing/monitor/monitor_handlers.h"
#include "event_routing/rpc/endpoint/handshake.h"
#include "event_routing/rpc/endpoint/peer_shares.h"
#include "event_routing/rpc/wire/async_calls.h"
#include "event_routing/rpc/wire/client_calls.h"
#include "event_routing/rpc/wire/registration.h"
#include "event_routing/rpc_module_slot.h"
#include "perfstats/perfstats.h"
#include "platform/rpcndr.h"
#include "qel_test_hooks.h"
#include "root/critical_section.h"
#include "root/recursive_shared_mutex.h"
#include "tasklib/cancellation/registrations.h"
#include "tasklib/processors/task_queue.h"
#include "tasklib/tasks/task_container.h"

namespace qel::event_routing::rpc::impl {

class Module;

// One element of a mask list: "a.b*" is the prefix "a.b.", "*" the empty prefix (every path),
// any other text one exact path.
struct mask_record {
  std::string text;
  bool prefix = false;
};
mask_record MaskRecordOf(const std::string& mask);
bool PathMatches(const std::vector<mask_record>& masks, const std::string& path);

// The filter of an endpoint whose creator gives none: nothing that came from another process,
// everything without "target_session", else by its number (-3 none, -2 any, -1 the active
// session, otherwise that session).
bool DefaultRoutingFilter(notification_type type, const routing_parameters& parameters, std::uint32_t session);

// "event_routing.request_custom_to_json_translation": a peer asks to get custom data as JSON.
inline constexpr const char* kCustomToJsonTranslationPath = "event_routing.request_custom_to_json_translation";

// A time-out carried in routing parameters: milliseconds in the low 32 bits, 0xFFFFFFFF no limit;
// as microseconds (tasklib::no_timeout for no limit).
std::int64_t TimeoutFromMilliseconds(std::int64_t number);

class RpcEndpoint final : public mi::Exportable<IRpcEndpoint>, public std::enable_shared_from_this<RpcEndpoint> {
 public:
  // Opens the server endpoint (qel::exceptions::error when it cannot), registers it with the
  // endpoint mapper and the endpoint's own handlers, and announces it ("created"). The module
  // supplies the running flag of the object's registrations.
  RpcEndpoint(const endpoint_descr& descr, const full_endpoint_descr& full_descr, RpcEndpointFlags flags,
              int trust_level, int request_handler_level, trust_predicate trusted, routing_filter filter,
              running_flag running, std::weak_ptr<Module> module);
  RpcEndpoint(const RpcEndpoint&) = delete;
  RpcEndpoint& operator=(const RpcEndpoint&) = delete;
  ~RpcEndpoint() override;

  // ---- IRpcEndpoint ----
  const endpoint_descr& GetEndpointDescr() const override { return descr_; }
  int GetTrustLevel() const override { return trust_level_; }
  int GetRequestHandlerLevel() const override { return request_handler_level_; }
  void AddAcceptedEventMask(const std::string& mask) override;
  void AddAcceptedRequestOrSnoowballMask(const std::string& mask) override;
  void ClearAllowedResendingMasks() override;
  void AddAllowedEventResendingMask(const std::string& mask) override;
  void AddAllowedRequestOrSnowballResendingMask(const std::string& mask) override;
  void ResendTo(const std::string& mask, endpoint_descr target, sessions_function sessions) override;
  void ResendEventsTo(const std::string& mask, endpoint_descr target, sessions_function sessions) override;
  void ResendRequestsTo(const std::string& mask, endpoint_descr target, sessions_function sessions) override;
  void ResendSnowwballsTo(const std::string& mask, endpoint_descr target, sessions_function sessions) override;
  void ResendRequestsOrSnowwballsTo(const std::string& mask, endpoint_descr target,
                                    sessions_function sessions) override;
  std::uint32_t AskToResendToMe(const std::string& mask, endpoint_descr peer, std::uint32_t session) override;
  void AskToResendEventsToMe(const std::string& mask, endpoint_descr peer, std::uint32_t session) override;
  void AskToResendRequestsAndSnowballsToMe(const std::string& mask, endpoint_descr peer,
                                           std::uint32_t session) override;
  void BroadcastEndPointInitializedEvent() override;
  void BroadcastEvent(const std::string& path, const serialization::const_holder_ptr& data,
                      const routing_parameters& parameters) override;
  void BroadcastEvent(const endpoint_descr& target, std::uint32_t session, const std::string& path,
                      const serialization::const_holder_ptr& data, const routing_parameters& parameters) override;
  bool SendRequest(const std::string& path, const serialization::const_holder_ptr& input,
                   serialization::holder_ptr& output, serialization::holder_ptr& error,
                   const routing_parameters& parameters) override;
  bool SendRequest(const endpoint_descr& target, std::uint32_t session, const std::string& path,
                   const serialization::const_holder_ptr& input, serialization::holder_ptr& output,
                   serialization::holder_ptr& error, const routing_parameters& parameters) override;
  void SendSnowball(const std::string& path, const serialization::const_holder_ptr& input,
                    serialization::holder_ptr& output, serialization::holder_ptr& error,
                    const routing_parameters& parameters) override;
  void SendSnowball(const endpoint_descr& target, std::uint32_t session, const std::string& path,
                    const serialization::const_holder_ptr& input, serialization::holder_ptr& output,
                    serialization::holder_ptr& error, const routing_parameters& parameters) override;
  bool IsConnectedTo(const std::wstring& connection_name) override;
  std::int64_t GetDefaultCallTimeout() override;
  void SetDefaultCallTimeout(std::int64_t timeout) override;

  // ---- the bridge's own ----
  const std::wstring& GetEndpointName() const { return full_descr_.endpoint_name; }
  const std::wstring& GetEndpointId() const { return full_descr_.id; }
  const full_endpoint_descr& GetFullDescr() const { return full_descr_; }
  RpcEndpointFlags GetFlags() const { return flags_; }
  const running_flag& GetRunningFlag() const { return running_; }
  // The container of the endpoint's own tasks (the sending side's calls).
  const std::shared_ptr<tasklib::task_container>& GetTaskContainer() const { return task_container_; }
  const routing_filter& GetRoutingFilter() const { return routing_filter_; }
  // Stops the endpoint: mapper entry withdrawn, own handlers unregistered, resend targets
  // dropped, its tasks given 5 s, then cancelled.
  void Shutdown();

  bool IsEventAccepted(const std::string& path);
  bool IsRequestOrSnowballAccepted(const std::string& path);
  bool IsEventResendingAllowed(const std::string& path);
  bool IsRequestOrSnowballResendingAllowed(const std::string& path);

  // ---- the handshake (handshake.cc) ----
  // The stored outgoing context for the peer, made when missing; empty when the peer cannot be
  // reached or is refused.
  std::shared_ptr<SecureContextWrapper> GetSecureContext(const full_endpoint_descr& peer);
  std::shared_ptr<SecureContextWrapper> FindSecureContext(const full_endpoint_descr& peer);
  std::shared_ptr<SecureContextWrapper> CreateSecureContext(const full_endpoint_descr& peer);
  void* CreateCallContext1(const full_endpoint_descr& peer);
  void* CreateCallContext3(const full_endpoint_descr& peer);
  void* CreateCallContext5(const full_endpoint_descr& peer);
  // Serving side of Connect: the connection record (the context handle) or null.
  ConnectionContextData* CreateSecureContextCommonImpl(std::uint32_t pid, const wchar_t* name, std::int32_t cookie);
  // Serving side of ConfirmSecureContext, for the calling process.
  void ConfirmSecureContextImpl(std::int32_t cookie, std::uint32_t caller_pid);
  // The process that confirmed the cookie; 0 when none did (the cookie is taken either way).
  std::uint32_t TakeConfirmedProcessId(std::int32_t cookie);
  // The trust predicate's answer; false for an empty or throwing predicate (logged).
  bool IsProcessTrusted(std::uint32_t pid);
  std::shared_ptr<ServerSecureContextManager> GetServerSecureContextManager();
  // Serving side of Disconnect and of a run-down.
  void DisconnectImpl(ConnectionContextData* context);
  // Serving side of interface B procedure 0: the caller asks to be connected back.
  void ConnectBackImpl(std::uint32_t caller_pid, const std::wstring& connection_name);
  // Serving side of the custom-to-JSON translation request: the entry of the peer whose
  // connection the request came over (ServingConnection), never of a name it wrote.
  void RegisterCustomAsJsonPeer(const routing_parameters& parameters);
  // The peer's entry goes with its connection.
  void ForgetCustomAsJsonPeer(const std::wstring& connection_name);
  bool PeerWantsCustomAsJson(const std::wstring& connection_name);
  // Drops the outgoing context of the peer (its disconnected event), outside the lock.
  void OnPeerDisconnected(const full_endpoint_descr& peer);
  // The module's table of inbound connection records, through which call contexts resolve.
  void RegisterConnectionContext(const std::shared_ptr<ConnectionContextData>& context);
  void WithdrawConnectionContext(const ConnectionContextData* context);
  // This endpoint's sender parameters: its name, connection name and session.
  routing_parameters SenderEndpointParameters() const;

  // ---- incoming calls (admission.cc): the procedure's result ----
  // Out values (type name, bytes, length) are left in memory of MIDL_user_allocate.
  platform::LONG AdmitEvent(const char* path, const char* type, const std::uint8_t* data, std::uint32_t length,
                            const std::uint8_t* parameters, std::uint32_t parameters_length);
  platform::LONG AdmitRequest(const char* path, const char* input_type, const std::uint8_t* input,
                              std::uint32_t input_length, char** output_type, std::uint8_t** output,
                              std::uint32_t* output_length, char** error_type, std::uint8_t** error,
                              std::uint32_t* error_length, const std::uint8_t* parameters,
                              std::uint32_t parameters_length);
  platform::LONG AdmitSnowball(const char* path, const char* input_type, const std::uint8_t* input,
                               std::uint32_t input_length, const char* output_type, const std::uint8_t* output,
                               std::uint32_t output_length, const char* error_type, const std::uint8_t* error,
                               std::uint32_t error_length, char** new_output_type, std::uint8_t** new_output,
                               std::uint32_t* new_output_length, char** new_error_type, std::uint8_t** new_error,
                               std::uint32_t* new_error_length, const std::uint8_t* parameters,
                               std::uint32_t parameters_length);
  // Local delivery of a decoded message, marked with this endpoint as its receiver.
  void DeliverEvent(const std::string& path, const serialization::const_holder_ptr& data,
                    routing_parameters& parameters);
  // Whether a handler of this process handled the request.
  bool DeliverRequest(const std::string& path, const serialization::const_holder_ptr& input,
                      serialization::holder_ptr& output, serialization::holder_ptr& error,
                      routing_parameters& parameters);
  void DeliverSnowball(const std::string& path, const serialization::const_holder_ptr& input,
                       serialization::holder_ptr& output, serialization::holder_ptr& error,
                       routing_parameters& parameters);

  // ---- resending (resending.cc) ----
  // Resend targets (one per kind and mask) one peer process may have asked for at a time, over
  // all its connections (each endpoint name it connects under has one).
  static constexpr std::size_t kMaxAskedTargetsPerProcess = 1024;
  // Serving side of AskForResending: 0, 0x80070005 (refused by the masks) or 0x80004005 (also
  // when the asking connection holds its share of targets, or the endpoint has shut down).
  platform::LONG AskForResendingServerImpl(const ConnectionContextData& connection, const std::string& mask,
                                           const std::wstring& name, std::uint32_t naming, std::uint32_t session);
  // The targets asked through that connection go; then the entries left without targets, whose
  // handler registrations are handed back to be released outside the table's lock.
  void UnregisterResendToByConnectionContext(const ConnectionContextData& connection);
  std::vector<std::shared_ptr<tasklib::keep_registered>> RemoveEmptyResenders();
  // The targets of the resend table's entry (0 when there is none) and whether its forwarding
  // handler is registered.
  std::pair<std::size_t, bool> ResendEntryState(notification_type type, const std::string& mask);

 private:
  // ---- the sending side (sending.cc, event_sending.cc, request_sending.cc) ----
  // One resend target.
  struct ResenderData {
    endpoint_descr target;
    sessions_function sessions;
    ConnectionContextData connection;  // the asker's connection; empty for targets of the owner
    std::wstring asker_name;           // the asker's connection name; empty for targets of the owner
  };
  using resender_list = std::vector<std::shared_ptr<ResenderData>>;
  struct resend_entry {
    std::shared_ptr<tasklib::keep_registered> registration;  // the forwarding handler; empty until a target
    resender_list targets;                                   // in order of registration
  };
  using resend_table = std::map<notification_type, std::map<std::string, resend_entry>>;

  // The delivery result of one event to one target; a promise never fulfilled when it goes
  // (its continuation was cancelled) is fulfilled with 1223.
  class delivery_promise {
   public:
    // `path`: the event's, for the test hook that observes results.
    explicit delivery_promise(std::string path = {}) : path_(std::move(path)) {}
    delivery_promise(delivery_promise&& other) noexcept
        : promise_(std::move(other.promise_)),
          pending_(std::exchange(other.pending_, false)),
          path_(std::move(other.path_)) {}
    delivery_promise& operator=(delivery_promise&&) = delete;
    ~delivery_promise();
    std::future<unsigned long> get_future() { return promise_.get_future(); }
    void fulfil(unsigned long result);
    void fail(std::exception_ptr failure);

   private:
    std::promise<unsigned long> promise_;
    bool pending_ = true;
    std::string path_;
  };

  // One event on its way to one target; moved from step to step.
  struct QueuedEvent {
    full_endpoint_descr target;
    std::string path;
    serialization::const_holder_ptr data;
    std::vector<std::uint8_t> parameters;
    std::int64_t timeout = 0;
    delivery_promise promise;
    perfstats::TimePoint start;
    std::uint64_t cpu_seconds = 0;
  };

  // One public send or one forwarded message, for all of its targets.
  struct outgoing_message {
    outgoing_message(notification_type kind_of, const std::string& path_of, const routing_parameters& caller,
                     routing_parameters working_copy, bool direct_send)
        : kind(kind_of), path(path_of), parameters(caller), working(std::move(working_copy)), direct(direct_send) {}

    notification_type kind;
    const std::string& path;
    const routing_parameters& parameters;  // the caller's: every decision reads them
    routing_parameters working;            // what travels
    bool direct;
    std::vector<std::uint8_t> binary;  // the working copy's binary form, made once (twice with new ids)
    bool binary_made = false;
    std::set<std::wstring> seen;  // bindings already served
    RequestMonitorHandlers::snapshot request_monitors;
    SnowballMonitorHandlers::snapshot snowball_monitors;
  };
  // The payload of a request or snowball; output and error are the caller's holders.
  struct call_values {
    const serialization::const_holder_ptr& input;
    serialization::holder_ptr& output;
    serialization::holder_ptr& error;
  };

  void SendEventToResender(const ResenderData& resender, outgoing_message& message,
                           const serialization::const_holder_ptr& data);
  bool SendRequestToResender(const ResenderData& resender, outgoing_message& message, call_values& values);
  void SendSnowballToResender(const ResenderData& resender, outgoing_message& message, call_values& values);
  // The message prepared for the target (Algorithm 4 of the sending side); false: skip it.
  bool PrepareForTarget(outgoing_message& message, const full_endpoint_descr& target);
  bool AddMonitoringIds(outgoing_message& message);
  void AddSenderEndpointParameters(outgoing_message& message);
  bool PassesSendFilter(const routing_parameters& parameters, const full_endpoint_descr& target) const;
  bool TargetWantsJson(const serialization::const_holder_ptr& data, const full_endpoint_descr& target);
  // The parameters' bytes with "custom_as_json" = 1 added, for a target that gets JSON.
  static std::vector<std::uint8_t> WithCustomAsJson(const std::vector<std::uint8_t>& bytes);
  void ForwardEvent(const std::string& mask, const std::string& path, const serialization::const_holder_ptr& data,
                    const routing_parameters& parameters);
  bool ForwardRequest(const std::string& mask, const std::string& path, call_values& values,
                      const routing_parameters& parameters);
  void ForwardSnowball(const std::string& mask, const std::string& path, call_values& values,
                       const routing_parameters& parameters);

  // Events (event_sending.cc).
  void SendEvent(const full_endpoint_descr& target, outgoing_message& message,
                 const serialization::const_holder_ptr& data);
  void SendQueuedEvent(QueuedEvent record, bool retry_allowed);
  static started_call SendEvent(const std::shared_ptr<SecureContextWrapper>& context, const std::string& path,
                                const serialization::const_holder_ptr& data,
                                const std::vector<std::uint8_t>& parameters,
                                const std::shared_ptr<tasklib::task_container>& container, std::int64_t timeout);
  void CheckQueuedEventResult(const tasklib::task<platform::DWORD>& call, QueuedEvent& record, bool retry_allowed);
  void NotifyEventMonitors(const QueuedEvent& record);

  // Requests and snowballs (request_sending.cc).
  bool SendRequestToTarget(const full_endpoint_descr& target, outgoing_message& message, call_values& values);
  bool SendSnowballToTarget(const full_endpoint_descr& target, outgoing_message& message, call_values& values);
  // The attempt of one target; `sent` is the value as it went (JSON for a target that wants it).
  bool AttemptRequest(const full_endpoint_descr& target, outgoing_message& message, call_values& values,
                      serialization::const_holder_ptr& sent);
  bool AttemptSnowball(const full_endpoint_descr& target, outgoing_message& message, call_values& values,
                       serialization::const_holder_ptr& sent);
  // One call and its answer; `target` is the connection name a time-out names.
  bool RequestByRpc(const std::shared_ptr<SecureContextWrapper>& context, const std::wstring& target,
                    const std::string& path, const serialization::const_holder_ptr& input,
                    const std::vector<std::uint8_t>& parameters, serialization::holder_ptr& output,
                    serialization::holder_ptr& error, std::int64_t timeout);
  bool SnowballByRpc(const std::shared_ptr<SecureContextWrapper>& context, const std::wstring& target,
                     const std::string& path, const serialization::const_holder_ptr& input,
                     serialization::holder_ptr& output, serialization::holder_ptr& error,
                     const std::vector<std::uint8_t>& parameters, std::int64_t timeout);
  // One target's attempt of a request or snowball, reported to the monitors the message holds
  // (also when it throws): the time it took and the target as the handler.
  bool SendCallToTarget(notification_type kind, const full_endpoint_descr& target, outgoing_message& message,
                        call_values& values);
  void NotifyCallMonitors(notification_type kind, const outgoing_message& message, const full_endpoint_descr& target,
                          const serialization::const_holder_ptr& sent, const call_values& values,
                          const perfstats::TimePoint& start, bool handled, std::exception_ptr failure);
  [[noreturn]] void ThrowSendFailure(const char* kind, const full_endpoint_descr& target, const std::string& path,
                                     const serialization::const_holder_ptr& error);
  // The call time-out of a request or snowball: "rpc_call_timeout_ms", else the default.
  std::int64_t CallTimeoutOf(const routing_parameters& parameters);

  // ---- resending (resending.cc) ----
  // The targets of the resend table's entry, and every target of the kinds from `lowest` on
  // (each once), for one message.
  resender_list GetResenders(notification_type type, const std::string& mask);
  resender_list CollectAllResenders(notification_type lowest);
  enum class registration_outcome { registered, closed, over_share };
  // Every kind or none, under one exclusive hold of the table's lock: nothing after Shutdown
  // released the table, and nothing that would leave an asking connection more than its share.
  registration_outcome RegisterResendTo(const std::vector<notification_type>& kinds, const std::string& mask,
                                        const ConnectionContextData& connection, const endpoint_descr& target,
                                        const sessions_function& sessions, const std::wstring& asker_name);
  std::shared_ptr<tasklib::keep_registered> RegisterForwardingHandler(notification_type type, const std::string& mask);
  void ResendToKinds(const char* operation, std::initializer_list<notification_type> kinds, const std::string& mask,
                     const endpoint_descr& target, const sessions_function& sessions);
  std::uint32_t AskToResendEventsToMeImpl(const std::string& mask, const endpoint_descr& peer, std::uint32_t session);
  // The ask through an existing context, with its result event; the status.
  std::uint32_t AskForResending(const std::shared_ptr<SecureContextWrapper>& context, const std::wstring& peer_name,
                                const std::string& mask);
  // The recorded asks of the peer, asked again (the peer announced itself).
  void RepeatAsks(const std::wstring& peer_name);
  void ReleaseResendTable();
  // The forwarding handlers' task queue, released once the endpoint's tasks have ended.
  void ReleaseForwardingQueue();

  // ---- delivery (admission.cc) ----
  // "rpc_receiver_endpoint_name", "rpc_receiver_endpoint_id" and "endpoint_trust_level".
  void AddReceiverParameters(routing_parameters& parameters) const;
  // Whether data arrives as it came: the endpoint keeps JSON, or it is not marked "custom_as_json".
  bool KeepsCustomAsJson(const routing_parameters& parameters) const;

 private:
  // One step of the handshake's client side: the context handle of the interface, or null.
  void* CreateCallContext(const full_endpoint_descr& peer, context_interface kind);
  void OpenServer();
  void RegisterOwnHandlers();
  // A debug line "<class>::<operation>(this=\"<id>\",<arguments>)", without the comma when there
  // are no arguments.
  void Trace(const char* operation, const std::string& arguments = {});
  // A text argument of a trace, in double quotes.
  static std::string Quoted(const std::string& text);
  void RequireDataAsJson(const std::shared_ptr<SecureContextWrapper>& context, const std::wstring& peer_name);

  // A cookie issued to a connect step, until that step ends.
  struct pending_cookie {
    std::uint32_t expected_pid = 0;  // the server the client's binding reached
    std::uint32_t confirmed_pid = 0;
  };

  // ---- the endpoint's state ----
  // Set at construction and only read afterwards (no lock): the names, levels, flags, trust
  // predicate, routing filter, running flag, task container and owner. Everything else lives in
  // the parts below, each guarded by its own lock and worked on by the files named with it.
  //
  // Lock order: a part's lock is taken last and held only around its own part, with no call out
  // (RPC calls, the routing, handlers) under it, but for one case: the resend part's lock is
  // held while a forwarding handler is registered, which takes the routing's lock after it. A
  // handler's call holds its registration's lock, under which it may take any part's lock, so a
  // registration (`registrations_`, which has its own lock, or a resend entry's) is released
  // outside every part's lock: a release waits for the handler's calls.
  const std::uint32_t session_id_;
  const endpoint_descr descr_;
  const full_endpoint_descr full_descr_;
  const int trust_level_;
  const int request_handler_level_;
  const RpcEndpointFlags flags_;
  const trust_predicate trusted_;
  const routing_filter routing_filter_;
  const running_flag running_;
  const std::shared_ptr<tasklib::task_container> task_container_;
  const std::weak_ptr<Module> module_;
  // What peers of every account hold at the process's endpoints: the module's.
  const std::shared_ptr<serving_room> room_;
  tasklib::registrations registrations_;  // the endpoint's own handlers

  // The masks (endpoint.cc): what the endpoint accepts and may resend.
  struct mask_part {
    threading::recursive_shared_mutex lock;  // guards the members below
    std::vector<mask_record> accepted_events;
    std::vector<mask_record> accepted_requests;
    bool resending_restricted = false;  // the allowed lists below replace the accepted ones
    std::vector<mask_record> allowed_event_resending;
    std::vector<mask_record> allowed_request_resending;
  };
  mask_part masks_;

  // The peers and their connections (handshake.cc).
  struct peer_part {
    threading::critical_section lock;  // guards the members below but the counter
    std::atomic<std::uint32_t> cookie_counter{0};
    // The outgoing secure context of each peer, by its id.
    std::map<std::wstring, std::shared_ptr<SecureContextWrapper>> outgoing;
    std::map<std::int32_t, pending_cookie> cookies;
    // One entry per connected peer that asked for custom data as JSON, its own.
    std::set<std::wstring> custom_as_json;
    // The serving side's connections, made on first use.
    std::shared_ptr<ServerSecureContextManager> server_manager;
  };
  peer_part peers_;

  // The resend targets (resending.cc).
  struct resend_part {
    threading::recursive_shared_mutex lock;  // guards the members below
    // The queue of the events' forwarding handlers, registered with them under the lock and
    // released by Shutdown under it once the table is closed; it outlives the table's entries.
    std::shared_ptr<tasklib::task_queue_ifc> task_queue;
    resend_table table;
    bool closed = false;  // set when Shutdown releases the table: nothing registers afterwards
    // Targets per asking process (by its id).
    peer_shares<std::uint32_t> asked_targets{kMaxAskedTargetsPerProcess};
  };
  resend_part resending_;

  // The asks this endpoint made (resending.cc): the masks per peer, asked again when the peer
  // announces itself.
  struct ask_part {
    threading::critical_section lock;  // guards the member below
    std::map<std::wstring, std::vector<std::string>> by_peer;
  };
  ask_part asks_;

  // The default call time-out of requests and snowballs (endpoint.cc, read by the sending side).
  std::atomic<std::int64_t> default_timeout_{tasklib::no_timeout};
};

#if QEL_TEST_HOOKS
namespace testing {
// How long Shutdown waits for the endpoint's tasks before it cancels them (microseconds;
// negative restores the 5 s).
void set_shutdown_grace(std::int64_t microseconds);
// Called by Shutdown right after it released the resend table, before it waits for the tasks
// and releases the task queue (null: nothing).
void set_after_resend_table_released(void (*hook)());
// Called in place of each 500 ms pause between two registrations of a busy endpoint name (null:
// the real pause).
void set_open_server_pause(void (*pause)(std::int64_t microseconds));
// Which of the call contexts of versions 3 and 5 new secure contexts open (both by default), as
// with a peer whose runtime offers fewer versions (handshake.cc).
void set_newer_call_contexts(bool version3, bool version5);
// Called with the path and the delivery result of every event sent to one target (null: none);
// a failure recorded as an exception is reported as 0xFFFFFFFF (event_sending.cc).
void set_delivery_observer(void (*observer)(const std::string& path, unsigned long result));
}  // namespace testing
#endif

}  // namespace qel::event_routing::rpc::impl
