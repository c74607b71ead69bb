// Local RPC client: string bindings and calls over protocol sequence "ncalrpc" only. An endpoint
// is a Unix-domain stream socket named after it in the RPC folder (QEL_RPC_DIR, else
// <runtime folder>/rpc). No NDR: a call sends one fixed binary request and reads a 32-bit result
// (frame below); the stubs of an interface encode their own arguments. Failures come back as
// the RPC status instead of being raised as RPC exceptions.
//
// Request, little-endian: interface id (16 bytes, the GUID's in-memory layout: Data1 u32, Data2
// u16, Data3 u16, Data4), major and minor version (u16 each), procedure number (u32), argument
// byte count (u32), the argument bytes. Answer: the procedure's 32-bit result, nothing else.
#pragma once

#include <cstddef>
#include <string>

#include "platform/windef.h"

namespace qel::platform {

using RPC_STATUS = LONG;
using RPC_BINDING_HANDLE = void*;
using RPC_WSTR = wchar_t*;

inline constexpr RPC_STATUS RPC_S_OK = 0;
inline constexpr RPC_STATUS RPC_S_ACCESS_DENIED = 5;
inline constexpr RPC_STATUS RPC_S_OUT_OF_MEMORY = 14;
inline constexpr RPC_STATUS RPC_S_INVALID_ARG = 87;
inline constexpr RPC_STATUS RPC_S_INVALID_STRING_BINDING = 1700;
inline constexpr RPC_STATUS RPC_S_INVALID_BINDING = 1702;
inline constexpr RPC_STATUS RPC_S_PROTSEQ_NOT_SUPPORTED = 1703;
inline constexpr RPC_STATUS RPC_S_INVALID_ENDPOINT_FORMAT = 1706;
inline constexpr RPC_STATUS RPC_S_SERVER_UNAVAILABLE = 1722;
inline constexpr RPC_STATUS RPC_S_CALL_FAILED = 1726;
inline constexpr RPC_STATUS RPC_S_CALL_CANCELLED = 1818;

// The one binding option: the limit of a whole call (connect, send, answer) in milliseconds.
inline constexpr ULONG RPC_C_OPT_CALL_TIMEOUT = 12;
// The limit of a call when none was set (or 0 was): a resident peer that does not answer must
// not hold the caller for long.
inline constexpr ULONG kDefaultRpcCallTimeoutMs = 5000;

struct RPC_VERSION {
  USHORT MajorVersion;
  USHORT MinorVersion;
};

struct RPC_SYNTAX_IDENTIFIER {
  GUID SyntaxGUID;
  RPC_VERSION SyntaxVersion;
};

using UUID = GUID;

// A random (version 4) UUID from getrandom(2); RPC_S_OUT_OF_MEMORY when no entropy could be had.
RPC_STATUS UuidCreate(UUID* uuid);

// "protseq:[endpoint]" in memory that RpcStringFreeW releases. Only the protocol sequence and the
// endpoint are supported: an object id, a network address or options are RPC_S_INVALID_ARG.
RPC_STATUS RpcStringBindingComposeW(RPC_WSTR object_uuid, RPC_WSTR protseq, RPC_WSTR network_address,
                                    RPC_WSTR endpoint, RPC_WSTR options, RPC_WSTR* string_binding);
// Frees a string of RpcStringBindingComposeW and sets the pointer to null.
RPC_STATUS RpcStringFreeW(RPC_WSTR* string);
// A binding to the endpoint of a string binding: "ncalrpc" (any case) only, else
// RPC_S_PROTSEQ_NOT_SUPPORTED; a malformed text is RPC_S_INVALID_STRING_BINDING; an endpoint
// that cannot name a socket (empty, '/', "." or "..", longer than 255 bytes) is
// RPC_S_INVALID_ENDPOINT_FORMAT. Nothing is contacted yet.
RPC_STATUS RpcBindingFromStringBindingW(RPC_WSTR string_binding, RPC_BINDING_HANDLE* binding);
// RPC_C_OPT_CALL_TIMEOUT only (others RPC_S_INVALID_ARG); 0 restores the default limit.
RPC_STATUS RpcBindingSetOption(RPC_BINDING_HANDLE binding, ULONG option, ULONG_PTR value);
// Frees the binding and sets the handle to null; an unknown handle is RPC_S_INVALID_BINDING.
RPC_STATUS RpcBindingFree(RPC_BINDING_HANDLE* binding);

// Layer-only: one call of `procedure` of the interface, with its encoded arguments; the answer
// goes to *result. The socket is only trusted when its server runs as root or as this process's
// effective user (SO_PEERCRED), checked before anything is sent: RPC_S_ACCESS_DENIED otherwise.
// The endpoint is taken as it is in the RPC folder, never through a link. No server (no
// socket, a link or another file in its place, nobody listening): RPC_S_SERVER_UNAVAILABLE.
// A broken exchange or a short answer: RPC_S_CALL_FAILED; the call's time limit passed:
// RPC_S_CALL_CANCELLED.
RPC_STATUS RpcCallLocalProcedure(RPC_BINDING_HANDLE binding, const RPC_SYNTAX_IDENTIFIER& interface_id,
                                 ULONG procedure, const void* arguments, std::size_t argument_bytes, ULONG* result);

// Layer-only, for servers (the tests' stand-ins of a resident peer): the socket path of an
// "ncalrpc" endpoint; "" when the endpoint cannot name one.
std::string LocalRpcEndpointPath(const std::wstring& endpoint);

}  // namespace qel::platform
