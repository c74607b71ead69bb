#include "settings/store_server/service_proxy.h"

namespace qel::settings {

// Mended ordering: the holder is marked created only after the factory returned, so a thread
// that sees it created never finds the proxy still being made.
bool ServiceProxyHolder::IsUsable() {
  if (created_.load(std::memory_order_acquire)) return proxy_ != nullptr;
  if (!IsEnabled()) return false;
  std::lock_guard guard(lock_);
  if (!created_.load(std::memory_order_relaxed)) {
    std::unique_ptr<IServiceProxy> made;
    if (factory_ != nullptr) factory_(&made);
    proxy_ = std::move(made);
    created_.store(true, std::memory_order_release);
  }
  return proxy_ != nullptr;
}

}  // namespace qel::settings
