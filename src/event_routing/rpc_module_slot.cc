/*
 * Holds the factory through which the RPC bridge supplies its module, and gives callers checked
 * access to that module and its main endpoint. Absence at any stage, be it factory, module or
 * endpoint, becomes an exception rather than a null pointer.
 */
#include "event_routing/rpc_module_slot.h"

#include <atomic>

#include "mi/version_check.h"
#include "root/exceptions.h"

namespace qel::event_routing::rpc {

namespace {

std::atomic<detail::rpc_module_factory> factory_slot{nullptr};

}  // namespace

namespace detail {

void SetRpcModuleFactory(rpc_module_factory factory) { factory_slot.store(factory, std::memory_order_release); }

std::shared_ptr<IModule> CreateRpcModule() {
  // Acquire pairs with the release store, so whatever was written before the factory was set is
  // visible here.
  const rpc_module_factory factory = factory_slot.load(std::memory_order_acquire);
  if (factory == nullptr)
    throw exceptions::error("qel::event_routing::rpc: The RPC bridge is not part of this program.");
  return factory();
}

}  // namespace detail

std::shared_ptr<IModule> GetRpcModule() {
  static std::atomic<bool> checked{false};
  std::shared_ptr<IModule> module = RpcModuleAccessor().GetInstance().lock();
  if (!module) throw exceptions::error("RPC module already unloaded.");
  mi::CheckInterfaceVersionOnce(*module, checked);
  return module;
}

// GetEndpoint is empty until the module is initialized, so constructing a sender earlier throws.
GenericEventSender::GenericEventSender() : endpoint_(GetRpcModule()->GetEndpoint()) {
  if (!endpoint_) ThrowNoEndpoint();
}

void GenericEventSender::ThrowNoEndpoint() {
  throw exceptions::error("qel::event_routing::rpc::GenericEventSender: rpcEndpoint is NULL.");
}

}  // namespace qel::event_routing::rpc
