// Registering the five interfaces for an RPC object, and the endpoints' registrations with the
// endpoint mapper (interface D only, so that peers find endpoints).
#pragma once

#include <atomic>
#include <memory>

#include "event_routing/rpc/endpoint/endpoint_descr.h"
#include "platform/rpcndr.h"
#include "tasklib/cancellation/keep_registered.h"
#include "tasklib/cancellation/registrations.h"

namespace qel::event_routing::rpc::impl {

// The running flag of an RPC object: cleared before its interfaces go, so that calls still in
// flight answer 641.
using running_flag = std::shared_ptr<std::atomic<bool>>;

// The largest call the interfaces take (its parameters as they travel): the largest a product
// process sends is an event, request or snowball with its data (a settings value or a store's
// listing, a monitoring record with the data it reports, a snowball's data three times), far
// below this. A larger call is refused (RPC_X_BAD_STUB_DATA) when its header comes, before its
// bytes are read, so that no peer makes the serving process buffer up to the transport's 64 MiB.
inline constexpr unsigned kMaxCallBytes = 16u << 20;

// Maps the object to a new manager type (into `manager_type`); the cookie removes the mapping.
// A nil object: a nil type and no mapping. qel::exceptions::fatal with the RPC status when the
// mapping fails.
std::shared_ptr<tasklib::keep_registered> RegisterObject(const platform::GUID& object_uuid,
                                                         platform::GUID& manager_type);
// Registers the interface for the manager type (its manager routines), or with its default
// routines for a nil type, with up to 1234 calls at once of at most kMaxCallBytes; the cookie
// clears the flag, then unregisters with run-down of the open context handles.
// qel::exceptions::fatal with the RPC status when registration fails.
std::shared_ptr<tasklib::keep_registered> RegisterIfc(const platform::rpc_interface& interface_spec,
                                                      const platform::GUID& manager_type, running_flag running);
// The object and the five interfaces A to E; a failure undoes what was registered so far.
std::shared_ptr<tasklib::registrations> RegisterObjectAndInterfaces(const full_endpoint_descr& descr,
                                                                    running_flag running);

// The endpoint's registration for interface D under its object UUID; statuses are not reported.
void RegisterEndpointInMapper(const full_endpoint_descr& descr);
void UnregisterEndpointFromMapper(const full_endpoint_descr& descr);

}  // namespace qel::event_routing::rpc::impl
