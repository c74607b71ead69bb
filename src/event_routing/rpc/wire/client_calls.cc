/*
 * Makes the client's calls on interfaces A, B, C and E. Connect yields a context that the later
 * calls pass instead of a binding, and Disconnect gives it back. The calls that open, confirm or
 * probe a connection turn a runtime failure into a plain return value and the last error, whereas
 * SendEvent, SendRequest and SendSnowball let rpc_exception reach their caller. Disconnect alone
 * runs asynchronously, to bound its wait.
 */
#include "event_routing/rpc/wire/client_calls.h"

#include <atomic>
#include <exception>

#include "event_routing/rpc/wire/call_args.h"
#include "event_routing/rpc/wire/interfaces.h"
#include "platform/errhandlingapi.h"
#include "platform/rpcasync.h"

namespace qel::event_routing::rpc::impl {
namespace {

using platform::rpc_arg;

// Atomic because the test hook may change it while other threads are disconnecting.
std::atomic<platform::DWORD> g_disconnect_limit_ms{platform::kDefaultRpcCallTimeoutMs};

const platform::rpc_interface& interface_of(context_interface interface_kind) {
  switch (interface_kind) {
    case context_interface::a:
      return kInterfaceA;
    case context_interface::c:
      return kInterfaceC;
    case context_interface::e:
      return kInterfaceE;
  }
  // Reached only by a value outside the enumeration.
  return kInterfaceA;
}

// Connect and Disconnect have the same number on A, C and E apart from A's handshake.
platform::ULONG disconnect_of(context_interface interface_kind) {
  return interface_kind == context_interface::a ? procs::a_disconnect : procs::c_disconnect;
}

// The call; on a runtime failure its status as the last error and false.
bool call_caught(platform::RPC_BINDING_HANDLE binding, const platform::rpc_interface& interface_spec,
                 platform::ULONG procedure, std::vector<rpc_arg>& args, platform::LONG* result = nullptr) {
  // The runtime reports its failures by throwing. Whatever number the procedure itself returns
  // still counts as true here, and `result` is left untouched on failure.
  try {
    const platform::LONG value = platform::RpcCallProcedure(binding, &interface_spec, procedure, args);
    if (result != nullptr) *result = value;
    return true;
  } catch (const platform::rpc_exception& failure) {
    platform::SetLastError(static_cast<platform::DWORD>(failure.status()));
    return false;
  }
}

rpc_arg number(platform::LONG value) {
  rpc_arg arg;
  arg.number = value;
  return arg;
}

rpc_arg wide(const std::wstring& text) {
  rpc_arg arg;
  arg.text = text;
  return arg;
}

rpc_arg context_arg(void* context) {
  rpc_arg arg;
  arg.context = context;
  return arg;
}

}  // namespace

void* Connect(context_interface interface_kind, platform::RPC_BINDING_HANDLE binding,
              const std::wstring& connection_name, platform::LONG cookie) {
  // The empty third argument is the place where the server puts the context.
  std::vector<rpc_arg> args{wide(connection_name), number(cookie), rpc_arg{}};
  if (!call_caught(binding, interface_of(interface_kind), procs::a_connect, args)) return nullptr;
  // Also null when the call succeeded but the server gave no context; the last error is then not
  // set here.
  return args[2].context;
}

bool ConfirmSecureContext(platform::RPC_BINDING_HANDLE binding, platform::LONG cookie) {
  std::vector<rpc_arg> args{number(cookie)};
  return call_caught(binding, kInterfaceA, procs::a_confirm_secure_context, args);
}

// Asynchronous, so that it waits a limited time: contexts are let go of on any thread (a handler
// that drops a peer's context, a serving thread), and a peer that does not answer must not hold
// that thread for ever. Once the limit passes the call is cancelled and fails.
bool Disconnect(context_interface interface_kind, void** context) {
  platform::RPC_STATUS status = platform::RPC_S_OK;
  try {
    const RpcAsyncStateWithEvent call = RpcAsyncStateWithEvent::Create();
    call.state->Flags |= platform::RPC_C_CALLER_AWAITS;
    *call.args = {context_arg(*context)};
    // No binding is passed, because the context handle identifies the server. The arguments belong
    // to `call`, which keeps them alive until the call is completed.
    status = platform::RpcAsyncCallProcedure(call.state.get(), nullptr, &interface_of(interface_kind),
                                             disconnect_of(interface_kind), call.args.get());
    if (status == platform::RPC_S_OK) {
      // A wait that fails or runs out cancels the call abortively, that is, without waiting for
      // the server. The call must still be completed afterwards: only that ends the use of its
      // state and arguments, and it gives the final status, which is success if the answer came
      // just before the cancellation.
      if (platform::RpcAsyncAwaitCall(call.state.get(), g_disconnect_limit_ms.load()) != platform::RPC_S_OK)
        platform::RpcAsyncCancelCall(call.state.get(), 1);
      status = platform::RpcAsyncCompleteCall(call.state.get(), nullptr);
    }
    // The caller's pointer changes only on success, to the null that the server left in the
    // argument; after a failure it still holds the old context.
    if (status == platform::RPC_S_OK) *context = (*call.args)[0].context;
  } catch (const platform::rpc_exception& failure) {
    status = failure.status();
  } catch (const std::exception&) {
    status = platform::RPC_S_OUT_OF_RESOURCES;  // no event or state for the call
  }
  if (status == platform::RPC_S_OK) return true;
  platform::SetLastError(static_cast<platform::DWORD>(status));
  return false;
}

platform::LONG AskForResending(void* context, const std::string& mask, const std::wstring& asking_name,
                               platform::LONG session) {
  rpc_arg mask_arg;
  mask_arg.bytes = mask;
  std::vector<rpc_arg> args{context_arg(context), mask_arg, wide(asking_name), number(0), number(session)};
  platform::LONG result = 0;
  // A call that fails in the runtime looks to the caller like an endpoint that is gone; the exact
  // status is in the last error.
  if (!call_caught(nullptr, kInterfaceA, procs::a_ask_for_resending, args, &result)) return results::endpoint_gone;
  return result;
}

void ConnectBack(platform::RPC_BINDING_HANDLE binding, const std::wstring& connection_name) {
  std::vector<rpc_arg> args{wide(connection_name)};
  // The outcome is dropped on purpose of the signature: a failure shows only in the last error.
  call_caught(binding, kInterfaceB, procs::b_connect_back, args);
}

// The procedure has no arguments and its result is not read: that the call went through is the
// answer.
bool ServedHere(platform::RPC_BINDING_HANDLE binding) {
  std::vector<rpc_arg> args;
  return call_caught(binding, kInterfaceB, procs::b_served_here, args);
}

platform::LONG SendEvent(void* context, const std::string& path, const payload& data,
                         const std::vector<std::uint8_t>& parameters) {
  std::vector<rpc_arg> args = EventArgs(true, context, path, data, parameters);
  // The null binding is allowed because the context is the first argument.
  return platform::RpcCallProcedure(nullptr, &kInterfaceA, procs::a_event, args);
}

platform::LONG SendRequest(void* context, const std::string& path, const payload& input,
                           const std::vector<std::uint8_t>& parameters, request_reply& reply) {
  std::vector<rpc_arg> args = RequestArgs(true, context, path, input, parameters);
  const platform::LONG result = platform::RpcCallProcedure(nullptr, &kInterfaceA, procs::a_request, args);
  // Assigned only once the call has returned, so when it throws, `reply` keeps what it held
  // before.
  reply = RequestReplyOf(args);
  return result;
}

platform::LONG SendSnowball(void* context, const std::string& path, const payload& input, const payload& output,
                            const payload& error, const std::vector<std::uint8_t>& parameters, snowball_reply& reply) {
  std::vector<rpc_arg> args = SnowballArgs(true, context, path, input, output, error, parameters);
  // Snowballs go over interface C, so the context must come from a Connect on C, not on A.
  const platform::LONG result = platform::RpcCallProcedure(nullptr, &kInterfaceC, procs::c_snowball, args);
  reply = SnowballReplyOf(args);
  return result;
}

#if QEL_TEST_HOOKS
namespace testing {
// 0 restores the default limit.
void set_disconnect_limit(platform::DWORD milliseconds) {
  g_disconnect_limit_ms.store(milliseconds == 0 ? platform::kDefaultRpcCallTimeoutMs : milliseconds);
}
}  // namespace testing
#endif

}  // namespace qel::event_routing::rpc::impl
