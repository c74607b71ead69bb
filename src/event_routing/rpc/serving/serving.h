// The serving side of the five interfaces: one routine per kind of call, shared between the
// interfaces (Connect A0/C0/E0, Disconnect A2/C1/E1 and the run-down, Event A3/E2, Request
// A4/E3, Snowball C2/E4). The asynchronous procedures complete with the routine's result.
#pragma once

#include <vector>

#include "platform/rpcndr.h"

namespace qel::event_routing::rpc::impl {

void ServeConnect(platform::rpc_server_call& call);
void ServeConfirmSecureContext(platform::rpc_server_call& call);
void ServeDisconnect(platform::rpc_server_call& call);
// Connect, Disconnect and the run-down make or end connection records under a serving hold
// (module_state.h): none of them runs once the module has closed.
void RunDownContext(void* context) noexcept;
void ServeEvent(platform::rpc_server_call& call);
void ServeRequest(platform::rpc_server_call& call);
void ServeSnowball(platform::rpc_server_call& call);
void ServeAskForResending(platform::rpc_server_call& call);
void ServeConnectBack(platform::rpc_server_call& call);
void ServeServedHere(platform::rpc_server_call& call);
void ServeAdHocEvent(platform::rpc_server_call& call);
void ServeRequestWithoutContext(platform::rpc_server_call& call);
void ServeSnowballWithoutContext(platform::rpc_server_call& call);

// Sets the out value that starts at `type`: an empty type text (one zero byte on the wire), no
// data, length 0; so the stubs on both sides always find well-formed outs.
void SetOutEmpty(std::vector<platform::rpc_arg>& args, unsigned type);

}  // namespace qel::event_routing::rpc::impl
