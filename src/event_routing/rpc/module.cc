// The RPC module as the module framework hands it out: the exported object (it holds nothing and
// forwards every operation to the module state), its owner singleton, the factory, and the
// filling of event routing's slot when the program starts.
#include <memory>

#include "event_routing/rpc/endpoint/endpoint.h"
#include "event_routing/rpc/module_state.h"
#include "lifetime/longevities.h"
#include "mi/module_lifetime.h"
#include "mi/module_wrapper.h"

namespace qel::event_routing::rpc {
namespace detail {

// Made once, by the module owner; every operation takes the state for the length of the call.
class ModuleEnvelope final : public mi::Module<IModule> {
 public:
  ModuleEnvelope() { impl::GetModuleState(); }
  ModuleEnvelope(const ModuleEnvelope&) = delete;
  ModuleEnvelope& operator=(const ModuleEnvelope&) = delete;
  // Closes the state and lets it go: it is destroyed when its last user lets go.
  ~ModuleEnvelope() override {
    if (const std::shared_ptr<impl::Module> state = impl::FindModuleState()) state->Close();
    impl::ReleaseModuleState();
  }

  void Initialize(const endpoint_descr& descr, RpcEndpointFlags flags, int trust_level, trust_predicate trusted,
                  routing_filter filter) override {
    state()->Initialize(descr, flags, trust_level, std::move(trusted), std::move(filter));
  }
  void Close() override { state()->Close(); }
  std::shared_ptr<IRpcEndpoint> GetEndpoint() override { return state()->GetEndpoint(); }
  std::shared_ptr<IRpcEndpoint> CreateEndpoint(const endpoint_descr& descr, RpcEndpointFlags flags, int trust_level,
                                               int request_handler_level, trust_predicate trusted,
                                               routing_filter filter) override {
    return state()->CreateEndpoint(descr, flags, trust_level, request_handler_level, std::move(trusted),
                                   std::move(filter));
  }
  std::shared_ptr<IRpcEndpoint> FindEndpoint(const endpoint_descr& descr) override {
    return state()->FindEndpoint(descr);
  }
  void BroadcastAdHocEvent(const std::string& path, const serialization::const_holder_ptr& data,
                           const routing_parameters& parameters) override {
    state()->BroadcastAdHocEvent(path, data, parameters);
  }
  std::uint32_t GetSessionId() override { return state()->GetSessionId(); }
  bool IsEndpointAlive(endpoint_descr descr, std::uint32_t session) override {
    return state()->IsEndpointAlive(descr, session);
  }
  std::vector<full_endpoint_descr> DiscoverEndpoints() override { return state()->DiscoverEndpoints(); }

 private:
  static std::shared_ptr<impl::Module> state() {
    std::shared_ptr<impl::Module> current = impl::GetModuleState();
    if (!current) throw exceptions::error("RPC module already unloaded.");
    return current;
  }
};

std::shared_ptr<IModule> AcquireRpcModule() {
  using owner = mi::ModuleWrapper<ModuleEnvelope, IModule, &mi::detail::GetModuleLifetimeObject,
                                  lifetime::longevity::rpc_module_owner, 0>;
  return owner::Acquire();
}

}  // namespace detail
}  // namespace qel::event_routing::rpc

// Every program that links the bridge keeps this object (the library's users carry an
// undefined reference to the symbol), so the slot is filled before main.
extern "C" const bool qel_event_routing_rpc_start_up =
    (qel::event_routing::rpc::detail::SetRpcModuleFactory(&qel::event_routing::rpc::detail::AcquireRpcModule), true);
