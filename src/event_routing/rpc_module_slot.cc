#include "event_routing/rpc_module_slot.h"

#include <atomic>

#include "lifetime/longevities.h"
#include "lifetime/singleton.h"
#include "mi/module_interface.h"
#include "mi/module_wrapper.h"
#include "mi/version_check.h"
#include "root/exceptions.h"

namespace qel::event_routing::rpc {

namespace {

std::atomic<detail::rpc_module_factory> factory_slot{nullptr};

// PROVISIONAL: stands in for the RPC bridge until its library fills the slot; it never has an
// endpoint, so every sender reports that none is open.
class module_without_endpoint final : public mi::Module<IModule> {
 public:
  std::shared_ptr<IRpcEndpoint> GetCurrentEndpoint() override { return nullptr; }
};

}  // namespace

namespace detail {

void SetRpcModuleFactory(rpc_module_factory factory) { factory_slot.store(factory, std::memory_order_release); }

std::shared_ptr<IModule> CreateRpcModule() {
  if (const rpc_module_factory factory = factory_slot.load(std::memory_order_acquire)) return factory();
  using owner = mi::ModuleWrapper<module_without_endpoint, IModule, &mi::detail::GetModuleLifetimeObject,
                                  lifetime::longevity::rpc_module_owner, 0>;
  return owner::Acquire();
}

}  // namespace detail

std::shared_ptr<IModule> GetRpcModule() {
  static std::atomic<bool> checked{false};
  std::shared_ptr<IModule> module = RpcModuleAccessor().GetInstance().lock();
  if (!module) throw exceptions::error("RPC module already unloaded.");
  mi::CheckInterfaceVersionOnce(*module, checked);
  return module;
}

GenericEventSender::GenericEventSender() : endpoint_(GetRpcModule()->GetCurrentEndpoint()) {
  if (!endpoint_) throw exceptions::error("qel::event_routing::rpc::GenericEventSender: rpcEndpoint is NULL.");
}

}  // namespace qel::event_routing::rpc
