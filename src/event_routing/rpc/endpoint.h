// One named local-RPC endpoint of a process: its names, the RPC server endpoint it listens on,
// the masks that decide what it accepts and may resend, its default routing filter, the
// handshake through which it connects to peers (handshake.cc) and its shutdown. The RPC module
// creates it (only ever as a shared object) and owns it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "event_routing/event_routing.h"
#include "event_routing/rpc/client_calls.h"
#include "event_routing/rpc/handshake.h"
#include "event_routing/rpc/registration.h"
#include "event_routing/rpc_module_slot.h"
#include "qel_test_hooks.h"
#include "root/critical_section.h"
#include "root/recursive_shared_mutex.h"
#include "tasklib/registrations.h"
#include "tasklib/task_container.h"
#include "tasklib/task_queue.h"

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
  // Serving side of the custom-to-JSON translation request.
  void RegisterCustomAsJsonPeer(const routing_parameters& parameters);
  bool PeerWantsCustomAsJson(const std::wstring& connection_name);
  // Drops the outgoing context of the peer (its disconnected event), outside the lock.
  void OnPeerDisconnected(const full_endpoint_descr& peer);
  // The module's table of inbound connection records, through which call contexts resolve.
  void RegisterConnectionContext(const std::shared_ptr<ConnectionContextData>& context);
  void WithdrawConnectionContext(const ConnectionContextData* context);
  // This endpoint's sender parameters: its name, connection name and session.
  routing_parameters SenderEndpointParameters() const;

 private:
  // One step of the handshake's client side: the context handle of the interface, or null.
  void* CreateCallContext(const full_endpoint_descr& peer, context_interface kind);
  void OpenServer();
  void RegisterOwnHandlers();
  void Trace(const char* operation, const std::string& arguments = {});
  void RequireDataAsJson(const std::shared_ptr<SecureContextWrapper>& context, const std::wstring& peer_name);

  // A cookie issued to a connect step, until that step ends.
  struct pending_cookie {
    std::uint32_t expected_pid = 0;  // the server the client's binding reached
    std::uint32_t confirmed_pid = 0;
  };

  const std::uint32_t session_id_;
  const endpoint_descr descr_;
  const full_endpoint_descr full_descr_;
  const int trust_level_;
  const int request_handler_level_;
  trust_predicate trusted_;
  routing_filter routing_filter_;
  threading::recursive_shared_mutex mask_lock_;
  std::vector<mask_record> accepted_event_masks_;
  std::vector<mask_record> accepted_request_masks_;
  bool resending_restricted_ = false;
  std::vector<mask_record> allowed_event_resending_masks_;
  std::vector<mask_record> allowed_request_resending_masks_;
  std::shared_ptr<tasklib::task_queue_ifc> task_queue_;
  threading::critical_section outgoing_lock_;
  std::map<std::wstring, std::shared_ptr<SecureContextWrapper>> outgoing_;
  threading::critical_section cookie_lock_;
  std::atomic<std::uint32_t> cookie_counter_{0};
  std::map<std::int32_t, pending_cookie> cookies_;
  std::shared_ptr<ServerSecureContextManager> server_manager_;
  const running_flag running_;
  std::shared_ptr<tasklib::task_container> task_container_;
  const RpcEndpointFlags flags_;
  mutable std::shared_mutex custom_as_json_lock_;
  std::set<std::wstring> custom_as_json_peers_;
  threading::critical_section default_timeout_lock_;
  std::int64_t default_timeout_;
  tasklib::registrations registrations_;
  std::weak_ptr<Module> module_;
};

#if QEL_TEST_HOOKS
namespace testing {
// How long Shutdown waits for the endpoint's tasks before it cancels them (microseconds;
// negative restores the 5 s).
void set_shutdown_grace(std::int64_t microseconds);
// Called in place of each 500 ms pause between two registrations of a busy endpoint name (null:
// the real pause).
void set_open_server_pause(void (*pause)(std::int64_t microseconds));
}  // namespace testing
#endif

}  // namespace qel::event_routing::rpc::impl
