/*
 * Keeps the set of registered module addresses and a prioritized store of teardown callbacks, and
 * holds one such registry for the whole process. Registering a callback yields a cookie with an id
 * and a weak link to its store, and unregistering follows that link back. Shutdown runs what is
 * still pending, and the destructor does so if the store still exists. The terminating flag
 * changes only how a pending callback is unregistered.
 */
#include "mi/module_lifetime.h"

#include <atomic>
#include <cstdlib>

#include "lifetime/guarded_static.h"
#include "root/exceptions.h"

namespace qel::mi {

IModuleLifetime::~IModuleLifetime() = default;
ModuleDestructions::~ModuleDestructions() = default;

destruction_cookie ModuleDestructions::add(std::function<void()> function, std::uintptr_t word,
                                           std::uint32_t priority) {
  const std::uint32_t id = callbacks_.add(callback{std::move(function), word}, priority);
  return destruction_cookie{id, weak_from_this()};
}

void ModuleDestructions::run_all() {
  while (auto taken = callbacks_.take_first()) taken->payload.function();
}

void ModuleDestructions::unregister(destruction_cookie& cookie) {
  if (cookie.id == 0) return;
  const std::uint32_t id = cookie.id;
  if (callbacks_.is_pending(id)) {
    if (terminating_.load()) {
      // Calling only the requested entry would break the priority order, so everything ahead of it
      // runs first. With A at priority 10, B at 5 and C at 1, unregistering B calls A, then B, and
      // leaves C pending.
      while (auto taken = callbacks_.take_first()) {
        taken->payload.function();
        if (taken->id == id) break;
      }
    } else {
      callbacks_.cancel_pending(id);
    }
    cookie = destruction_cookie{};
    return;
  }
  if (!callbacks_.remove_done(id)) throw exceptions::error("Callback not found");
  cookie = destruction_cookie{};
}

ModuleLifetimeLib::~ModuleLifetimeLib() {
  if (destructions_) destructions_->run_all();
}

destruction_cookie ModuleLifetimeLib::RegisterDestruction(std::function<void()> callback, std::uintptr_t word,
                                                          std::uint32_t priority) {
  return destructions_->add(std::move(callback), word, priority);
}

void ModuleLifetimeLib::UnregisterDestruction(destruction_cookie& cookie) {
  // The locked pointer keeps the store alive while unregister may be running callbacks. A cookie
  // with an id but no living store is looked up in this registry's own store instead.
  if (auto owner = cookie.owner.lock()) {
    owner->unregister(cookie);
  } else if (cookie.id != 0) {
    destructions_->unregister(cookie);
  }
}

void ModuleLifetimeLib::RegisterModule(const IModule* module) {
  std::lock_guard guard(modules_lock_);
  if (!modules_.insert(module).second) throw exceptions::fatal("Module is being registered for the second time");
}

bool ModuleLifetimeLib::IsModuleRegistered(const void* address) {
  std::lock_guard guard(modules_lock_);
  return modules_.count(address) != 0;
}

std::shared_ptr<IModule> ModuleLifetimeLib::RunFactory(const module_factory& factory) { return factory(); }

bool ModuleLifetimeLib::IsModuleInUse(const IModule*) { return false; }

void ModuleLifetimeLib::Shutdown() {
  if (!destructions_) return;
  // Callbacks run before the store is dropped, so a cookie unregistered from inside one can still
  // reach its owner.
  destructions_->run_all();
  destructions_.reset();
}

void ModuleLifetimeLib::SetTerminating() {
  if (destructions_) destructions_->set_terminating();
}

void ModuleLifetimeLib::ReleaseFactory(module_factory factory) { factory = nullptr; }

namespace detail {
namespace {

// Never destroyed by the runtime on its own: the program registers its teardown among the exit
// handlers before the at-exit list is hooked (RegisterModuleRegistryTeardown), so that it
// outlives the module owners and every singleton the list destroys. A static destructor would
// be registered wherever the linker placed this file's initializer.
lifetime::guarded_static_holder<ModuleLifetimeLib>& registry_holder() {
  static auto* const holder = new lifetime::guarded_static_holder<ModuleLifetimeLib>;
  return *holder;
}

void tear_down_registry() { registry_holder().destroy(); }

}  // namespace

std::shared_ptr<IModuleLifetime> GetModuleLifetimeObject() {
  return registry_holder().get([] { return std::make_shared<ModuleLifetimeLib>(); });
}

void RegisterModuleRegistryTeardown() {
  static std::atomic<bool> registered{false};
  // The exchange lets only the first caller through, even when several race, so the teardown is
  // not queued twice.
  if (registered.exchange(true)) return;
  registry_holder();
  std::atexit(&tear_down_registry);
}

}  // namespace detail
}  // namespace qel::mi
