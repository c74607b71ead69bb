// The part of the RPC bridge's module interface that event routing's clients use, and the slot
// through which the bridge supplies its module. The bridge's library sits above event routing and
// fills the slot when it starts; until then (always, in this program, which opens no endpoint)
// the getter gives a module without a current endpoint.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "event_routing/routing_errors.h"
#include "event_routing/routing_parameters.h"
#include "mi/interfaces.h"
#include "mi/known_modules.h"
#include "serialization/holders.h"
#include "serialization/register_type.h"
#include "serialization/type_text.h"

namespace qel::event_routing::rpc {

class IRpcEndpoint : public InterfaceBase {
 public:
  // Sends the event to every connected peer.
  virtual void BroadcastEventToAll(const std::string& path, const serialization::const_holder_ptr& data,
                                   const routing_parameters& parameters) = 0;
};

class IModule : public ModuleInterfaceBase {
 public:
  virtual std::uint32_t InterfaceVersion(mi::interface_tag<IModule>) const { return 10; }
  // Empty while no endpoint was created.
  virtual std::shared_ptr<IRpcEndpoint> GetCurrentEndpoint() = 0;
};

namespace detail {
using rpc_module_factory = std::shared_ptr<IModule> (*)();
// The bridge's factory; null restores the empty slot. Must be set before the first GetRpcModule:
// the accessor keeps the module it made first.
void SetRpcModuleFactory(rpc_module_factory factory);
}  // namespace detail

// Sends events of this process to every peer of the RPC bridge's current endpoint.
class GenericEventSender {
 public:
  // qel::exceptions::error "qel::event_routing::rpc::GenericEventSender: rpcEndpoint is NULL." without an endpoint.
  GenericEventSender();

  // T's data (its type registered once per process) to every peer; data_type_not_registered
  // with kind "Event" when T has no creator.
  template <typename T>
  void BroadcastEvent(const std::string& path, const T& value, const routing_parameters& parameters) {
    if constexpr (!requires { serialization::data_class<T>::name; }) serialization::register_type_for_run<T>();
    serialization::holder_ptr data;
    T* made = serialization::make_data<T>(data);
    if (made == nullptr) throw data_type_not_registered("Event", path, parameters, serialization::type_name<T>());
    *made = value;
    endpoint_->BroadcastEventToAll(path, data, parameters);
  }

 private:
  std::shared_ptr<IRpcEndpoint> endpoint_;
};

}  // namespace qel::event_routing::rpc
