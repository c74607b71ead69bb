// Finding endpoints through the endpoint mapper (every endpoint registers interface D there,
// this process's own included) and the ad-hoc event: an event sent to every endpoint found, with
// no handshake, through the asynchronous AdHocEvent of interface D.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "event_routing/rpc_endpoint_descr.h"
#include "platform/rpcdce.h"
#include "serialization/data.h"
#include "tasklib/tasks/task_container.h"

namespace qel::event_routing::rpc::impl {

// Runs the action for each entry of the endpoint mapper for interface D, in the mapper's order,
// with the entry's description (session 0) and its binding handle (freed after the action).
// A failing inquiry ends the listing silently.
using endpoint_action = std::function<void(const full_endpoint_descr& entry, platform::RPC_BINDING_HANDLE binding)>;
void EnumerateEndpoints(const endpoint_action& action);

// The entries, neither filtered nor de-duplicated.
std::vector<full_endpoint_descr> DiscoverEndpoints();

// The ad-hoc event to every entry; a failure towards one target is ignored. Data whose object
// is not serializable goes nowhere.
void BroadcastAdHocEvent(const std::string& path, const serialization::const_holder_ptr& data,
                         const std::vector<std::uint8_t>& parameters,
                         const std::shared_ptr<tasklib::task_container>& calls);

// Starts the asynchronous AdHocEvent at the binding, registered in `calls` with a 300 s limit;
// the outcome is not awaited. rpc_call_failed for a runtime failure while starting.
void SendAdHocEvent(platform::RPC_BINDING_HANDLE binding, const std::string& path, const serialization::IData* data,
                    const std::vector<std::uint8_t>& parameters, const std::shared_ptr<tasklib::task_container>& calls);

}  // namespace qel::event_routing::rpc::impl
