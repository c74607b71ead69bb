// The accessor of one module interface. It holds nothing itself (callers make one on the stack
// whenever they need the module): the module is reached through an instance wrapper, one per
// accessor type, a lifetime singleton of longevity 200999 that creates the module on first
// use through the binary's module registry and keeps a weak reference to it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <utility>

#include "lifetime/longevities.h"
#include "lifetime/singleton.h"
#include "mi/module_lifetime.h"
#include "mi/version_check.h"
#include "root/exceptions.h"

namespace qel::mi {

class load_dll_imports_failed : public exceptions::error {
 public:
  load_dll_imports_failed();
  ~load_dll_imports_failed() override;
};

class IModuleInterface {
 public:
  virtual ~IModuleInterface();
  virtual bool IsAvailable() = 0;
  virtual bool IsLoaded() = 0;
  virtual bool Unload() = 0;
};

// The library descriptor of modules that no library would hold.
struct EmptyLibraryDescriptor {
  static constexpr const char* name = nullptr;
};

// A library name as a template argument: named_library<"serialization.dll">.
template <std::size_t N>
struct library_name {
  constexpr library_name(const char (&text)[N]) { std::copy_n(text, N, chars); }
  char chars[N];
};

template <library_name Name>
struct named_library {
  static constexpr const char* name = Name.chars;
};

template <typename I, std::shared_ptr<I> (*Acquire)(), std::shared_ptr<IModuleLifetime> (*Registry)(),
          typename LibraryDescriptor>
class ModuleInterface : public IModuleInterface {
 public:
  using interface_type = I;

  // Creates the module on first use; false when it is gone. Rethrows a stored load error,
  // except qel::exceptions::delay_load_failed, which gives false.
  bool IsAvailable() override {
    try {
      const instance_wrapper& wrapper = Instance();
      if (wrapper.load_error) std::rethrow_exception(wrapper.load_error);
      return !wrapper.module.expired();
    } catch (const exceptions::delay_load_failed&) {
      return false;
    }
  }

  // Whether the module has been created and is still there. Unlike IsAvailable it never
  // creates the module: asking whether something is loaded must not load it.
  bool IsLoaded() override {
    try {
      if (!wrapper_singleton::is_alive()) return false;
      const instance_wrapper& wrapper = Instance();
      return !wrapper.load_error && !wrapper.module.expired();
    } catch (const std::exception&) {
      return false;
    }
  }

  // Asks the registry first: unloading a module that another still uses is a broken invariant
  // (qel::exceptions::fatal). Otherwise false: the module was not loaded from a library (every
  // module is linked into the program), so there is nothing to unload.
  bool Unload() override {
    const instance_wrapper& wrapper = Instance();
    const std::shared_ptr<I> module = wrapper.module.lock();
    if (Registry()->IsModuleInUse(static_cast<const IModule*>(module.get())))
      throw exceptions::fatal("Attempt to unload a module which is still used by another");
    return false;
  }

  // The module, or null when it is gone; the module's owner keeps it alive.
  I* Get() { return Lock().get(); }

  // A weak reference to the module; a stored load error is thrown again when it cannot be locked.
  std::weak_ptr<I> GetInstance() {
    const instance_wrapper& wrapper = Instance();
    if (wrapper.module.expired() && wrapper.load_error) std::rethrow_exception(wrapper.load_error);
    return wrapper.module;
  }

  // GetInstance().lock() without the copy of the weak reference: modules asked for on every task
  // or log statement would have every caller meet on its count twice more.
  std::shared_ptr<I> Lock() {
    const instance_wrapper& wrapper = Instance();
    std::shared_ptr<I> module = wrapper.module.lock();
    if (!module && wrapper.load_error) std::rethrow_exception(wrapper.load_error);
    return module;
  }

  // Creates the instance wrapper on first use; false when its creation failed.
  bool IsInstanceCreated() {
    try {
      Instance();
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

 private:
  struct instance_wrapper {
    std::weak_ptr<I> module;
    const char* library_name = LibraryDescriptor::name;
    bool library_loaded = false;  // never loaded by this program: the module is linked in
    std::exception_ptr load_error;

    instance_wrapper() {
      try {
        load_library();
      } catch (const std::exception&) {
        load_error = std::current_exception();
        return;
      }
      // An exception here fails the wrapper's singleton: every later request rethrows it.
      std::shared_ptr<IModule> created = Registry()->RunFactory([]() -> std::shared_ptr<IModule> { return Acquire(); });
      module = std::dynamic_pointer_cast<I>(created);
    }

    // Every module is part of the executable: a named library is recorded as not loaded.
    void load_library() { library_loaded = false; }
  };

  using wrapper_singleton =
      lifetime::basic_singleton<instance_wrapper,
                                lifetime::const_longevity_traits<lifetime::longevity::module_accessor>>;

  static const instance_wrapper& Instance() { return wrapper_singleton::instance(); }
};

// The accessor of a module of this binary's registry.
template <typename I, std::shared_ptr<I> (*Acquire)(), typename LibraryDescriptor>
using registry_module_interface = ModuleInterface<I, Acquire, &detail::GetModuleLifetimeObject, LibraryDescriptor>;

// The module after the version check, made once per process (the caller's flag). Gone is the
// getter's error kind, thrown with its "gone" text when there is no module.
template <typename Gone, typename I>
std::shared_ptr<I> CheckedModule(std::shared_ptr<I> module, std::atomic<bool>& checked, const char* gone) {
  if (!module) throw Gone(gone);
  CheckInterfaceVersionOnce(*module, checked);
  return module;
}

// A getter: the module behind the accessor, checked as above. An accessor that is itself gone at
// the end of the process (after the module) answers the same "gone" error.
template <typename Accessor, typename Gone>
std::shared_ptr<typename Accessor::interface_type> GetCheckedModule(std::atomic<bool>& checked, const char* gone) {
  std::shared_ptr<typename Accessor::interface_type> module;
  try {
    module = Accessor().Lock();
  } catch (const lifetime::object_already_destroyed&) {
  }
  return CheckedModule<Gone>(std::move(module), checked, gone);
}

}  // namespace qel::mi

namespace qel {

// Names of what the caller expects; they add no behaviour.
template <typename I, std::shared_ptr<I> (*Acquire)(), std::shared_ptr<mi::IModuleLifetime> (*Registry)(),
          typename LibraryDescriptor>
class RequireAlreadyLoaded : public mi::ModuleInterface<I, Acquire, Registry, LibraryDescriptor> {};

template <typename I, std::shared_ptr<I> (*Acquire)(), std::shared_ptr<mi::IModuleLifetime> (*Registry)(),
          typename LibraryDescriptor>
class LoadImmediately : public mi::ModuleInterface<I, Acquire, Registry, LibraryDescriptor> {};

}  // namespace qel
