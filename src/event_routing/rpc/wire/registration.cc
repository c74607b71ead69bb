/*
 * Registers an object UUID and the five interfaces with the RPC runtime and returns cookies that
 * undo each step. The object comes first, because it yields the manager type under which the
 * interfaces are then registered. Without an object UUID the type stays nil and the interfaces are
 * registered untyped.
 */
#include "event_routing/rpc/wire/registration.h"

#include "event_routing/rpc/wire/interfaces.h"
#include "root/exceptions.h"

namespace qel::event_routing::rpc::impl {

std::shared_ptr<tasklib::keep_registered> RegisterObject(const platform::GUID& object_uuid,
                                                         platform::GUID& manager_type) {
  // Cleared before anything can return or throw, so the caller sees a nil type unless the mapping
  // was really made.
  manager_type = platform::GUID{};
  if (IsNilUuid(object_uuid)) return nullptr;
  platform::GUID type{};
  platform::RPC_STATUS status = platform::UuidCreate(&type);
  platform::GUID object = object_uuid;
  if (status == platform::RPC_S_OK) status = platform::RpcObjectSetType(&object, &type);
  if (status != platform::RPC_S_OK)
    throw exceptions::fatal(status, "qel::event_routing::rpc::impl::RegisterObject: RpcObjectSetType failed.");
  manager_type = type;
  // Setting a null type removes the object's mapping. The lambda keeps its own copy of the UUID,
  // as it runs long after this call.
  return tasklib::make_reg_cookie([object]() mutable { platform::RpcObjectSetType(&object, nullptr); });
}

// Typed registrations bring their own routine table; untyped ones pass null for both type and
// table, which selects the interface's default routines. Auto-listen makes the interface callable
// without a separate listen call.
std::shared_ptr<tasklib::keep_registered> RegisterIfc(const platform::rpc_interface& interface_spec,
                                                      const platform::GUID& manager_type, running_flag running) {
  const bool typed = !IsNilUuid(manager_type);
  platform::GUID type = manager_type;
  const platform::RPC_STATUS status = platform::RpcServerRegisterIf2(
      &interface_spec, typed ? &type : nullptr, typed ? ManagerRoutines(interface_spec) : nullptr,
      platform::RPC_IF_AUTOLISTEN, platform::RPC_C_LISTEN_MAX_CALLS_DEFAULT, kMaxCallBytes, nullptr);
  if (status != platform::RPC_S_OK)
    throw exceptions::fatal(status, "qel::event_routing::rpc::impl::RegisterIfc: Cannot register RPC ifc");
  const platform::rpc_interface* registered = &interface_spec;
  // Unregistered for its own type, the nil one included: no type at all would take away the
  // registrations of every other object too.
  return tasklib::make_reg_cookie([registered, type, running = std::move(running)]() mutable {
    // Cleared before unregistering, so calls that still arrive meanwhile can be turned down. The
    // flag is common to all five interfaces, so the first cookie to go stops the whole set.
    if (running) running->store(false);
    // The 1 asks the runtime to run down context handles that are still open.
    platform::RpcServerUnregisterIfEx(registered, &type, 1);
  });
}

std::shared_ptr<tasklib::registrations> RegisterObjectAndInterfaces(const full_endpoint_descr& descr,
                                                                    running_flag running) {
  auto cookies = std::make_shared<tasklib::registrations>();
  platform::GUID manager_type{};
  cookies->add(RegisterObject(descr.object_uuid, manager_type));
  // A throw destroys the list under construction, which undoes what it holds.
  for (const platform::rpc_interface* interface_spec : kInterfaces)
    cookies->add(RegisterIfc(*interface_spec, manager_type, running));
  return cookies;
}

}  // namespace qel::event_routing::rpc::impl
