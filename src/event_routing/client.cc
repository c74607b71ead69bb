/*
 * Hands out the process's routing module and passes requests, events, snowballs and handler
 * registrations on to it. GetModule obtains the module, turns the destruction of the accessors at
 * exit into a null pointer, and has checked_module verify the interface versions until one check
 * has succeeded. Most calls go through live_module, which turns that null into an exception, while
 * FindNamedEventRouting answers null instead. RegisterEventHandler stands apart: it works on the
 * channel the caller passes and does not ask for the module.
 */
#include "event_routing/client.h"

#include "lifetime/longevities.h"
#include "lifetime/singleton.h"
#include "mi/module_interface.h"
#include "mi/module_wrapper.h"
#include "mi/version_check.h"
#include "root/exceptions.h"
#include "tasklib/atomic_shared_ptr.h"

namespace qel::event_routing {

namespace {

// A module stored here is used in place of the accessor's; nothing in this program stores one.
struct cached_module {
  tasklib::atomic_shared_ptr<IModule> module;
};
using cached_module_singleton =
    lifetime::basic_singleton<cached_module, lifetime::const_longevity_traits<lifetime::longevity::module_accessor>>;

// The exportable bases of a routing object, then its own version from GetInterfaceVersion.
template <typename I>
void check_routing_version(const I& object) {
  const void* where = object.ImplementationAddress();
  // The bases are checked before the object's own version. A channel that reports 14 where 15 is
  // wanted passes the first two calls and is refused by the third.
  mi::detail::require_version(object, mi::detail::exportable_version_check_name, 1, object.VersionCheckVersion(),
                              where);
  mi::detail::require_version(object, mi::detail::interface_base_name, 2, object.InterfaceBaseVersion(), where);
  mi::detail::require_version(object, mi::interface_identity<I>::name, mi::interface_identity<I>::version,
                              object.GetInterfaceVersion(), where);
}

// The forwarders' module: after the module has gone at exit, an error rather than a null call.
std::shared_ptr<IModule> live_module() {
  std::shared_ptr<IModule> module = GetModule();
  if (!module) throw exceptions::error("Event routing module already unloaded.");
  return module;
}

// The module is checked first because the getters below are calls through its interface, which can
// be relied on only when that version matches. Each returned shared_ptr is a temporary that lives
// until its check ends, so an object made just for the call survives it. Of the channels, only the
// default one is checked here.
void check_versions(IModule& module) {
  mi::CheckInterfaceVersion<IModule>(module);
  CheckEventRoutingVersion(*module.GetEventRouting());
  check_routing_version<IRequestRouting>(*module.GetRequestRouting());
  check_routing_version<ISnowballRouting>(*module.GetSnowballRouting());
}

}  // namespace

void CheckEventRoutingVersion(const IEventRouting& channel) { check_routing_version<IEventRouting>(channel); }

namespace detail {

// FindNamedEventRouting casts to the same impl::ThisModule, so the two must keep naming one type
// for a module made here to be recognised there.
std::shared_ptr<IModule> CreateModule() {
  using owner = mi::ModuleWrapper<impl::ThisModule, IModule, &mi::detail::GetModuleLifetimeObject,
                                  lifetime::longevity::event_routing_module_owner, 0>;
  return owner::Acquire();
}

std::shared_ptr<IModule> checked_module(std::shared_ptr<IModule> module, std::atomic<bool>& checked) {
  // The acquire load pairs with the release store below. There is no lock, so threads that arrive
  // before the store each run the checks themselves.
  if (!module || checked.load(std::memory_order_acquire)) return module;
  check_versions(*module);
  // Set only after every check passed: a mismatch leaves it unset so that the next call checks again.
  checked.store(true, std::memory_order_release);
  return module;
}

bool SendRequest(const std::string& path, const serialization::const_holder_ptr& input,
                 serialization::holder_ptr& output, serialization::holder_ptr& error,
                 const routing_parameters& parameters) {
  // The temporary pointers to the module and the router last until the end of the full expression,
  // so both stay alive while the handler runs. The other forwarders rely on the same rule.
  return live_module()->GetRequestRouting()->HandleRequest(path, input, output, error, parameters);
}

}  // namespace detail

std::shared_ptr<IModule> GetModule() {
  // One flag serves the whole process: once it is set, later calls skip the checks whichever
  // module they get.
  static std::atomic<bool> checked{false};
  std::shared_ptr<IModule> module;
  try {
    // A stored module is returned at once and does not pass through the version check below.
    if (std::shared_ptr<IModule> cached = cached_module_singleton::instance().module.lock()) return cached;
    module = ModuleAccessor().GetInstance().lock();
  } catch (const lifetime::object_already_destroyed&) {
    // The accessors themselves are gone at the end of the process: the module went before them.
  }
  // A null module passes through as null and leaves the flag unset, while a version mismatch
  // leaves GetModule as an exception.
  return detail::checked_module(std::move(module), checked);
}

std::shared_ptr<IEventRouting> FindNamedEventRouting(const std::string& name) {
  const std::shared_ptr<IModule> module = GetModule();
  // A dynamic_cast of null gives null, so a module that is gone and a module of another type share
  // the same null answer. The local shared_ptr keeps the object alive while `own` is in use.
  auto* own = dynamic_cast<impl::ThisModule*>(module.get());
  return own != nullptr ? own->FindNamedEventRouting(name) : nullptr;
}

void BroadcastEvent(const std::string& path, const serialization::const_holder_ptr& data,
                    const routing_parameters& parameters, const std::shared_ptr<tasklib::keep_registered>& cookie) {
  live_module()->GetEventRouting()->BroadcastEvent(path, data, parameters, cookie);
}

void SendSnowball(const std::string& path, const serialization::const_holder_ptr& input,
                  serialization::holder_ptr& output, serialization::holder_ptr& error,
                  const routing_parameters& parameters) {
  live_module()->GetSnowballRouting()->HandleSnowball(path, input, output, error, parameters);
}

std::shared_ptr<tasklib::keep_registered> RegisterEventHandler(
    const std::shared_ptr<IEventRouting>& channel, const std::shared_ptr<tasklib::task_queue_ifc>& task_queue,
    const std::string& path, const event_sync_handler& sync_handler, const event_async_handler& handler,
    const std::string& description) {
  // The channel is dereferenced without a test, so the caller must pass a live one.
  return channel->RegisterEventHandler(task_queue, path, sync_handler, handler, DefaultHandlerDescription(description));
}

std::shared_ptr<tasklib::keep_registered> RegisterRequestHandler(const std::string& path, std::int32_t priority,
                                                                 const request_handler& handler,
                                                                 const std::string& description) {
  // An empty description is replaced here, before the router sees it, so listings of handlers show
  // the module text instead of a blank.
  return live_module()->GetRequestRouting()->RegisterRequestHandler(path, priority, handler,
                                                                    DefaultHandlerDescription(description));
}

std::shared_ptr<tasklib::keep_registered> RegisterSnowballHandler(const std::string& path,
                                                                  const snowball_handler& handler,
                                                                  const std::string& description) {
  return live_module()->GetSnowballRouting()->RegisterSnowballHandler(path, handler,
                                                                      DefaultHandlerDescription(description));
}

}  // namespace qel::event_routing
