// The RPC bridge's module and endpoint interfaces, and the slot through which the bridge supplies
// its module. The bridge's library sits above event routing (which never links it) and fills the
// slot when the program starts; a program that does not link the bridge has no RPC module.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "event_routing/routing_errors.h"
#include "event_routing/routing_parameters.h"
#include "event_routing/rpc_endpoint_descr.h"
#include "mi/interfaces.h"
#include "mi/known_modules.h"
#include "serialization/holders.h"
#include "serialization/register_type.h"
#include "serialization/type_text.h"

namespace qel::event_routing::rpc {

// One named local-RPC endpoint of this process.
class IRpcEndpoint : public InterfaceBase {
 public:
  virtual std::uint32_t InterfaceVersion(mi::interface_tag<IRpcEndpoint>) const { return 12; }
  virtual const endpoint_descr& GetEndpointDescr() const = 0;
  virtual int GetTrustLevel() const = 0;
  virtual int GetRequestHandlerLevel() const = 0;
  // Masks: "a.b*" is the prefix "a.b.", "*" matches every path, any other text one path.
  virtual void AddAcceptedEventMask(const std::string& mask) = 0;
  virtual void AddAcceptedRequestOrSnoowballMask(const std::string& mask) = 0;  // spelled so
  virtual void ClearAllowedResendingMasks() = 0;
  virtual void AddAllowedEventResendingMask(const std::string& mask) = 0;
  virtual void AddAllowedRequestOrSnowballResendingMask(const std::string& mask) = 0;
  // Resend targets set up by the owner: messages of this process matching the mask go there.
  virtual void ResendTo(const std::string& mask, endpoint_descr target, sessions_function sessions) = 0;
  virtual void ResendEventsTo(const std::string& mask, endpoint_descr target, sessions_function sessions) = 0;
  virtual void ResendRequestsTo(const std::string& mask, endpoint_descr target, sessions_function sessions) = 0;
  virtual void ResendSnowwballsTo(const std::string& mask, endpoint_descr target,  // spelled so
                                  sessions_function sessions) = 0;
  virtual void ResendRequestsOrSnowwballsTo(const std::string& mask, endpoint_descr target,  // spelled so
                                            sessions_function sessions) = 0;
  // Asks the peer to resend to this endpoint; the first returns the status of the ask.
  virtual std::uint32_t AskToResendToMe(const std::string& mask, endpoint_descr peer, std::uint32_t session) = 0;
  virtual void AskToResendEventsToMe(const std::string& mask, endpoint_descr peer, std::uint32_t session) = 0;
  virtual void AskToResendRequestsAndSnowballsToMe(const std::string& mask, endpoint_descr peer,
                                                   std::uint32_t session) = 0;
  // Announces the endpoint as ready for traffic.
  virtual void BroadcastEndPointInitializedEvent() = 0;
  // To every resend target, or to the endpoint of that description and session.
  virtual void BroadcastEvent(const std::string& path, const serialization::const_holder_ptr& data,
                              const routing_parameters& parameters) = 0;
  virtual void BroadcastEvent(const endpoint_descr& target, std::uint32_t session, const std::string& path,
                              const serialization::const_holder_ptr& data, const routing_parameters& parameters) = 0;
  virtual bool SendRequest(const std::string& path, const serialization::const_holder_ptr& input,
                           serialization::holder_ptr& output, serialization::holder_ptr& error,
                           const routing_parameters& parameters) = 0;
  virtual bool SendRequest(const endpoint_descr& target, std::uint32_t session, const std::string& path,
                           const serialization::const_holder_ptr& input, serialization::holder_ptr& output,
                           serialization::holder_ptr& error, const routing_parameters& parameters) = 0;
  virtual void SendSnowball(const std::string& path, const serialization::const_holder_ptr& input,
                            serialization::holder_ptr& output, serialization::holder_ptr& error,
                            const routing_parameters& parameters) = 0;
  virtual void SendSnowball(const endpoint_descr& target, std::uint32_t session, const std::string& path,
                            const serialization::const_holder_ptr& input, serialization::holder_ptr& output,
                            serialization::holder_ptr& error, const routing_parameters& parameters) = 0;
  // Whether an outgoing connection exists to the endpoint of that connection name.
  virtual bool IsConnectedTo(const std::wstring& connection_name) = 0;
  // Microseconds; tasklib::no_timeout (the start value): no limit.
  virtual std::int64_t GetDefaultCallTimeout() = 0;
  virtual void SetDefaultCallTimeout(std::int64_t timeout) = 0;
};

// The process-wide owner of the bridge.
class IModule : public ModuleInterfaceBase {
 public:
  virtual std::uint32_t InterfaceVersion(mi::interface_tag<IModule>) const { return 10; }
  // Opens the main endpoint, which accepts every event, request and snowball; once only
  // (module_already_initialized after that, also after Close).
  virtual void Initialize(const endpoint_descr& descr, RpcEndpointFlags flags, int trust_level, trust_predicate trusted,
                          routing_filter filter) = 0;
  // Stops accepting calls for the rest of the process and shuts every endpoint down.
  virtual void Close() = 0;
  // The main endpoint; empty before Initialize.
  virtual std::shared_ptr<IRpcEndpoint> GetEndpoint() = 0;
  virtual std::shared_ptr<IRpcEndpoint> CreateEndpoint(const endpoint_descr& descr, RpcEndpointFlags flags,
                                                       int trust_level, int request_handler_level,
                                                       trust_predicate trusted, routing_filter filter) = 0;
  // An endpoint of this process, or empty.
  virtual std::shared_ptr<IRpcEndpoint> FindEndpoint(const endpoint_descr& descr) = 0;
  // An event to every endpoint the endpoint mapper lists; failures towards one are ignored.
  virtual void BroadcastAdHocEvent(const std::string& path, const serialization::const_holder_ptr& data,
                                   const routing_parameters& parameters) = 0;
  virtual std::uint32_t GetSessionId() = 0;
  virtual bool IsEndpointAlive(endpoint_descr descr, std::uint32_t session) = 0;
  virtual std::vector<full_endpoint_descr> DiscoverEndpoints() = 0;
};

namespace detail {
using rpc_module_factory = std::shared_ptr<IModule> (*)();
// The bridge's factory; null empties the slot. Set before the first GetRpcModule: the accessor
// keeps the module it made first.
void SetRpcModuleFactory(rpc_module_factory factory);
}  // namespace detail

// T's data for an event (its type registered once per process; built-in data needs nothing);
// data_type_not_registered with kind "Event" when T has no creator.
template <typename T>
serialization::holder_ptr MakeTypedEventData(const std::string& path, const T& value,
                                             const routing_parameters& parameters) {
  if constexpr (!requires { serialization::data_class<T>::name; }) serialization::register_type_for_run<T>();
  serialization::holder_ptr data;
  T* made = serialization::make_data<T>(data);
  if (made == nullptr) throw data_type_not_registered("Event", path, parameters, serialization::type_name<T>());
  *made = value;
  return data;
}

// T's data to every resend target of the endpoint; errors as MakeTypedEventData's, and the
// endpoint's pass to the caller.
template <typename T>
void BroadcastTypedEvent(IRpcEndpoint& endpoint, const std::string& path, const T& value,
                         const routing_parameters& parameters) {
  endpoint.BroadcastEvent(path, MakeTypedEventData(path, value, parameters), parameters);
}

// Sends events of this process to the peers of the RPC module's main endpoint.
class GenericEventSender {
 public:
  // qel::exceptions::error "qel::event_routing::rpc::GenericEventSender: rpcEndpoint is NULL." without an endpoint.
  GenericEventSender();

  template <typename T>
  void BroadcastEvent(const std::string& path, const T& value, const routing_parameters& parameters) {
    BroadcastTypedEvent(*endpoint_, path, value, parameters);
  }

  // T's data to the endpoint of that description (session 0) through `endpoint`: the error above
  // when `endpoint` is empty, data_type_not_registered as above.
  template <typename T>
  static void SendEventTo(const std::shared_ptr<IRpcEndpoint>& endpoint, const endpoint_descr& target,
                          const std::string& path, const T& value, const routing_parameters& parameters) {
    if (!endpoint) ThrowNoEndpoint();
    endpoint->BroadcastEvent(target, 0, path, MakeTypedEventData(path, value, parameters), parameters);
  }

  // The endpoint, never null.
  IRpcEndpoint& Endpoint() const { return *endpoint_; }

 private:
  [[noreturn]] static void ThrowNoEndpoint();

  std::shared_ptr<IRpcEndpoint> endpoint_;
};

}  // namespace qel::event_routing::rpc
