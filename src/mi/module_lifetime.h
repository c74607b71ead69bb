// The module registry of a binary: the set of registered modules, the factory runner, and
// destruction callbacks that other binaries of a product register.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "lifetime/callback_list.h"
#include "mi/interfaces.h"

namespace qel::mi {

class ModuleDestructions;

// {id, weak pointer to the destruction callbacks}; id 0 is empty.
struct destruction_cookie {
  std::uint32_t id = 0;
  std::weak_ptr<ModuleDestructions> owner;
};

using module_factory = std::function<std::shared_ptr<IModule>()>;

class IModuleLifetime {
 public:
  virtual ~IModuleLifetime();
  virtual destruction_cookie RegisterDestruction(std::function<void()> callback, std::uintptr_t word,
                                                 std::uint32_t priority) = 0;
  virtual void UnregisterDestruction(destruction_cookie& cookie) = 0;
  // qel::exceptions::fatal "Module is being registered for the second time".
  virtual void RegisterModule(const IModule* module) = 0;
  virtual bool IsModuleRegistered(const void* address) = 0;
  virtual std::shared_ptr<IModule> RunFactory(const module_factory& factory) = 0;
  // Always false: this program never unloads a module library.
  virtual bool IsModuleInUse(const IModule* module) = 0;
  // Runs all pending destruction callbacks and drops the callback store.
  virtual void Shutdown() = 0;
  virtual void SetTerminating() = 0;
};

// Destruction callbacks in descending priority (among equal priorities the newest first),
// always called outside the lock.
class ModuleDestructions : public std::enable_shared_from_this<ModuleDestructions> {
 public:
  // Nothing for an empty cookie. A pending entry is cancelled, or, while terminating, the
  // entries up to and including it are run; a done entry is forgotten; otherwise
  // qel::exceptions::error "Callback not found".
  virtual void unregister(destruction_cookie& cookie);
  virtual ~ModuleDestructions();

  destruction_cookie add(std::function<void()> callback, std::uintptr_t word, std::uint32_t priority);
  void run_all();
  void set_terminating() { terminating_.store(true); }

 private:
  struct callback {
    std::function<void()> function;
    std::uintptr_t word;
  };
  lifetime::prioritized_callbacks<callback> callbacks_;
  std::atomic<bool> terminating_{false};
};

class ModuleLifetime : public IModuleLifetime {
 public:
  // Destroys a factory without calling it.
  virtual void ReleaseFactory(module_factory factory) = 0;

 protected:
  std::shared_ptr<ModuleDestructions> destructions_ = std::make_shared<ModuleDestructions>();
  std::set<const void*> modules_;
  std::mutex modules_lock_;
  destruction_cookie cookie_;  // empty in this program
};

class ModuleLifetimeLib final : public ModuleLifetime {
 public:
  ~ModuleLifetimeLib() override;
  destruction_cookie RegisterDestruction(std::function<void()> callback, std::uintptr_t word,
                                         std::uint32_t priority) override;
  void UnregisterDestruction(destruction_cookie& cookie) override;
  void RegisterModule(const IModule* module) override;
  bool IsModuleRegistered(const void* address) override;
  std::shared_ptr<IModule> RunFactory(const module_factory& factory) override;
  bool IsModuleInUse(const IModule* module) override;
  void Shutdown() override;
  void SetTerminating() override;
  void ReleaseFactory(module_factory factory) override;
};

namespace detail {
// The binary's registry, held by a guarded static holder; fatal 0xC0000005 "Singleton already
// destroyed" once the holder's teardown ran.
std::shared_ptr<IModuleLifetime> GetModuleLifetimeObject();
// Registers the holder's teardown with the runtime's exit handlers, once: it then runs after
// every exit handler registered later, the at-exit list's among them. A program that never
// calls it keeps the registry until the process ends.
void RegisterModuleRegistryTeardown();
}  // namespace detail

}  // namespace qel::mi
