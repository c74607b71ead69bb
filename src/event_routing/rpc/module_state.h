// The RPC module's state: one per process, the owner of every endpoint the process opens, the
// tables through which incoming calls and local callers find an endpoint, the RPC object
// registrations per object UUID, the endpoint names this process serves, the live inbound
// connection records, the monitor objects and the request redirection of the tools that watch or
// redirect this process's routing, and the bridge's monitor handler sets. The module's exported
// object (module.cc) forwards to it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "event_routing/monitor/monitor_handlers.h"
#include "event_routing/rpc/endpoint/peer_shares.h"
#include "event_routing/rpc/wire/registration.h"
#include "event_routing/rpc_module_slot.h"
#include "qel_test_hooks.h"
#include "root/critical_section.h"
#include "root/recursive_shared_mutex.h"
#include "tasklib/atomic_shared_ptr.h"
#include "tasklib/cancellation/registrations.h"
#include "tasklib/tasks/task_container.h"

namespace qel::event_routing::rpc::impl {

class RpcEndpoint;
struct ConnectionContextData;
class EventMonitorData;
class RequestMonitorData;
class SnowballMonitorData;
class RequestRedirectionData;

// Whether the server procedures serve calls: true from process start until the module's Close,
// false for the rest of the process.
bool AcceptingCalls();

// A serving routine's hold on the module while it makes or ends a connection record (Connect,
// Disconnect, a run-down), whose announcements reach the event routing and serialization
// modules. Taken only while the module accepts calls; Close waits until every hold taken before
// it has gone. So no record is announced once the module has closed, and none after those
// modules went (at exit they go after this one), whatever a peer's connection does meanwhile.
class serving_hold {
 public:
  serving_hold();
  ~serving_hold();
  serving_hold(const serving_hold&) = delete;
  serving_hold& operator=(const serving_hold&) = delete;

  // False: the module has closed, the routine does nothing.
  explicit operator bool() const { return held_; }

 private:
  bool held_ = false;
};

// Drops a serving routine's reference to what it reached (the endpoint) under a serving hold, so that whatever ends
// with that reference ends before Close returns. Once the module has closed, the reference is kept for the rest of the
// process instead: what it would end reaches the log and modules that go at exit after this one.
void ReleaseAfterServing(std::shared_ptr<const void> reference) noexcept;

class Module : public std::enable_shared_from_this<Module> {
 public:
  Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  // Unregisters the module's own handlers, runs Close, then lets the members go in reverse.
  ~Module();

  void Initialize(const endpoint_descr& descr, RpcEndpointFlags flags, int trust_level, trust_predicate trusted,
                  routing_filter filter);
  void Close();
  std::shared_ptr<IRpcEndpoint> GetEndpoint();
  std::shared_ptr<IRpcEndpoint> CreateEndpoint(const endpoint_descr& descr, RpcEndpointFlags flags, int trust_level,
                                               int request_handler_level, trust_predicate trusted,
                                               routing_filter filter);
  std::shared_ptr<RpcEndpoint> FindEndpoint(const endpoint_descr& descr);
  void BroadcastAdHocEvent(const std::string& path, const serialization::const_holder_ptr& data,
                           const routing_parameters& parameters);
  std::uint32_t GetSessionId() const { return session_id_; }
  bool IsEndpointAlive(const endpoint_descr& descr, std::uint32_t session);
  std::vector<full_endpoint_descr> DiscoverEndpoints();

  // The endpoint of that id (table by id) or binding without object; empty when none.
  std::shared_ptr<RpcEndpoint> FindEndpointById(const std::wstring& id);
  std::shared_ptr<RpcEndpoint> FindEndpointByBindingWithoutObject(const std::wstring& binding);
  // By id, then by the same text among the bindings without object.
  std::shared_ptr<RpcEndpoint> FindAddressedEndpoint(const std::wstring& id);
  // Calls interface B procedure 1 at the description's binding; false (the status as the last
  // error) when it cannot be bound or the call fails. Never throws for RPC failures.
  bool PingEndpoint(const full_endpoint_descr& descr);

  // The endpoint names this process already serves.
  void AddServedName(const std::wstring& name);
  bool IsServedName(const std::wstring& name);

  // Inbound connection records, resolved from the context handle of a call (its address).
  void RegisterConnectionContext(const std::shared_ptr<ConnectionContextData>& context);
  void WithdrawConnectionContext(const ConnectionContextData* context);
  std::shared_ptr<ConnectionContextData> FindConnectionContext(std::uint64_t id);

