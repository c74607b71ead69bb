// Asynchronous calls of local RPC: the state's runtime part holds the call until it is
// completed; only RpcAsyncCompleteCall writes into the caller's arguments.
#include "platform/rpcasync.h"

#include <cstdint>
#include <mutex>

#include "platform/rpc/client.h"

namespace qel::platform {
namespace {

constexpr ULONG kAsyncSignature = 0x43733241;  // marks a state this layer prepared

struct async_call {
  rpc::prepared_call call;
  std::shared_ptr<rpc::pending_call> pending;
  std::vector<rpc_arg>* args;
};

async_call* call_of(RPC_ASYNC_STATE* state) {
  if (state == nullptr || state->Signature != kAsyncSignature) return nullptr;
  return static_cast<async_call*>(state->RuntimeInfo);
}

// A state's call is kept and ended under one of these locks (by the state's address), so that a
// thread awaiting the call takes hold of it before another thread's RpcAsyncCompleteCall may
// end it (a cancellation completes calls on another thread).
std::mutex& lock_of(const RPC_ASYNC_STATE* state) {
  static std::mutex locks[16];
  return locks[(reinterpret_cast<std::uintptr_t>(state) / alignof(RPC_ASYNC_STATE)) % 16];
}

}  // namespace

RPC_STATUS RpcAsyncInitializeHandle(RPC_ASYNC_STATE* state, unsigned size) {
  if (state == nullptr || size != sizeof(RPC_ASYNC_STATE)) return RPC_S_INVALID_ARG;
  *state = RPC_ASYNC_STATE{};
  state->Size = size;
  state->Signature = kAsyncSignature;
  return RPC_S_OK;
}

RPC_STATUS RpcAsyncCallProcedure(RPC_ASYNC_STATE* state, RPC_BINDING_HANDLE binding, RPC_IF_HANDLE interface_spec,
                                 ULONG procedure, std::vector<rpc_arg>* args) {
  if (state == nullptr || state->Signature != kAsyncSignature || state->RuntimeInfo != nullptr || args == nullptr ||
      (state->NotificationType != RpcNotificationTypeNone && state->NotificationType != RpcNotificationTypeEvent))
    return RPC_S_INVALID_ARG;
  auto made = std::make_unique<async_call>();
  made->args = args;
  if (const RPC_STATUS status = rpc::prepare_call(binding, interface_spec, procedure, *args, made->call);
      status != RPC_S_OK)
    return status;
  made->pending = std::make_shared<rpc::pending_call>();
  if (state->NotificationType == RpcNotificationTypeEvent) made->pending->event = state->u.hEvent;
  made->pending->awaited = (state->Flags & RPC_C_CALLER_AWAITS) != 0;
  if (made->call.timeout_ms != 0) {
    made->pending->deadline = rpc::clock::now() + std::chrono::milliseconds(made->call.timeout_ms);
    made->pending->deadline_status = RPC_S_CALL_TIMED_OUT;
  }
  // Kept before the start: the completion may come at once.
  {
    std::lock_guard guard(lock_of(state));
    state->RuntimeInfo = made.get();
  }
  if (const RPC_STATUS status = made->call.connection->start(made->call.header, made->call.body, made->pending);
      status != RPC_S_OK) {
    std::lock_guard guard(lock_of(state));
    state->RuntimeInfo = nullptr;
    return status;
  }
  made.release();
  return RPC_S_OK;
}

RPC_STATUS RpcAsyncGetCallStatus(RPC_ASYNC_STATE* state) {
  async_call* call = call_of(state);
  if (call == nullptr) return RPC_S_INVALID_BINDING;
  std::lock_guard guard(call->pending->lock);
  return call->pending->done ? call->pending->status : RPC_S_ASYNC_CALL_PENDING;
}

RPC_STATUS RpcAsyncAwaitCall(RPC_ASYNC_STATE* state, DWORD milliseconds) {
  const auto until = milliseconds == INFINITE ? rpc::clock::time_point::max()
                                              : rpc::clock::now() + std::chrono::milliseconds(milliseconds);
  std::shared_ptr<rpc::client_connection> connection;
  std::shared_ptr<rpc::pending_call> pending;
  {
    std::lock_guard guard(lock_of(state));
    async_call* call = call_of(state);
    if (call == nullptr) return RPC_S_INVALID_BINDING;
    connection = call->call.connection;
    pending = call->pending;
  }
  const bool done = connection->await(pending, until);
  return done ? RPC_S_OK : RPC_S_ASYNC_CALL_PENDING;
}

RPC_STATUS RpcAsyncCompleteCall(RPC_ASYNC_STATE* state, void* reply) {
  async_call* call = call_of(state);
  if (call == nullptr) return RPC_S_INVALID_BINDING;
  {
    std::lock_guard guard(call->pending->lock);
    if (!call->pending->done) return RPC_S_ASYNC_CALL_PENDING;
  }
  std::unique_ptr<async_call> owned(call);
  {
    std::lock_guard guard(lock_of(state));
    state->RuntimeInfo = nullptr;
  }
  if (call->pending->status != RPC_S_OK) return call->pending->status;
  LONG result = 0;
  if (const RPC_STATUS status = rpc::finish_call(call->call, call->pending->reply, *call->args, result);
      status != RPC_S_OK)
    return status;
  if (reply != nullptr) *static_cast<LONG*>(reply) = result;
  return RPC_S_OK;
}

RPC_STATUS RpcAsyncCancelCall(RPC_ASYNC_STATE* state, BOOL abort) {
  async_call* call = call_of(state);
  if (call == nullptr) return RPC_S_INVALID_BINDING;
  if (abort) call->call.connection->abandon(call->pending, RPC_S_CALL_CANCELLED);
  // A polite cancel: the routine runs to its end and its reply completes the call.
  return RPC_S_OK;
}

}  // namespace qel::platform
