// Asynchronous local RPC calls: the call state owns the call's event, status and outs; the
// call's completion sets the caller's event (a waitable object of this layer, so thread-pool
// waits take it). Replies match their call by id; a reply for a call no longer waited for is
// dropped.
#pragma once

#include <vector>

#include "platform/rpcndr.h"
#include "platform/windef.h"

namespace qel::platform {

enum RPC_NOTIFICATION_TYPES : unsigned { RpcNotificationTypeNone = 0, RpcNotificationTypeEvent = 1 };
enum RPC_ASYNC_EVENT : unsigned { RpcCallComplete = 0 };

// 112 bytes, as callers size it.
struct RPC_ASYNC_STATE {
  unsigned Size;
  ULONG Signature;
  LONG Lock;
  ULONG Flags;
  void* StubInfo;
  void* UserInfo;
  void* RuntimeInfo;
  RPC_ASYNC_EVENT Event;
  RPC_NOTIFICATION_TYPES NotificationType;
  union {
    HANDLE hEvent;
    ULONG_PTR Reserved[4];
  } u;
  LONG_PTR Reserved[4];
};
static_assert(sizeof(RPC_ASYNC_STATE) == 112);

// Layer-only flag of RPC_ASYNC_STATE::Flags, set before the start: the caller will wait for the
// call with RpcAsyncAwaitCall, and that thread then reads the reply itself when no other thread
// reads the connection (as a synchronous caller does), so the connection's reader thread is not
// woken for it. Until the caller waits, nobody may read for the call; once its wait gives up
// before the end, the call is completed as any other. Other bits are ignored.
inline constexpr ULONG RPC_C_CALLER_AWAITS = 0x100;

// Prepares a state (size must be sizeof(RPC_ASYNC_STATE): else 87); the caller then sets the
// notification (event only) and its event.
RPC_STATUS RpcAsyncInitializeHandle(RPC_ASYNC_STATE* state, unsigned size);
// Layer-only: starts an asynchronous call of `procedure` (as RpcCallProcedure). The state keeps
// the call; `args` must live until RpcAsyncCompleteCall, which alone writes the outs into it.
// A failure to start is returned (nothing pending). The event is set when the reply arrives,
// the call fails, it is cancelled abortively or, when the binding (or the context's binding)
// has a call time-out, that passes: then the call's status is RPC_S_CALL_TIMED_OUT (1460).
RPC_STATUS RpcAsyncCallProcedure(RPC_ASYNC_STATE* state, RPC_BINDING_HANDLE binding, RPC_IF_HANDLE interface_spec,
                                 ULONG procedure, std::vector<rpc_arg>* args);
// RPC_S_ASYNC_CALL_PENDING while the call runs; else its status.
RPC_STATUS RpcAsyncGetCallStatus(RPC_ASYNC_STATE* state);
// Layer-only: waits up to `milliseconds` (INFINITE: no limit) for a started call to complete,
// reading the connection for its reply when no other thread does: RPC_S_OK once it has completed
// (its event is set as always; RpcAsyncCompleteCall ends it), RPC_S_ASYNC_CALL_PENDING when the
// time passed first (the call goes on; from then on it is completed as one without
// RPC_C_CALLER_AWAITS), RPC_S_INVALID_BINDING for a state holding no call. One thread at a time
// awaits a call.
RPC_STATUS RpcAsyncAwaitCall(RPC_ASYNC_STATE* state, DWORD milliseconds);
// Ends a completed call: the outs go into the call's args and the result into *reply (a LONG,
// may be null); RPC_S_ASYNC_CALL_PENDING while it still runs (nothing ends); else the call's
// failure. The state is free for another call afterwards.
RPC_STATUS RpcAsyncCompleteCall(RPC_ASYNC_STATE* state, void* reply);
// Abortive: the call completes at once with RPC_S_CALL_CANCELLED and its reply, when it comes,
// is dropped. Otherwise nothing changes: the routine runs to its end and its reply completes
// the call.
RPC_STATUS RpcAsyncCancelCall(RPC_ASYNC_STATE* state, BOOL abort);

}  // namespace qel::platform
