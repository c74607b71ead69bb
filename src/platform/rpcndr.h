// The stub model of local RPC: with no interface compiler, an interface is a table of
// procedures, each a list of parameter kinds and a server routine. Clients call through
// RpcCallProcedure (synchronous, failures raised as rpc_exception) or RpcAsyncCallProcedure
// (rpcasync.h); the server runs the routine with the unmarshalled parameters and sends back its
// result and out parameters. Parameters travel in order: 32-bit values, strings with their
// terminating NUL, byte arrays whose count must equal their size parameter, context handles as
// 64-bit ids (rpc/wire.h).
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "platform/rpcdce.h"

namespace qel::platform {

// A runtime failure of a call, with its status.
class rpc_exception : public std::exception {
 public:
  explicit rpc_exception(RPC_STATUS status) : status_(status) {}
  RPC_STATUS status() const { return status_; }
  const char* what() const noexcept override { return "rpc_exception"; }

 private:
  RPC_STATUS status_;
};

// One context handle type: handles of another type are refused (RPC_X_SS_CONTEXT_MISMATCH).
// The run-down runs once for each server context left open when its connection ends.
struct rpc_context_type {
  const char* name;
  void (*rundown)(void* context);
};

enum class rpc_param_kind : std::uint8_t {
  in_long,        // number
  in_narrow,      // bytes: UTF-8 text without NUL
  in_wide,        // text
  in_bytes,       // bytes; their count is the in_long parameter `size_param`
  in_raw,         // bytes: the whole rest of the call, encoded by the caller's own stubs
  out_narrow,     // bytes, or null
  out_bytes,      // bytes, or null; their count is the inout_long parameter `size_param`
  inout_long,     // number
  in_context,     // context (not null)
  inout_context,  // context; the server sets it null to close it
  out_context,    // context made by the server, null when refused
};

struct rpc_param {
  rpc_param_kind kind;
  std::uint8_t size_param = 0;                     // in_bytes, out_bytes
  const rpc_context_type* context_type = nullptr;  // contexts
};

// A parameter's value; the kind says which member counts.
struct rpc_arg {
  LONG number = 0;
  std::string bytes;
  std::wstring text;
  bool null = false;        // out_narrow, out_bytes
  void* context = nullptr;  // client: the client context; server: the routine's own pointer
};

struct rpc_server_call {
  RPC_BINDING_HANDLE binding;          // the server binding of this call
  std::vector<rpc_arg>& args;          // in values; the routine writes the outs
  LONG result;                         // 0 unless the routine sets it
  RPC_SYNTAX_IDENTIFIER interface_id;  // as the caller named it
  ULONG procedure;
};

// A routine that raises rpc_exception ends the call with that status as a fault, any other
// exception with RPC_S_CALL_FAILED.
using rpc_routine = void (*)(rpc_server_call& call);

struct rpc_procedure {
  const rpc_param* params;
  unsigned param_count;
  rpc_routine routine;  // the default manager's
};

struct rpc_interface {
  RPC_SYNTAX_IDENTIFIER id;
  const rpc_procedure* procedures;
  unsigned procedure_count;
};

// Synchronous call of `procedure`: the call goes over the connection of its first context
// parameter, else over the binding's (opened on first use, opened anew once broken). `args`
// holds one value per parameter; the outs are written back. Returns the routine's result.
// Raises rpc_exception: the statuses of RpcCallLocalProcedure, RPC_X_SS_CONTEXT_MISMATCH for a
// context of another type or connection, RPC_X_SS_IN_NULL_CONTEXT, RPC_X_BAD_STUB_DATA for
// parameters that do not marshal, and the server's faults (RPC_S_UNKNOWN_IF,
// RPC_S_SERVER_TOO_BUSY, ...). The binding's call time-out, when set, ends it with
// RPC_S_CALL_CANCELLED; without one, a call made by a thread serving a call of this process's
// servers (a call-back to its caller, or any call made on a peer's behalf) ends so after
// kDefaultRpcCallTimeoutMs, and other callers wait without limit.
LONG RpcCallProcedure(RPC_BINDING_HANDLE binding, RPC_IF_HANDLE interface_spec, ULONG procedure,
                      std::vector<rpc_arg>& args);

// Frees a client context without telling the server (its server side runs down with the
// connection); the pointer is set to null.
RPC_STATUS RpcSsDestroyClientContext(void** context);

}  // namespace qel::platform
