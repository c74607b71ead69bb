/*
 * Holds the RPC module's state for the process and decides when serving routines may still work on
 * it. Opening an endpoint derives its session texts, registers its object UUID if that is new, and
 * enters it in two tables, by id and by binding without object, which lookups read under a shared
 * lock. Serving routines take counted holds, granted while a process-wide flag is set; Close
 * clears the flag, waits for other threads' holds, then drops the registrations and shuts the
 * endpoints down. Flag, holds and kept references live outside the module object, so they outlast
 * it.
 */
#include "event_routing/rpc/module_state.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "event_routing/client.h"
#include "event_routing/rpc/endpoint/endpoint.h"
#include "event_routing/rpc/endpoint/endpoint_descr.h"
#include "event_routing/rpc/resending/discovery.h"
#include "event_routing/rpc/serving/translation.h"
#include "event_routing/rpc/tools/monitoring.h"
#include "event_routing/rpc/tools/redirection.h"
#include "event_routing/rpc/wire/bindings.h"
#include "event_routing/rpc/wire/client_calls.h"
#include "event_routing/rpc/wire/remote_data.h"
#include "event_routing/rpc/wire/rpc_errors.h"
#include "lifetime/longevities.h"
#include "lifetime/singleton.h"
#include "log/log_client.h"
#include "platform/processthreadsapi.h"
#include "root/text.h"
#include "serialization/bin_serialization_module.h"
#include "tasklib/atomic_shared_ptr.h"

#define QEL_SITE QEL_LOG_SITE("event_r_rpc", "2A7F0D94")

