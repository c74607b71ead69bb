// The calling side's wrappers around the synchronous procedures. The handshake and control
// wrappers catch every runtime failure of the call, store its status as the thread's last error
// and return their failure value; Event, Request and Snowball let rpc_exception through to
// the sender, which runs them inside CallEventRoutingSafe and its siblings (rpc_errors.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "event_routing/rpc/wire/async_calls.h"
#include "platform/rpcdce.h"
#include "qel_test_hooks.h"

namespace qel::event_routing::rpc::impl {

// The interfaces that open a connection context.
enum class context_interface { a, c, e };

// A0, C0 or E0: the context handle; null when refused or on a runtime failure.
void* Connect(context_interface interface_kind, platform::RPC_BINDING_HANDLE binding,
              const std::wstring& connection_name, platform::LONG cookie);
// A1: true once called; false on a runtime failure.
bool ConfirmSecureContext(platform::RPC_BINDING_HANDLE binding, platform::LONG cookie);
// A2, C1 or E1: the handle is null afterwards when the call went through; false on a runtime
// failure, and when the peer has not answered within the layer's local call limit (5 s; the call
// is then cancelled): the handle stays.
bool Disconnect(context_interface interface_kind, void** context);
// A5 (the naming kind is sent as 0): the procedure's result; 0x80004005 on a runtime failure.
platform::LONG AskForResending(void* context, const std::string& mask, const std::wstring& asking_name,
                               platform::LONG session);
// B0: nothing more on a runtime failure.
void ConnectBack(platform::RPC_BINDING_HANDLE binding, const std::wstring& connection_name);
// B1: true once called; false on a runtime failure.
bool ServedHere(platform::RPC_BINDING_HANDLE binding);

// A3: the procedure's result; raises rpc_exception.
platform::LONG SendEvent(void* context, const std::string& path, const payload& data,
                         const std::vector<std::uint8_t>& parameters);
// A4: the procedure's result and the reply; raises rpc_exception.
platform::LONG SendRequest(void* context, const std::string& path, const payload& input,
                           const std::vector<std::uint8_t>& parameters, request_reply& reply);
// C2: the procedure's result and the reply; raises rpc_exception.
platform::LONG SendSnowball(void* context, const std::string& path, const payload& input, const payload& output,
                            const payload& error, const std::vector<std::uint8_t>& parameters, snowball_reply& reply);

#if QEL_TEST_HOOKS
namespace testing {
// The limit of a Disconnect, for the whole process (0: back to the default).
void set_disconnect_limit(platform::DWORD milliseconds);
}  // namespace testing
#endif

}  // namespace qel::event_routing::rpc::impl