  // The running flag of the object UUID's registrations, registering the object and the five
  // interfaces for it on first use.
  running_flag RunningFlagOf(const platform::GUID& object_uuid);

  const std::shared_ptr<tasklib::task_container>& CallContainer() const { return call_container_; }
  // What peers of every account hold at this process's endpoints.
  const std::shared_ptr<serving_room>& Room() const { return room_; }
  const std::shared_ptr<EventMonitorData>& EventMonitorObject() const { return event_monitor_data_; }
  const std::shared_ptr<RequestMonitorData>& RequestMonitorObject() const { return request_monitor_data_; }
  const std::shared_ptr<SnowballMonitorData>& SnowballMonitorObject() const { return snowball_monitor_data_; }
  const std::shared_ptr<RequestRedirectionData>& Redirection() const { return redirection_; }
  const std::shared_ptr<EventMonitorHandlers>& EventMonitors() const { return event_monitors_; }
  const std::shared_ptr<RequestMonitorHandlers>& RequestMonitors() const { return request_monitors_; }
  const std::shared_ptr<SnowballMonitorHandlers>& SnowballMonitors() const { return snowball_monitors_; }

 private:
  struct object_record {
    platform::GUID object_uuid;
    running_flag running;
  };

  std::shared_ptr<RpcEndpoint> MakeEndpoint(const endpoint_descr& descr, RpcEndpointFlags flags, int trust_level,
                                            int request_handler_level, trust_predicate trusted, routing_filter filter);
  void RegisterOwnHandlers();

  std::uint32_t session_id_ = 0;
  tasklib::atomic_shared_ptr<IRpcEndpoint> main_endpoint_;
  threading::recursive_shared_mutex endpoint_lock_;
  std::map<std::wstring, std::shared_ptr<RpcEndpoint>> endpoints_by_id_;
  std::map<std::wstring, std::shared_ptr<RpcEndpoint>> endpoints_by_binding_without_object_;
  threading::critical_section served_names_lock_;
  std::set<std::wstring> served_names_;
  routing_filter routing_filter_;
  tasklib::registrations module_registrations_;
  threading::critical_section object_lock_;
  std::vector<object_record> objects_;
  tasklib::registrations object_registrations_;
  std::shared_ptr<tasklib::task_container> call_container_;
  const std::shared_ptr<serving_room> room_ = std::make_shared<serving_room>();
  threading::critical_section context_lock_;
  std::map<std::uint64_t, std::shared_ptr<ConnectionContextData>> contexts_;
  std::shared_ptr<EventMonitorData> event_monitor_data_;
  std::shared_ptr<RequestMonitorData> request_monitor_data_;
  std::shared_ptr<SnowballMonitorData> snowball_monitor_data_;
  std::shared_ptr<RequestRedirectionData> redirection_;
  std::shared_ptr<EventMonitorHandlers> event_monitors_;
  std::shared_ptr<RequestMonitorHandlers> request_monitors_;
  std::shared_ptr<SnowballMonitorHandlers> snowball_monitors_;
};

// The room of the module's endpoints; a room of its own when the module is gone.
std::shared_ptr<serving_room> RoomOf(const std::weak_ptr<Module>& module);

// The module state of the process, made on first use (its lifetime singleton, longevity 201009).
std::shared_ptr<Module> GetModuleState();
// The module state when it has been made and is still there; never makes it.
std::shared_ptr<Module> FindModuleState();
// Empties the singleton's pointer (the module's exported object goes): the state is destroyed
// when its last user lets go.
void ReleaseModuleState();

#if QEL_TEST_HOOKS
namespace testing {
// A fresh module state in place of the current one (which goes and is closed), and calls
// accepted again: each test starts with a module that was never initialized.
void ReplaceModuleState();
// Called by each serving hold once it is taken (null: nothing), in the routine's thread.
void set_serving_hold_taken(void (*hook)());
// Called by Close when it begins to wait for serving holds, with their count (null: nothing).
void set_close_waits_for_holds(void (*hook)(std::size_t holds));
// Called by ReleaseAfterServing with the object a reference points to: before the reference
// goes under a serving hold (`held`), or once it is kept (null: nothing).
void set_release_after_serving(void (*hook)(const void* object, bool held));
// The references ReleaseAfterServing kept since the module closed.
std::size_t KeptAfterClose();
}  // namespace testing
#endif

}  // namespace qel::event_routing::rpc::impl
