// The wire contract of the RPC bridge: the five local RPC interfaces A to E, their procedures
// with the parameters in order, the three context handle types, the result codes and the
// serving routines behind each procedure. The layer marshals the parameters in its own frames
// (platform/rpcndr.h); the tables below fix kind, order and size parameters, so both sides agree.
#pragma once

#include "platform/rpcdce.h"
#include "platform/rpcndr.h"

namespace qel::event_routing::rpc {

// Result codes of the procedures that return a long.
namespace results {
inline constexpr platform::LONG served = 0;
inline constexpr platform::LONG not_accepting = 641;  // module not accepting, or running flag cleared
inline constexpr platform::LONG unknown_context = static_cast<platform::LONG>(0x80070006u);
inline constexpr platform::LONG endpoint_gone = static_cast<platform::LONG>(0x80004005u);  // also a failure
inline constexpr platform::LONG not_implemented = static_cast<platform::LONG>(0x80004001u);
inline constexpr platform::LONG refused = static_cast<platform::LONG>(0x80070005u);
}  // namespace results

// Procedure numbers.
namespace procs {
inline constexpr platform::ULONG a_connect = 0, a_confirm_secure_context = 1, a_disconnect = 2, a_event = 3,
                                 a_request = 4, a_ask_for_resending = 5;
inline constexpr platform::ULONG b_connect_back = 0, b_served_here = 1;
inline constexpr platform::ULONG c_connect = 0, c_disconnect = 1, c_snowball = 2;
inline constexpr platform::ULONG d_ad_hoc_event = 0;
inline constexpr platform::ULONG e_connect = 0, e_disconnect = 1, e_event = 2, e_request = 3, e_snowball = 4,
                                 e_request_without_context = 5, e_snowball_without_context = 6;
}  // namespace procs

// The transfer syntaxes each interface offers; the layer's frames stand for both.
extern const platform::RPC_SYNTAX_IDENTIFIER kNdr20Syntax;
extern const platform::RPC_SYNTAX_IDENTIFIER kNdr64Syntax;

// Strict per interface: a handle of one type is refused by another type's procedures.
extern const platform::rpc_context_type kContextA;
extern const platform::rpc_context_type kContextC;
extern const platform::rpc_context_type kContextE;

extern const platform::rpc_interface kInterfaceA;  // handshake, Disconnect, Event, Request, AskForResending
extern const platform::rpc_interface kInterfaceB;  // connect back, served here
extern const platform::rpc_interface kInterfaceC;  // Connect, Disconnect, Snowball
extern const platform::rpc_interface kInterfaceD;  // AdHocEvent (the endpoint mapper's interface)
extern const platform::rpc_interface kInterfaceE;  // Connect, Disconnect, asynchronous Event, Request, Snowball

// The five in registration order.
inline constexpr const platform::rpc_interface* kInterfaces[] = {&kInterfaceA, &kInterfaceB, &kInterfaceC, &kInterfaceD,
                                                                 &kInterfaceE};

// The manager routine table of an interface (one routine per procedure, in procedure order).
platform::RPC_MGR_EPV* ManagerRoutines(const platform::rpc_interface& interface_spec);

// Parameter positions of the calls that carry a payload, as the client fills them.
namespace params {
// A3 and E2 after their context; D0 and nothing before.
inline constexpr unsigned event_path = 1, event_type = 2, event_data = 3, event_data_length = 4, event_parameters = 5,
                          event_parameters_length = 6, event_count = 7;
// A4 and E3 after their context.
inline constexpr unsigned request_path = 1, request_input_type = 2, request_input = 3, request_input_length = 4,
                          request_output_type = 5, request_output = 6, request_output_length = 7,
                          request_error_type = 8, request_error = 9, request_error_length = 10, request_parameters = 11,
                          request_parameters_length = 12, request_count = 13;
// C2 and E4 after their context.
inline constexpr unsigned snowball_path = 1, snowball_input_type = 2, snowball_input = 3, snowball_input_length = 4,
                          snowball_output_type = 5, snowball_output = 6, snowball_output_length = 7,
                          snowball_new_output_type = 8, snowball_new_output = 9, snowball_new_output_length = 10,
                          snowball_error_type = 11, snowball_error = 12, snowball_error_length = 13,
                          snowball_new_error_type = 14, snowball_new_error = 15, snowball_new_error_length = 16,
                          snowball_parameters = 17, snowball_parameters_length = 18, snowball_count = 19;
}  // namespace params

}  // namespace qel::event_routing::rpc
