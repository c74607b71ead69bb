// Local RPC: string bindings, UUIDs, servers, endpoints, the caller's identity and the endpoint
// mapper, over protocol sequence "ncalrpc" only. An endpoint is a Unix-domain stream socket in
// the RPC folder (QEL_RPC_DIR; else QEL_ROOT/run/qel-rpc for root, <runtime folder>/rpc for
// other users), never a TCP port. No NDR: calls travel in the layer's own frames (rpc/wire.h)
// with the parameters of the stub model of rpcndr.h. Implemented in rpc/ (see its README).
#pragma once

#include <cstddef>
#include <string>

#include "platform/windef.h"
#include "platform/winnt.h"

namespace qel::platform {

using RPC_STATUS = LONG;
using RPC_BINDING_HANDLE = void*;
using RPC_WSTR = wchar_t*;
using UUID = GUID;

inline constexpr RPC_STATUS RPC_S_OK = 0;
inline constexpr RPC_STATUS RPC_S_ACCESS_DENIED = 5;
inline constexpr RPC_STATUS RPC_X_SS_CONTEXT_MISMATCH = 6;
inline constexpr RPC_STATUS RPC_S_OUT_OF_MEMORY = 14;
inline constexpr RPC_STATUS RPC_S_INVALID_ARG = 87;
inline constexpr RPC_STATUS RPC_S_ASYNC_CALL_PENDING = 997;
inline constexpr RPC_STATUS RPC_S_CALL_TIMED_OUT = 1460;  // ERROR_TIMEOUT
inline constexpr RPC_STATUS RPC_S_INVALID_STRING_BINDING = 1700;
inline constexpr RPC_STATUS RPC_S_WRONG_KIND_OF_BINDING = 1701;
inline constexpr RPC_STATUS RPC_S_INVALID_BINDING = 1702;
inline constexpr RPC_STATUS RPC_S_PROTSEQ_NOT_SUPPORTED = 1703;
inline constexpr RPC_STATUS RPC_S_INVALID_STRING_UUID = 1705;
inline constexpr RPC_STATUS RPC_S_INVALID_ENDPOINT_FORMAT = 1706;
inline constexpr RPC_STATUS RPC_S_ALREADY_REGISTERED = 1711;
inline constexpr RPC_STATUS RPC_S_UNKNOWN_MGR_TYPE = 1716;
inline constexpr RPC_STATUS RPC_S_UNKNOWN_IF = 1717;
inline constexpr RPC_STATUS RPC_S_CANT_CREATE_ENDPOINT = 1720;
inline constexpr RPC_STATUS RPC_S_OUT_OF_RESOURCES = 1721;
inline constexpr RPC_STATUS RPC_S_SERVER_UNAVAILABLE = 1722;
inline constexpr RPC_STATUS RPC_S_SERVER_TOO_BUSY = 1723;
inline constexpr RPC_STATUS RPC_S_NO_CALL_ACTIVE = 1725;
inline constexpr RPC_STATUS RPC_S_CALL_FAILED = 1726;
inline constexpr RPC_STATUS RPC_S_DUPLICATE_ENDPOINT = 1740;
inline constexpr RPC_STATUS RPC_S_PROCNUM_OUT_OF_RANGE = 1745;
inline constexpr RPC_STATUS RPC_X_NO_MORE_ENTRIES = 1772;
inline constexpr RPC_STATUS RPC_X_SS_IN_NULL_CONTEXT = 1775;
inline constexpr RPC_STATUS RPC_X_BAD_STUB_DATA = 1783;
inline constexpr RPC_STATUS RPC_S_CALL_CANCELLED = 1818;

// The one binding option: the limit of a whole call (connect, send, answer) in milliseconds.
inline constexpr ULONG RPC_C_OPT_CALL_TIMEOUT = 12;
// The limit of RpcCallLocalProcedure, and of RpcCallProcedure made by a thread serving a call,
// when none was set (or 0 was): a peer that does not answer must not hold the caller for long.
inline constexpr ULONG kDefaultRpcCallTimeoutMs = 5000;

inline constexpr unsigned RPC_C_LISTEN_MAX_CALLS_DEFAULT = 1234;
inline constexpr unsigned RPC_C_PROTSEQ_MAX_REQS_DEFAULT = 10;
inline constexpr unsigned RPC_IF_AUTOLISTEN = 1;
inline constexpr unsigned RPC_C_EP_ALL_ELTS = 0;
inline constexpr unsigned RPC_C_EP_MATCH_BY_IF = 1;
inline constexpr unsigned RPC_C_VERS_ALL = 1;

struct RPC_VERSION {
  USHORT MajorVersion;
  USHORT MinorVersion;
};

struct RPC_SYNTAX_IDENTIFIER {
  GUID SyntaxGUID;
  RPC_VERSION SyntaxVersion;
};

struct RPC_IF_ID {
  UUID Uuid;
  USHORT VersMajor;
  USHORT VersMinor;
};

struct RPC_BINDING_VECTOR {
  ULONG Count;
  RPC_BINDING_HANDLE BindingH[1];
};

struct UUID_VECTOR {
  ULONG Count;
  UUID* Uuid[1];
};

struct rpc_interface;  // rpcndr.h
using RPC_IF_HANDLE = const rpc_interface*;
using RPC_MGR_EPV = void;
using RPC_IF_CALLBACK_FN = RPC_STATUS(void* interface_handle, void* context);
using RPC_EP_INQ_HANDLE = void*;

// --- UUIDs -------------------------------------------------------------------------------------

// A random (version 4) UUID from getrandom(2); RPC_S_OUT_OF_MEMORY when no entropy could be had.
RPC_STATUS UuidCreate(UUID* uuid);
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in lowercase, freed with RpcStringFreeW.
RPC_STATUS UuidToStringW(const UUID* uuid, RPC_WSTR* text);
// The UUID of that text (either case); a null or empty text is the nil UUID; anything else is
// RPC_S_INVALID_STRING_UUID.
RPC_STATUS UuidFromStringW(RPC_WSTR text, UUID* uuid);
bool UuidIsNil(const UUID& uuid);

// --- String bindings ---------------------------------------------------------------------------

// "[object@]protseq:[endpoint]" in memory that RpcStringFreeW releases; the object UUID must be
// a UUID text (RPC_S_INVALID_STRING_UUID) and is written in lowercase. A network address or
// options are RPC_S_INVALID_ARG: local endpoints only.
RPC_STATUS RpcStringBindingComposeW(RPC_WSTR object_uuid, RPC_WSTR protseq, RPC_WSTR network_address, RPC_WSTR endpoint,
                                    RPC_WSTR options, RPC_WSTR* string_binding);
// The parts of a string binding, each (when asked for) a string for RpcStringFreeW; absent
// parts are empty strings. RPC_S_INVALID_STRING_BINDING for a malformed text,
// RPC_S_INVALID_STRING_UUID for an object part that is no UUID.
RPC_STATUS RpcStringBindingParseW(RPC_WSTR string_binding, RPC_WSTR* object_uuid, RPC_WSTR* protseq,
                                  RPC_WSTR* network_address, RPC_WSTR* endpoint, RPC_WSTR* options);
// Frees a string of this layer and sets the pointer to null.
RPC_STATUS RpcStringFreeW(RPC_WSTR* string);

// --- Client bindings ---------------------------------------------------------------------------

// A binding to the endpoint (and object) of a string binding: "ncalrpc" (any case) only, else
// RPC_S_PROTSEQ_NOT_SUPPORTED; a malformed text is RPC_S_INVALID_STRING_BINDING, a bad object
// part RPC_S_INVALID_STRING_UUID; an endpoint that cannot name a socket (empty, '/', "." or
// "..", longer than 255 bytes) is RPC_S_INVALID_ENDPOINT_FORMAT. Nothing is contacted yet.
RPC_STATUS RpcBindingFromStringBindingW(RPC_WSTR string_binding, RPC_BINDING_HANDLE* binding);
// Layer-only: the pid of the server process at the other end of the binding's connection
// (SO_PEERCRED when the connection was made), opening the connection when the binding has none
// or its connection broke (the statuses of that opening, as RpcCallProcedure raises them); the
// binding's next call goes over that connection unless it breaks meanwhile.
RPC_STATUS RpcBindingInqServerPID(RPC_BINDING_HANDLE binding, ULONG* pid);
// RPC_C_OPT_CALL_TIMEOUT only (others RPC_S_INVALID_ARG); 0 removes the limit (for
// RpcCallLocalProcedure, and for RpcCallProcedure on a thread serving a call: restores the
// default, kDefaultRpcCallTimeoutMs).
RPC_STATUS RpcBindingSetOption(RPC_BINDING_HANDLE binding, ULONG option, ULONG_PTR value);
// Frees the binding and sets the handle to null; an unknown handle is RPC_S_INVALID_BINDING.
// Context handles opened through it keep their connection.
RPC_STATUS RpcBindingFree(RPC_BINDING_HANDLE* binding);
// The string binding of a client binding, or of the server binding of a call in progress
// (the object UUID the caller used and the endpoint it reached).
RPC_STATUS RpcBindingToStringBindingW(RPC_BINDING_HANDLE binding, RPC_WSTR* string_binding);

// Layer-only: one call of `procedure` of the interface with bytes its stubs encoded themselves;
// the server's 32-bit answer goes to *result. Each call has a connection of its own. The
// server must run as root, as this process's effective user or as an account of
// QEL_RPC_ALLOWED_UIDS (SO_PEERCRED), checked before anything is sent: RPC_S_ACCESS_DENIED
// otherwise. No server (no socket, a link or another file in its place, nobody listening):
// RPC_S_SERVER_UNAVAILABLE. A broken exchange: RPC_S_CALL_FAILED; the call's limit (default
// kDefaultRpcCallTimeoutMs) passed: RPC_S_CALL_CANCELLED. Statuses, never raised.
RPC_STATUS RpcCallLocalProcedure(RPC_BINDING_HANDLE binding, const RPC_SYNTAX_IDENTIFIER& interface_id, ULONG procedure,
                                 const void* arguments, std::size_t argument_bytes, ULONG* result);

// Layer-only: the socket path of an "ncalrpc" endpoint (long names hashed); "" when the
// endpoint cannot name one.
std::string LocalRpcEndpointPath(const std::wstring& endpoint);

// --- Servers -----------------------------------------------------------------------------------

// Opens an endpoint: a socket in the RPC folder, bound under an flock of its name, mode 0600
// (0666 when QEL_RPC_ALLOWED_UIDS admits other accounts: admission is by SO_PEERCRED), served
// at once (every registration listens automatically). `max_calls` is not used (as for every
// local protocol sequence): calls are bounded by their interface's count (RpcServerRegisterIf2),
// the listen backlog is the system's (SOMAXCONN). A live listener of that name, in this or another process: RPC_S_DUPLICATE_ENDPOINT; a socket
// file nobody listens on is stale and replaced. The security descriptor is not read: the
// socket's mode and the uid list stand for it. RPC_S_CANT_CREATE_ENDPOINT when the folder is
// unsafe (a link, writable by group or others) or the socket cannot be made;
// RPC_S_OUT_OF_RESOURCES when no thread can be made to serve it. Peers are held to the limits of
// the QEL_RPC_* settings (connections per process, per account and in all, frame and idle time,
// large frames; see the layer's README).
RPC_STATUS RpcServerUseProtseqEpW(RPC_WSTR protseq, unsigned max_calls, RPC_WSTR endpoint, void* security_descriptor);
// Layer-only: stops serving an endpoint of this process: the listener and every connection end
// (their context handles run down), the socket file is removed. RPC_S_INVALID_ENDPOINT_FORMAT
// for an endpoint this process does not serve.
RPC_STATUS RpcServerCloseEndpointW(RPC_WSTR endpoint);

// Registers the interface for a manager type (nil or null: the default routines of the
// interface; else `manager_epv`, a table of rpc_routine of the interface's procedure count).
// At most `max_calls` calls of it run at once (beyond: RPC_S_SERVER_TOO_BUSY); `max_rpc_size`
// bounds a call's bytes (a larger one is refused with RPC_X_BAD_STUB_DATA when its header comes,
// its body dropped unread); the security callback is not supported (87 when given). A call that
// finds no thread to run on is refused with RPC_S_OUT_OF_RESOURCES.
RPC_STATUS RpcServerRegisterIf2(RPC_IF_HANDLE interface_spec, UUID* manager_type, RPC_MGR_EPV* manager_epv,
                                unsigned flags, unsigned max_calls, unsigned max_rpc_size,
                                RPC_IF_CALLBACK_FN* security_callback);
RPC_STATUS RpcServerRegisterIf(RPC_IF_HANDLE interface_spec, UUID* manager_type, RPC_MGR_EPV* manager_epv);
// Removes the registration of that manager type (null: every one); calls in progress finish.
// With `rundown_context_handles`, the context handles that the interface's calls made run down.
RPC_STATUS RpcServerUnregisterIfEx(RPC_IF_HANDLE interface_spec, UUID* manager_type, int rundown_context_handles);
// Maps an object UUID to a manager type (null or nil type: removes the mapping). Calls for an
// object without a type use the nil type's registration.
RPC_STATUS RpcObjectSetType(UUID* object_uuid, UUID* type_uuid);
RPC_STATUS RpcIfInqId(RPC_IF_HANDLE interface_spec, RPC_IF_ID* interface_id);

// --- The caller of the call in progress (binding null: this thread's call) ---------------------

// The caller's pid from SO_PEERCRED; RPC_S_NO_CALL_ACTIVE outside a call.
RPC_STATUS I_RpcBindingInqLocalClientPID(RPC_BINDING_HANDLE binding, ULONG* pid);
// Layer-only: the number of the connection the call came over (never 0, unique in the process),
// so that a server can bound what one connection of a peer makes it hold; RPC_S_NO_CALL_ACTIVE
// outside a call.
RPC_STATUS RpcBindingInqCallConnection(RPC_BINDING_HANDLE binding, ULONGLONG* connection);
// Layer-only: the user SID of the call's caller, as its tokens name the caller's uid, without
// making a token (which reads the account's groups), so that a server can count what each
// account holds on every call; RPC_S_NO_CALL_ACTIVE outside a call.
RPC_STATUS RpcBindingInqCallerSid(RPC_BINDING_HANDLE binding, SID* sid);
// Marks the serving thread as the caller's uid (and its groups) until RpcRevertToSelf, so that
// OpenThreadToken gives that identity's token. The thread's Linux credentials do not change.
RPC_STATUS RpcImpersonateClient(RPC_BINDING_HANDLE binding);
RPC_STATUS RpcRevertToSelf();

// --- The endpoint mapper -----------------------------------------------------------------------

// One entry per (binding, object) for the interface, each a file of its own in
// <RPC folder>/epmap/ written atomically and naming this process; a later registration of the
// same (interface, object, endpoint) replaces it. The bindings are client bindings of this
// process's endpoints. No object vector: the nil object.
RPC_STATUS RpcEpRegisterW(RPC_IF_HANDLE interface_spec, RPC_BINDING_VECTOR* bindings, UUID_VECTOR* objects,
                          RPC_WSTR annotation);
// Removes this process's entries of those bindings and objects.
RPC_STATUS RpcEpUnregister(RPC_IF_HANDLE interface_spec, RPC_BINDING_VECTOR* bindings, UUID_VECTOR* objects);
// An inquiry of the local mapper (`mapper_binding` must be null): every entry
// (RPC_C_EP_ALL_ELTS) or those of one interface (RPC_C_EP_MATCH_BY_IF; versions: RPC_C_VERS_ALL
// only). Entries whose process is gone or that do not read as entries are skipped.
RPC_STATUS RpcMgmtEpEltInqBegin(RPC_BINDING_HANDLE mapper_binding, ULONG inquiry_type, RPC_IF_ID* interface_id,
                                ULONG version_option, UUID* object_uuid, RPC_EP_INQ_HANDLE* inquiry);
// The next entry: its interface, a new client binding (freed by the caller), object and
// annotation (each when asked for); RPC_X_NO_MORE_ENTRIES at the end.
RPC_STATUS RpcMgmtEpEltInqNextW(RPC_EP_INQ_HANDLE inquiry, RPC_IF_ID* interface_id, RPC_BINDING_HANDLE* binding,
                                UUID* object_uuid, RPC_WSTR* annotation);
RPC_STATUS RpcMgmtEpEltInqDone(RPC_EP_INQ_HANDLE* inquiry);

}  // namespace qel::platform
