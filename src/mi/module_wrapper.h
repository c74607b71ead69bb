// The owner of one module: a lifetime singleton (longevities 201001 to 201014) that creates the
// module's implementation, registers it with the binary's module registry and releases it at
// its longevity.
#pragma once

#include <cstdint>
#include <memory>

#include "lifetime/singleton.h"
#include "mi/module_lifetime.h"
#include "root/exceptions.h"

namespace qel::mi {

namespace detail {
// Raised and caught at once, so that only observers of raised exceptions (the crash guard) see it.
void report_module_still_held() noexcept;
}  // namespace detail

// Flag: 0 for the settings, log, event-routing, RPC and tasks owners, 1 for the others;
// nothing in this program depends on it.
template <typename Impl, typename I, std::shared_ptr<IModuleLifetime> (*Registry)(), std::uint32_t Longevity,
          int Flag = 0>
class ModuleWrapper {
 public:
  ModuleWrapper() : implementation_(create()) {}
  ModuleWrapper(const ModuleWrapper&) = delete;
  ModuleWrapper& operator=(const ModuleWrapper&) = delete;

  // When somebody else still holds the module it lives on until its last holder lets go.
  ~ModuleWrapper() {
    if (implementation_.use_count() != 1) detail::report_module_still_held();
    further_.reset();
    if (cookie_.id != 0) {
      if (auto owner = cookie_.owner.lock()) owner->unregister(cookie_);
    }
    implementation_.reset();
  }

  // The acquire function of the module's accessor: the module, creating its owner on first use.
  static std::shared_ptr<I> Acquire() { return singleton::instance().implementation_; }

 private:
  using singleton = lifetime::basic_singleton<ModuleWrapper, lifetime::const_longevity_traits<Longevity>>;

  static std::shared_ptr<Impl> create() {
    std::shared_ptr<IModuleLifetime> registry = Registry();
    auto implementation = std::make_shared<Impl>();
    registry->RegisterModule(static_cast<const IModule*>(implementation.get()));
    return implementation;
  }

  std::shared_ptr<Impl> implementation_;
  destruction_cookie cookie_;      // empty in this program
  std::shared_ptr<void> further_;  // empty in this program
};

}  // namespace qel::mi
