/*
 * Turns one endpoint description and a session number into the texts that name the endpoint. The
 * endpoint name comes first, the binding is composed from it and the object UUID, and the
 * connection name is the bare name or the prefixed binding.
 */
#include "event_routing/rpc/endpoint/endpoint_descr.h"

#include "event_routing/rpc/wire/bindings.h"
#include "platform/rpcdce.h"

namespace qel::event_routing::rpc {

bool IsNilUuid(const platform::GUID& uuid) { return platform::UuidIsNil(uuid); }

std::wstring EndpointNameForSession(const endpoint_descr& descr, std::uint32_t session) {
  switch (descr.naming) {
    case plain:
      return descr.name;
    case per_session:
      return descr.name + L":" + std::to_wstring(session);
    // An unknown naming gives an empty name instead of an error.
    default:
      return {};
  }
}

std::wstring BindingForSession(const endpoint_descr& descr, std::uint32_t session) {
  return impl::ComposeStringBinding(descr.object_uuid, EndpointNameForSession(descr, session));
}

std::wstring ConnectionNameForSession(const endpoint_descr& descr, std::uint32_t session) {
  if (IsNilUuid(descr.object_uuid)) return EndpointNameForSession(descr, session);
  return kBindingPrefix + BindingForSession(descr, session);
}

full_endpoint_descr FullDescrForSession(const endpoint_descr& descr, std::uint32_t session) {
  full_endpoint_descr full;
  full.naming = static_cast<std::int32_t>(descr.naming);
  full.endpoint_name = EndpointNameForSession(descr, session);
  full.binding = impl::ComposeStringBinding(descr.object_uuid, full.endpoint_name);
  // Same choice as in ConnectionNameForSession, made from the parts already composed so that the
  // fields cannot disagree.
  full.connection_name = IsNilUuid(descr.object_uuid) ? full.endpoint_name : kBindingPrefix + full.binding;
  full.id = full.binding;
  full.binding_without_object = impl::ComposeStringBinding(platform::GUID{}, full.endpoint_name);
  full.object_uuid = descr.object_uuid;
  return full;
}

}  // namespace qel::event_routing::rpc
