/*
 * Builds the constant tables that describe the five RPC interfaces to the runtime layer. Parameter
 * lists are combined with serving routines into procedure arrays, and each array goes with a UUID
 * and version into an interface specification. A procedure's place in its array is its wire
 * number, so the arrays must keep the order of the numbers in procs. The routine pointers are also
 * copied into flat tables, which ManagerRoutines hands out for registrations made under a manager
 * type.
 */
#include "event_routing/rpc/wire/interfaces.h"

#include <array>
#include <iterator>

#include "event_routing/rpc/serving/serving.h"

namespace qel::event_routing::rpc {
namespace {

using platform::rpc_param;
using platform::rpc_param_kind;
using platform::rpc_procedure;
using platform::rpc_routine;

constexpr platform::RPC_VERSION kVersion40{4, 0};

// Shared by every table: the parameter lists differ only in their context type.
#define QEL_RPC_EVENT_PARAMS(context)                                                                   \
  {                                                                                                     \
    {rpc_param_kind::in_context, 0, context}, {rpc_param_kind::in_narrow}, {rpc_param_kind::in_narrow}, \
        {rpc_param_kind::in_bytes, 4}, {rpc_param_kind::in_long}, {rpc_param_kind::in_bytes, 6},        \
        {rpc_param_kind::in_long},                                                                      \
  }
// The number after a bytes kind is the position of the long that holds its length, counted from
// the context at 0. Here input bytes at 3 take their length from 4, output bytes at 6 from 7,
// error bytes at 9 from 10 and the parameters at 11 from 12. The lengths of the outgoing buffers
// are in-out, since the serving side has to report them back. Inserting a parameter shifts every
// later number, here and in params.
#define QEL_RPC_REQUEST_PARAMS(context)                                                                 \
  {                                                                                                     \
    {rpc_param_kind::in_context, 0, context}, {rpc_param_kind::in_narrow}, {rpc_param_kind::in_narrow}, \
        {rpc_param_kind::in_bytes, 4}, {rpc_param_kind::in_long}, {rpc_param_kind::out_narrow},         \
        {rpc_param_kind::out_bytes, 7}, {rpc_param_kind::inout_long}, {rpc_param_kind::out_narrow},     \
        {rpc_param_kind::out_bytes, 10}, {rpc_param_kind::inout_long}, {rpc_param_kind::in_bytes, 12},  \
        {rpc_param_kind::in_long},                                                                      \
  }
// Nineteen parameters, 0 to 18. Output and error each appear twice: first as the caller's current
// value with an in length (6 with 7, 12 with 13), then as the new value with an in-out length (9
// with 10, 15 with 16). The order must match the snowball positions in params, which the client
// fills by.
#define QEL_RPC_SNOWBALL_PARAMS(context)                                                                \
  {                                                                                                     \
    {rpc_param_kind::in_context, 0, context}, {rpc_param_kind::in_narrow}, {rpc_param_kind::in_narrow}, \
        {rpc_param_kind::in_bytes, 4}, {rpc_param_kind::in_long}, {rpc_param_kind::in_narrow},          \
        {rpc_param_kind::in_bytes, 7}, {rpc_param_kind::in_long}, {rpc_param_kind::out_narrow},         \
        {rpc_param_kind::out_bytes, 10}, {rpc_param_kind::inout_long}, {rpc_param_kind::in_narrow},     \
        {rpc_param_kind::in_bytes, 13}, {rpc_param_kind::in_long}, {rpc_param_kind::out_narrow},        \
        {rpc_param_kind::out_bytes, 16}, {rpc_param_kind::inout_long}, {rpc_param_kind::in_bytes, 18},  \
        {rpc_param_kind::in_long},                                                                      \
  }

// The 0 before the context type fills the size position, which means nothing for a context. Taking
// the address of kContextA ahead of its definition works because the header declares it and an
// address needs no initialised object.
const rpc_param kConnectA[] = {
    {rpc_param_kind::in_wide}, {rpc_param_kind::in_long}, {rpc_param_kind::out_context, 0, &kContextA}};
const rpc_param kConnectC[] = {
    {rpc_param_kind::in_wide}, {rpc_param_kind::in_long}, {rpc_param_kind::out_context, 0, &kContextC}};
const rpc_param kConnectE[] = {
    {rpc_param_kind::in_wide}, {rpc_param_kind::in_long}, {rpc_param_kind::out_context, 0, &kContextE}};
const rpc_param kCookie[] = {{rpc_param_kind::in_long}};
// The context is in-out so that the serving side can hand back a null handle, which tells the
// caller that the connection is closed.
const rpc_param kDisconnectA[] = {{rpc_param_kind::inout_context, 0, &kContextA}};
const rpc_param kDisconnectC[] = {{rpc_param_kind::inout_context, 0, &kContextC}};
const rpc_param kDisconnectE[] = {{rpc_param_kind::inout_context, 0, &kContextE}};
const rpc_param kEventA[] = QEL_RPC_EVENT_PARAMS(&kContextA);
const rpc_param kEventE[] = QEL_RPC_EVENT_PARAMS(&kContextE);
const rpc_param kRequestA[] = QEL_RPC_REQUEST_PARAMS(&kContextA);
const rpc_param kRequestE[] = QEL_RPC_REQUEST_PARAMS(&kContextE);
const rpc_param kSnowballC[] = QEL_RPC_SNOWBALL_PARAMS(&kContextC);
const rpc_param kSnowballE[] = QEL_RPC_SNOWBALL_PARAMS(&kContextE);
// Only interface A has this procedure, so its context type is written out here instead of coming
// through a macro.
const rpc_param kAskForResending[] = {{rpc_param_kind::in_context, 0, &kContextA},
                                      {rpc_param_kind::in_narrow},
                                      {rpc_param_kind::in_wide},
                                      {rpc_param_kind::in_long},
                                      {rpc_param_kind::in_long}};
const rpc_param kConnectionName[] = {{rpc_param_kind::in_wide}};
// The procedures bound by a binding alone: the lists above without their context, so each
// size parameter moves up by one.
const rpc_param kAdHocEvent[] = {{rpc_param_kind::in_narrow},   {rpc_param_kind::in_narrow},
                                 {rpc_param_kind::in_bytes, 3}, {rpc_param_kind::in_long},
                                 {rpc_param_kind::in_bytes, 5}, {rpc_param_kind::in_long}};
// Twelve parameters against thirteen with a context. The output bytes, for example, sit at 5 and
// name 6, where the list with a context has them at 6 naming 7.
const rpc_param kRequestWithoutContext[] = {
    {rpc_param_kind::in_narrow},  {rpc_param_kind::in_narrow},    {rpc_param_kind::in_bytes, 3},
    {rpc_param_kind::in_long},    {rpc_param_kind::out_narrow},   {rpc_param_kind::out_bytes, 6},
    {rpc_param_kind::inout_long}, {rpc_param_kind::out_narrow},   {rpc_param_kind::out_bytes, 9},
    {rpc_param_kind::inout_long}, {rpc_param_kind::in_bytes, 11}, {rpc_param_kind::in_long}};
// Eighteen parameters; the size positions 4, 7, 10, 13, 16 and 18 of the list with a context
// become 3, 6, 9, 12, 15 and 17.
const rpc_param kSnowballWithoutContext[] = {
    {rpc_param_kind::in_narrow},  {rpc_param_kind::in_narrow},    {rpc_param_kind::in_bytes, 3},
    {rpc_param_kind::in_long},    {rpc_param_kind::in_narrow},    {rpc_param_kind::in_bytes, 6},
    {rpc_param_kind::in_long},    {rpc_param_kind::out_narrow},   {rpc_param_kind::out_bytes, 9},
    {rpc_param_kind::inout_long}, {rpc_param_kind::in_narrow},    {rpc_param_kind::in_bytes, 12},
    {rpc_param_kind::in_long},    {rpc_param_kind::out_narrow},   {rpc_param_kind::out_bytes, 15},
    {rpc_param_kind::inout_long}, {rpc_param_kind::in_bytes, 17}, {rpc_param_kind::in_long}};

#undef QEL_RPC_EVENT_PARAMS
#undef QEL_RPC_REQUEST_PARAMS
#undef QEL_RPC_SNOWBALL_PARAMS

// Takes the parameter count from the array's bound, so count and list cannot drift apart. The list
// is taken by reference and must have static storage, as the tables built from it are used for the
// life of the process.
template <std::size_t N>
constexpr rpc_procedure procedure(const rpc_param (&list)[N], rpc_routine routine) {
  return {list, N, routine};
}

// Array order is the wire number: ServeEvent stands at index 3, which is procs::a_event. Moving or
// inserting an entry would make a peer's call land in another routine with another parameter list.
const rpc_procedure kProceduresA[] = {
    procedure(kConnectA, &impl::ServeConnect),       procedure(kCookie, &impl::ServeConfirmSecureContext),
    procedure(kDisconnectA, &impl::ServeDisconnect), procedure(kEventA, &impl::ServeEvent),
    procedure(kRequestA, &impl::ServeRequest),       procedure(kAskForResending, &impl::ServeAskForResending),
};
// The second entry is written out by hand because its procedure has no parameters, and C++ has no
// zero-length array that the helper could deduce a count from.
const rpc_procedure kProceduresB[] = {
    procedure(kConnectionName, &impl::ServeConnectBack),
    {nullptr, 0, &impl::ServeServedHere},
};
const rpc_procedure kProceduresC[] = {
    procedure(kConnectC, &impl::ServeConnect),
    procedure(kDisconnectC, &impl::ServeDisconnect),
    procedure(kSnowballC, &impl::ServeSnowball),
};
const rpc_procedure kProceduresD[] = {
    procedure(kAdHocEvent, &impl::ServeAdHocEvent),
};
// The connect, disconnect, event, request and snowball routines are the same ones that A or C use;
// only the context type in the parameter lists differs. The two procedures without a context come
// last, as numbers 5 and 6.
const rpc_procedure kProceduresE[] = {
    procedure(kConnectE, &impl::ServeConnect),
    procedure(kDisconnectE, &impl::ServeDisconnect),
    procedure(kEventE, &impl::ServeEvent),
    procedure(kRequestE, &impl::ServeRequest),
    procedure(kSnowballE, &impl::ServeSnowball),
    procedure(kRequestWithoutContext, &impl::ServeRequestWithoutContext),
    procedure(kSnowballWithoutContext, &impl::ServeSnowballWithoutContext),
};

// Every interface is version 4.0.
template <std::size_t N>
constexpr platform::rpc_interface interface_of(const platform::GUID& uuid, const rpc_procedure (&procedures)[N]) {
  return {{uuid, kVersion40}, procedures, N};
}

// Pulls out the routine pointers alone, in the same order, because a manager entry point vector is
// a plain array of functions indexed by procedure number. For A this gives six pointers, with
// ServeDisconnect at index 2.
template <std::size_t N>
constexpr std::array<rpc_routine, N> routines_of(const rpc_procedure (&procedures)[N]) {
  std::array<rpc_routine, N> table{};
  for (std::size_t i = 0; i < N; ++i) table[i] = procedures[i].routine;
  return table;
}

// These stay below the procedure arrays: within one source file, variables that need run-time
// initialisation are initialised in order of definition, and the copies read the arrays.
const std::array kRoutinesA = routines_of(kProceduresA);
const std::array kRoutinesB = routines_of(kProceduresB);
const std::array kRoutinesC = routines_of(kProceduresC);
const std::array kRoutinesD = routines_of(kProceduresD);
const std::array kRoutinesE = routines_of(kProceduresE);

}  // namespace

// The two transfer syntax identifiers are fixed by the RPC protocol, versions included, and are
// not free to be renumbered like a private interface.
const platform::RPC_SYNTAX_IDENTIFIER kNdr20Syntax{
    {0x8a885d04, 0x1ceb, 0x11c9, {0x9f, 0xe8, 0x08, 0x00, 0x2b, 0x10, 0x48, 0x60}}, {2, 0}};
const platform::RPC_SYNTAX_IDENTIFIER kNdr64Syntax{
    {0x71710533, 0xbeba, 0x4937, {0x83, 0x19, 0xb5, 0xdb, 0xef, 0x9c, 0xcc, 0x36}}, {1, 0}};

// The three types share one rundown routine, which the runtime calls for a handle whose client has
// gone without closing it. What keeps them apart is that each is an object of its own, referred to
// by address in the parameter lists.
const platform::rpc_context_type kContextA{"qel_event_routing_rpc_context_a", &impl::RunDownContext};
const platform::rpc_context_type kContextC{"qel_event_routing_rpc_context_c", &impl::RunDownContext};
const platform::rpc_context_type kContextE{"qel_event_routing_rpc_context_e", &impl::RunDownContext};

// UUID and version together are what a client binds to, so changing either cuts off peers built
// with the old value. The specifications keep external linkage, despite being const, because the
// included header declares them extern.
const platform::rpc_interface kInterfaceA =
    interface_of({0xa9332c12, 0x60a0, 0x4032, {0x8f, 0xdf, 0xaf, 0xec, 0x4b, 0x4b, 0x80, 0x02}}, kProceduresA);
const platform::rpc_interface kInterfaceB =
    interface_of({0x623e284e, 0x1070, 0x4112, {0x94, 0xc4, 0xd1, 0x2a, 0xd5, 0x03, 0x43, 0x66}}, kProceduresB);
const platform::rpc_interface kInterfaceC =
    interface_of({0xf2e50b56, 0x92a9, 0x451b, {0x8a, 0x3b, 0x6e, 0x66, 0xe1, 0x0a, 0x60, 0x12}}, kProceduresC);
const platform::rpc_interface kInterfaceD =
    interface_of({0x74103b90, 0x29af, 0x413f, {0xb2, 0x03, 0xa3, 0xeb, 0x4f, 0x7e, 0x95, 0xb8}}, kProceduresD);
const platform::rpc_interface kInterfaceE =
    interface_of({0x56a4cc6d, 0x2f79, 0x4f5d, {0x96, 0x48, 0x2f, 0x52, 0xe5, 0xb1, 0x39, 0xaf}}, kProceduresE);

// Finds the table by the address of the specification, not by its UUID: a copy of kInterfaceA
// would match nothing and yield null. The result points to static storage and is not to be freed.
// A sixth interface needs its own line here as well as an entry in kInterfaces.
platform::RPC_MGR_EPV* ManagerRoutines(const platform::rpc_interface& interface_spec) {
  const rpc_routine* table = nullptr;
  if (&interface_spec == &kInterfaceA) table = kRoutinesA.data();
  if (&interface_spec == &kInterfaceB) table = kRoutinesB.data();
  if (&interface_spec == &kInterfaceC) table = kRoutinesC.data();
  if (&interface_spec == &kInterfaceD) table = kRoutinesD.data();
  if (&interface_spec == &kInterfaceE) table = kRoutinesE.data();
  return const_cast<rpc_routine*>(table);  // the layer reads the table only
}

}  // namespace qel::event_routing::rpc