namespace qel::event_routing::rpc::impl {
namespace {

// Cleared under the lock of holds(), but AcceptingCalls may read it without that lock. In this
// code only ReplaceModuleState sets it back to true, so a new module state alone does not bring
// serving back.
std::atomic<bool> g_accepting_calls{true};

// The serving holds taken and not yet gone; Close waits under the lock for those of other
// threads. Never destroyed: Close runs among the program's exit actions, with the statics.
struct serving_holds {
  std::mutex lock;
  std::condition_variable gone;
  std::size_t count = 0;  // guarded by lock
};
serving_holds& holds() {
  static auto* made = new serving_holds;
  return *made;
}
// Lets a closing thread subtract its own holds from the shared count. A hold must therefore end in
// the thread that took it; otherwise both threads' figures would be wrong and Close could wait
// forever.
thread_local std::size_t t_holds = 0;  // those of this thread
std::atomic<void (*)()> g_hold_taken_hook{nullptr};
std::atomic<void (*)(std::size_t)> g_close_waits_hook{nullptr};
std::atomic<void (*)(const void*, bool)> g_release_hook{nullptr};

// What serving routines let go of after the module closed. Never destroyed, as the holds.
struct kept_after_close {
  std::mutex lock;
  std::vector<std::shared_ptr<const void>> references;  // guarded by lock
};
kept_after_close& kept_references() {
  static auto* made = new kept_after_close;
  return *made;
}

// Stops the serving for the rest of the process, then waits for the holds taken before: a
// thread's own (a handler of its routine that closes the module) are not waited for.
void stop_accepting_calls() {
  serving_holds& held = holds();
  std::unique_lock guard(held.lock);
  g_accepting_calls.store(false, std::memory_order_release);
  // With a count of 3, of which this thread has 1, the hook gets 2 and the wait ends once the
  // count is down to 1. Waiting for zero would block forever on a hold that cannot go until Close
  // returns.
  if (held.count == t_holds) return;
  if (auto* hook = g_close_waits_hook.load()) hook(held.count - t_holds);
  held.gone.wait(guard, [&] { return held.count == t_holds; });
}

// The module state's singleton: a shared pointer that the module's exported object empties when
// it goes, so that the state is destroyed when its last user lets go.
struct module_state_holder {
  // Null after ReleaseModuleState while the holder itself remains, so GetModuleState then returns
  // null and does not make a second module.
  tasklib::atomic_shared_ptr<Module> state;
};

struct module_state_traits {
  static module_state_holder* create() {
    auto* holder = new module_state_holder;
    holder->state.assign(std::make_shared<Module>());
    return holder;
  }
  static void destroy(module_state_holder* holder) noexcept { delete holder; }
};

using module_state_singleton =
    lifetime::basic_singleton<module_state_holder,
                              lifetime::const_longevity_traits<lifetime::longevity::rpc_module_implementation>,
                              module_state_traits>;

// The nil UUID's registrations serve bindings without an object.
full_endpoint_descr descr_of_object(const platform::GUID& object_uuid) {
  full_endpoint_descr descr;
  descr.object_uuid = object_uuid;
  return descr;
}

}  // namespace

bool AcceptingCalls() { return g_accepting_calls.load(std::memory_order_acquire); }

serving_hold::serving_hold() {
  {
    serving_holds& held = holds();
    std::lock_guard guard(held.lock);
    // Tested under the lock that stop_accepting_calls holds while clearing the flag: a hold is
    // either counted before Close compares the counts, or refused. Tested outside it, a hold could
    // slip in after Close had finished waiting.
    if (!AcceptingCalls()) return;
    ++held.count;
    ++t_holds;
    held_ = true;
  }
  if (auto* hook = g_hold_taken_hook.load()) hook();
}

serving_hold::~serving_hold() {
  if (!held_) return;
  serving_holds& held = holds();
  std::lock_guard guard(held.lock);
  --held.count;
  --t_holds;
  // Notified at every drop, not only at zero, because a closing thread with one hold of its own is
  // waiting for a count of 1.
  held.gone.notify_all();
}

void ReleaseAfterServing(std::shared_ptr<const void> reference) noexcept {
  if (!reference) return;
  try {
    const serving_hold hold;
    if (hold) {
      if (auto* hook = g_release_hook.load()) hook(reference.get(), true);
      // Explicit, because the parameter would otherwise outlive `hold`, and Close would no longer
      // wait for whatever ends with this last reference.
      reference.reset();
      return;
    }
    const void* const object = reference.get();
    {
      kept_after_close& kept = kept_references();
      std::lock_guard guard(kept.lock);
      kept.references.push_back(std::move(reference));
    }
    if (auto* hook = g_release_hook.load()) hook(object, false);
  } catch (const std::exception&) {  // no room to keep it: it goes here after all
  }
}

std::shared_ptr<Module> GetModuleState() { return module_state_singleton::instance().state.lock(); }

std::shared_ptr<Module> FindModuleState() {
  if (!module_state_singleton::is_alive()) return nullptr;
  return module_state_singleton::instance().state.lock();
}

std::shared_ptr<serving_room> RoomOf(const std::weak_ptr<Module>& module) {
  if (const std::shared_ptr<Module> owner = module.lock()) return owner->Room();
  return std::make_shared<serving_room>();
}

void ReleaseModuleState() {
  if (!module_state_singleton::is_alive()) return;
  // Only the pointer is emptied. Users that already have the state go on with it, and the last one
  // to let go runs ~Module in its own thread.
  module_state_singleton::instance().state.assign(nullptr);
}

Module::Module()
    : call_container_(std::make_shared<tasklib::task_container>("event_routing_rpc::Module")),
      event_monitor_data_(std::make_shared<EventMonitorData>(this)),
      request_monitor_data_(std::make_shared<RequestMonitorData>(this)),
      snowball_monitor_data_(std::make_shared<SnowballMonitorData>(this)),
      redirection_(std::make_shared<RequestRedirectionData>(this)),
      event_monitors_(std::make_shared<EventMonitorHandlers>()),
      request_monitors_(std::make_shared<RequestMonitorHandlers>()),
      snowball_monitors_(std::make_shared<SnowballMonitorHandlers>()) {
  platform::DWORD session = 0;
  // If the query fails the session id stays 0, and per_session names then end in ":0".
  if (platform::ProcessIdToSessionId(platform::GetCurrentProcessId(), &session)) session_id_ = session;
  RegisterOwnHandlers();
}

void Module::RegisterOwnHandlers() {
  module_registrations_.add(RegisterRemoteExceptionDataCreator(*serialization::GetBinSerializationModule()));
  RegisterTranslationTypes();
  module_registrations_.add(
      RegisterRequestHandler(kTranslateBinToJsonPath, 0, &TranslateBinToJson, "event_routing_rpc::Module"));
}

Module::~Module() {
  // Close does not clear these registrations, so they are withdrawn here, before the endpoints are
  // shut down.
  module_registrations_.clear();
  try {
    Close();
  } catch (const std::exception& failure) {
    log::LogException(log::level::error, QEL_SITE, failure, "qel::event_routing::rpc::impl::Module::~Module");
  }
}

void Module::Initialize(const endpoint_descr& descr, RpcEndpointFlags flags, int trust_level, trust_predicate trusted,
                        routing_filter filter) {
  log::Stream(log::level::debug, QEL_SITE)
      << "qel::event_routing::rpc::impl::Module::Initialize(" << EndpointNameForSession(descr, session_id_) << ")";
  // The main endpoint is what marks the module as initialized. Close leaves it in place, so
  // Initialize after Close throws here too, before anything is opened.
  if (main_endpoint_.lock()) throw module_already_initialized();
  routing_filter_ = filter ? std::move(filter) : routing_filter(&DefaultRoutingFilter);
  const std::shared_ptr<RpcEndpoint> made =
      MakeEndpoint(descr, flags, trust_level, 0, std::move(trusted), routing_filter_);
  main_endpoint_.assign(made);
  made->AddAcceptedEventMask("*");
  made->AddAcceptedRequestOrSnoowballMask("*");
}

std::shared_ptr<IRpcEndpoint> Module::GetEndpoint() { return main_endpoint_.lock(); }

std::shared_ptr<IRpcEndpoint> Module::CreateEndpoint(const endpoint_descr& descr, RpcEndpointFlags flags,
                                                     int trust_level, int request_handler_level,
                                                     trust_predicate trusted, routing_filter filter) {
  // The module's filter is still empty before Initialize, so an endpoint made that early without a
  // filter gets an empty one.
  return MakeEndpoint(descr, flags, trust_level, request_handler_level, std::move(trusted),
                      filter ? std::move(filter) : routing_filter_);
}

std::shared_ptr<RpcEndpoint> Module::MakeEndpoint(const endpoint_descr& descr, RpcEndpointFlags flags, int trust_level,
                                                  int request_handler_level, trust_predicate trusted,
                                                  routing_filter filter) {
  const full_endpoint_descr full = FullDescrForSession(descr, session_id_);
  // Done before the endpoint lock is taken, so object_lock_ is not acquired inside it and the
  // object is registered before its endpoint opens.
  running_flag running = RunningFlagOf(descr.object_uuid);
  std::shared_ptr<RpcEndpoint> replaced_by_id;
  std::shared_ptr<RpcEndpoint> replaced_by_binding;
  std::unique_lock guard(endpoint_lock_);
  // Opened and announced under the lock: incoming calls looking for an endpoint wait for it.
  auto made = std::make_shared<RpcEndpoint>(descr, full, flags, trust_level, request_handler_level, std::move(trusted),
                                            std::move(filter), std::move(running), weak_from_this());
  // Displaced endpoints move to locals declared before the guard, so a last reference drops only
  // after the unlock. For a new key operator[] makes a null entry and nothing is displaced.
  replaced_by_id = std::exchange(endpoints_by_id_[full.id], made);
  replaced_by_binding = std::exchange(endpoints_by_binding_without_object_[full.binding_without_object], made);
  guard.unlock();
  return made;
}

std::shared_ptr<RpcEndpoint> Module::FindEndpoint(const endpoint_descr& descr) {
  // Asked for "named" with a UUID no endpoint has, this misses under "uuid@ncalrpc:[named]" and
  // the second search finds "ncalrpc:[named]". When several objects share one name, that second
  // table holds the endpoint opened last.
  if (std::shared_ptr<RpcEndpoint> found = FindEndpointById(BindingForSession(descr, session_id_))) return found;
  return FindEndpointByBindingWithoutObject(
      ComposeStringBinding(platform::GUID{}, EndpointNameForSession(descr, session_id_)));
}

std::shared_ptr<RpcEndpoint> Module::FindEndpointById(const std::wstring& id) {
  std::shared_lock guard(endpoint_lock_);
  const auto found = endpoints_by_id_.find(id);
  return found != endpoints_by_id_.end() ? found->second : nullptr;
}

std::shared_ptr<RpcEndpoint> Module::FindEndpointByBindingWithoutObject(const std::wstring& binding) {
  std::shared_lock guard(endpoint_lock_);
  const auto found = endpoints_by_binding_without_object_.find(binding);
  return found != endpoints_by_binding_without_object_.end() ? found->second : nullptr;
}

std::shared_ptr<RpcEndpoint> Module::FindAddressedEndpoint(const std::wstring& id) {
  if (id.empty()) return nullptr;
  if (std::shared_ptr<RpcEndpoint> found = FindEndpointById(id)) return found;
  return FindEndpointByBindingWithoutObject(id);
}

bool Module::PingEndpoint(const full_endpoint_descr& descr) {
  const binding_handle binding(CreateBindingHandle(descr));
  if (!binding) return false;
  return ServedHere(binding.get());
}

void Module::BroadcastAdHocEvent(const std::string& path, const serialization::const_holder_ptr& data,
                                 const routing_parameters& parameters) {
  impl::BroadcastAdHocEvent(path, data, GetModule()->RoutingParametersToBytes(parameters), call_container_);
}

std::vector<full_endpoint_descr> Module::DiscoverEndpoints() { return impl::DiscoverEndpoints(); }

bool Module::IsEndpointAlive(const endpoint_descr& descr, std::uint32_t session) {
  return PingEndpoint(FullDescrForSession(descr, session));
}

void Module::AddServedName(const std::wstring& name) {
  // Names are only ever added, and Close leaves them, so a name once served stays known as long as
  // this module state lives.
  std::lock_guard guard(served_names_lock_);
  served_names_.insert(name);
}

bool Module::IsServedName(const std::wstring& name) {
  std::lock_guard guard(served_names_lock_);
  return served_names_.count(name) != 0;
}

void Module::RegisterConnectionContext(const std::shared_ptr<ConnectionContextData>& context) {
  std::lock_guard guard(context_lock_);
  // The record's address is its key. The table's shared pointer keeps the record alive, so no
  // other record can get that address while the entry stands.
  contexts_[reinterpret_cast<std::uintptr_t>(context.get())] = context;
}

void Module::WithdrawConnectionContext(const ConnectionContextData* context) {
  std::shared_ptr<ConnectionContextData> withdrawn;  // released outside the lock
  std::lock_guard guard(context_lock_);
  // The address is used as a number and not dereferenced, so withdrawing a record that was never
  // registered simply returns.
  const auto found = contexts_.find(reinterpret_cast<std::uintptr_t>(context));
  if (found == contexts_.end()) return;
  withdrawn = std::move(found->second);
  contexts_.erase(found);
}

std::shared_ptr<ConnectionContextData> Module::FindConnectionContext(std::uint64_t id) {
  std::lock_guard guard(context_lock_);
  const auto found = contexts_.find(id);
  return found != contexts_.end() ? found->second : nullptr;
}

running_flag Module::RunningFlagOf(const platform::GUID& object_uuid) {
  // Held through the registration as well: two threads asking for the same new UUID would
  // otherwise both register it.
  std::lock_guard guard(object_lock_);
  for (const object_record& record : objects_)
    if (std::memcmp(&record.object_uuid, &object_uuid, sizeof object_uuid) == 0) return record.running;
  auto running = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<tasklib::registrations> made = RegisterObjectAndInterfaces(descr_of_object(object_uuid), running);
  object_registrations_.add(tasklib::make_reg_cookie([made] { made->clear(); }));
  // Recorded last, so a registration that throws leaves no record behind and the next call for
  // this UUID tries again.
  objects_.push_back({object_uuid, running});
  return running;
}

void Module::Close() {
  log::Stream(log::level::debug, QEL_SITE) << "qel::event_routing::rpc::impl::Module::Close";
  // Has to come first: once it returns, no other thread is making or ending a connection record
  // while the steps below take things apart.
  stop_accepting_calls();
  object_registrations_.clear();
  std::vector<object_record> objects;
  {
    std::lock_guard guard(object_lock_);
    objects.swap(objects_);
  }
  objects.clear();
  std::map<std::wstring, std::shared_ptr<RpcEndpoint>> endpoints;
  std::map<std::wstring, std::shared_ptr<RpcEndpoint>> by_binding;
  {
    std::unique_lock guard(endpoint_lock_);
    // Swapped out so that Shutdown runs without the endpoint lock and table lookups find nothing
    // from here on. main_endpoint_ is not touched, so GetEndpoint still returns the endpoint that
    // was shut down.
    endpoints.swap(endpoints_by_id_);
    by_binding.swap(endpoints_by_binding_without_object_);
  }
  // No endpoint is missed by this: an id ends with its binding without object, so whatever this
  // table holds is also in `endpoints` and is shut down below.
  by_binding.clear();
  for (auto& [id, endpoint] : endpoints) endpoint->Shutdown();
}

#if QEL_TEST_HOOKS
namespace testing {
void ReplaceModuleState() {
  // The old state goes first: its destruction closes it, which stops the calls.
  module_state_singleton::instance().state.assign(nullptr);
  // Set after the old state has gone, not before, because its Close would clear the flag again and
  // the new module would refuse calls.
  g_accepting_calls.store(true, std::memory_order_release);
  module_state_singleton::instance().state.assign(std::make_shared<Module>());
}

void set_serving_hold_taken(void (*hook)()) { g_hold_taken_hook.store(hook); }
void set_close_waits_for_holds(void (*hook)(std::size_t holds)) { g_close_waits_hook.store(hook); }
void set_release_after_serving(void (*hook)(const void* object, bool held)) { g_release_hook.store(hook); }
std::size_t KeptAfterClose() {
  kept_after_close& kept = kept_references();
  std::lock_guard guard(kept.lock);
  return kept.references.size();
}
}  // namespace testing
#endif

}  // namespace qel::event_routing::rpc::impl
