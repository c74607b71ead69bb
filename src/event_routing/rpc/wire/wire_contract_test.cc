// The five interfaces' parameters against call and reply bodies that Python's struct module
// built from the wire contract (testing/oracle.py).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "event_routing/routing_parameters.h"
#include "event_routing/rpc/serving/serving.h"
#include "event_routing/rpc/testing/oracle.h"
#include "event_routing/rpc/wire/bindings.h"
#include "event_routing/rpc/wire/call_args.h"
#include "event_routing/rpc/wire/interfaces.h"
#include "platform/rpc/wire.h"

namespace qel::event_routing::rpc {
namespace {

namespace p = platform;
namespace wire = platform::rpc;
using testing::as_vector;

// Eight different bytes, so that a swapped order or a lost half shows in the comparison.
constexpr std::uint64_t kContextId = 0x0102030405060708;
// One character beyond ASCII and one beyond the basic plane. The latter takes a surrogate pair, so
// the 11 characters are 12 UTF-16 units, and a length counted in characters would not match.
const std::wstring kName = L"endpoint_\u00e9\U0001F600";
const std::string kPath = "event_routing.test";
// The value 5 as a little-endian int32.
const payload kData{"int32", {5, 0, 0, 0}};
const payload kOutput{"string", {'a', 'b', 'c'}};

// One parameter with a negative number and a text, one with a positive number and an empty text,
// in the byte form in which the calls carry them.
std::vector<std::uint8_t> parameter_bytes() {
  routing_parameters parameters;
  parameters["target_session"] = {-2, "any"};
  parameters["rpc_call_timeout_ms"] = {250, ""};
  return event_routing::detail::RoutingParametersToBytes(parameters);
}

const std::map<std::string, std::string>& oracle() {
  // Kept for the whole run, so the oracle is asked once and not by each test.
  static const std::map<std::string, std::string> cases = testing::oracle_bytes("wire");
  return cases;
}

// This and the two builders below set one field of an argument and leave the others at their
// defaults: number for integers, text for wide strings, bytes for narrow ones.
p::rpc_arg number(p::LONG value) {
  p::rpc_arg arg;
  arg.number = value;
  return arg;
}

p::rpc_arg wide(const std::wstring& text) {
  p::rpc_arg arg;
  arg.text = text;
  return arg;
}

p::rpc_arg narrow(const std::string& text) {
  p::rpc_arg arg;
  arg.bytes = text;
  return arg;
}

// The name is the key of the oracle's bytes: interface letter, procedure number, then the kind of
// body. The arguments come from a function, so each test builds its own.
struct call_case {
  const char* name;
  const p::rpc_interface* interface_spec;
  p::ULONG procedure;
  std::function<std::vector<p::rpc_arg>()> args;
};

// The client's arguments of every procedure, as the callers build them.
std::vector<call_case> call_cases(const payload& error) {
  const std::vector<std::uint8_t> parameters = parameter_bytes();
  // The third argument stays at its default: it is the context, whose id travels in a list beside
  // the arguments and is filled in by the reply.
  auto connect = [] { return std::vector<p::rpc_arg>{wide(kName), number(-5), p::rpc_arg{}}; };
  auto context = [] { return std::vector<p::rpc_arg>{p::rpc_arg{}}; };
  auto event = [=](bool with_context) {
    return [=] { return impl::EventArgs(with_context, nullptr, kPath, kData, parameters); };
  };
  auto request = [=](bool with_context) {
    return [=] { return impl::RequestArgs(with_context, nullptr, kPath, kData, parameters); };
  };
  // The lambdas capture by copy, and this holds for the error too, although it is a reference
  // here. The returned cases outlive this function, and the tests pass a temporary as the error.
  auto snowball = [=](bool with_context) {
    return [=] { return impl::SnowballArgs(with_context, nullptr, kPath, kData, kOutput, error, parameters); };
  };
  // There are 19 cases, 6, 2, 3, 1 and 7 for A to E, which is the procedure count of each
  // interface as checked below. A new procedure needs a case here and bytes in the oracle. D0, E5
  // and E6 are built without a context.
  return {
      {"A0.call", &kInterfaceA, procs::a_connect, connect},
      {"A1.call", &kInterfaceA, procs::a_confirm_secure_context, [] { return std::vector<p::rpc_arg>{number(42)}; }},
      {"A2.call", &kInterfaceA, procs::a_disconnect, context},
      {"A3.call", &kInterfaceA, procs::a_event, event(true)},
      {"A4.call", &kInterfaceA, procs::a_request, request(true)},
      {"A5.call", &kInterfaceA, procs::a_ask_for_resending,
       [] {
         return std::vector<p::rpc_arg>{p::rpc_arg{}, narrow("event_routing.*"), wide(kName), number(0), number(3)};
       }},
      {"B0.call", &kInterfaceB, procs::b_connect_back, [] { return std::vector<p::rpc_arg>{wide(kName)}; }},
      {"B1.call", &kInterfaceB, procs::b_served_here, [] { return std::vector<p::rpc_arg>{}; }},
      {"C0.call", &kInterfaceC, procs::c_connect, connect},
      {"C1.call", &kInterfaceC, procs::c_disconnect, context},
      {"C2.call", &kInterfaceC, procs::c_snowball, snowball(true)},
      {"D0.call", &kInterfaceD, procs::d_ad_hoc_event, event(false)},
      {"E0.call", &kInterfaceE, procs::e_connect, connect},
      {"E1.call", &kInterfaceE, procs::e_disconnect, context},
      {"E2.call", &kInterfaceE, procs::e_event, event(true)},
      {"E3.call", &kInterfaceE, procs::e_request, request(true)},
      {"E4.call", &kInterfaceE, procs::e_snowball, snowball(true)},
      {"E5.call", &kInterfaceE, procs::e_request_without_context, request(false)},
      {"E6.call", &kInterfaceE, procs::e_snowball_without_context, snowball(false)},
  };
}

// The context ids of a call: kContextId for each context parameter.
std::vector<std::uint64_t> context_ids(const p::rpc_procedure& procedure) {
  // One entry per parameter, so that an index means the same in both lists; a connect with its
  // context in third place gives 0, 0, kContextId.
  std::vector<std::uint64_t> ids(procedure.param_count, 0);
  for (unsigned i = 0; i < procedure.param_count; ++i)
    if (wire::is_context(procedure.params[i].kind)) ids[i] = kContextId;
  return ids;
}

// The error value of the reply cases: Python's one-record chain.
payload oracle_error() {
  static const std::string chain = testing::oracle_bytes("remote").at("one");
  return {"struct qel::event_routing::remote_exception_data", as_vector(chain)};
}

// Peers find an interface by its UUID and version and a procedure by its number, so a change to
// any of these breaks them even when both ends of this code still agree.
TEST(RpcWireContract, EveryProcedureTableHoldsTogether) {
  // In the order of kInterfaces, as are the UUIDs below.
  const unsigned counts[] = {6, 2, 3, 1, 7};
  const wchar_t* const uuids[] = {L"a9332c12-60a0-4032-8fdf-afec4b4b8002", L"623e284e-1070-4112-94c4-d12ad5034366",
                                  L"f2e50b56-92a9-451b-8a3b-6e66e10a6012", L"74103b90-29af-413f-b203-a3eb4f7e95b8",
                                  L"56a4cc6d-2f79-4f5d-9648-2f52e5b139af"};
  for (std::size_t i = 0; i < std::size(kInterfaces); ++i) {
    SCOPED_TRACE(i);
    const p::rpc_interface& interface_spec = *kInterfaces[i];
    EXPECT_EQ(interface_spec.procedure_count, counts[i]);
    EXPECT_EQ(impl::UuidToText(interface_spec.id.SyntaxGUID), uuids[i]);
    EXPECT_EQ(interface_spec.id.SyntaxVersion.MajorVersion, 4);
    EXPECT_EQ(interface_spec.id.SyntaxVersion.MinorVersion, 0);
    for (unsigned procedure = 0; procedure < interface_spec.procedure_count; ++procedure)
      EXPECT_TRUE(wire::valid_procedure(interface_spec.procedures[procedure])) << procedure;
  }
}

// The published identifiers of the two NDR encodings. Client and server agree on one of them when
// they bind, so they have to match to the last digit.
TEST(RpcWireContract, TransferSyntaxes) {
  EXPECT_EQ(impl::UuidToText(kNdr20Syntax.SyntaxGUID), L"8a885d04-1ceb-11c9-9fe8-08002b104860");
  EXPECT_EQ(kNdr20Syntax.SyntaxVersion.MajorVersion, 2);
  EXPECT_EQ(impl::UuidToText(kNdr64Syntax.SyntaxGUID), L"71710533-beba-4937-8319-b5dbef9ccc36");
  EXPECT_EQ(kNdr64Syntax.SyntaxVersion.MajorVersion, 1);
}

TEST(RpcWireContract, CallsMarshalAsPythonBuildsThem) {
  for (const call_case& c : call_cases(oracle_error())) {
    SCOPED_TRACE(c.name);
    const p::rpc_procedure& procedure = c.interface_spec->procedures[c.procedure];
    const std::vector<p::rpc_arg> args = c.args();
    // Stops here on a wrong number of arguments, so that the encoder is not given lists of
    // different lengths.
    ASSERT_EQ(args.size(), procedure.param_count);
    // The whole body is compared, padding included, not just the values in it.
    EXPECT_EQ(wire::encode_call_body(procedure, args, context_ids(procedure)), oracle().at(c.name));
  }
}

// The opposite direction of the test above: the oracle's bytes are decoded and must give what the
// client put in.
TEST(RpcWireContract, PythonCallsUnmarshalIntoTheCallersArguments) {
  for (const call_case& c : call_cases(oracle_error())) {
    SCOPED_TRACE(c.name);
    const p::rpc_procedure& procedure = c.interface_spec->procedures[c.procedure];
    const std::vector<p::rpc_arg> expected = c.args();
    std::vector<p::rpc_arg> args;
    std::vector<std::uint64_t> ids;
    ASSERT_TRUE(wire::decode_call_body(procedure, oracle().at(c.name), args, ids));
    ASSERT_EQ(args.size(), expected.size());
    for (unsigned i = 0; i < procedure.param_count; ++i) {
      SCOPED_TRACE(i);
      // An out parameter has no bytes in the call body, so there is nothing to compare.
      if (!wire::travels_in(procedure.params[i].kind)) continue;
      // A context comes out as an id in the separate list, not as a value in the arguments.
      if (wire::is_context(procedure.params[i].kind)) {
        EXPECT_EQ(ids[i], kContextId);
        continue;
      }
      // All three fields are compared whatever the parameter's kind, so a value decoded into the
      // wrong field is noticed as well.
      EXPECT_EQ(args[i].number, expected[i].number);
      EXPECT_EQ(args[i].bytes, expected[i].bytes);
      EXPECT_EQ(args[i].text, expected[i].text);
    }
  }
}

// The serving side's outs of a request or snowball whose context is unknown, and of the procedures
// not implemented.
TEST(RpcWireContract, EmptyOutsMarshalAsPythonBuildsThem) {
  struct reply_case {
    const char* name;
    const p::rpc_interface* interface_spec;
    p::ULONG procedure;
    p::rpc_routine routine;
  };
  const reply_case cases[] = {
      {"A4.empty", &kInterfaceA, procs::a_request, &impl::ServeRequest},
      {"C2.empty", &kInterfaceC, procs::c_snowball, &impl::ServeSnowball},
      {"E5.reply", &kInterfaceE, procs::e_request_without_context, &impl::ServeRequestWithoutContext},
      {"E6.reply", &kInterfaceE, procs::e_snowball_without_context, &impl::ServeSnowballWithoutContext},
  };
  for (const reply_case& c : cases) {
    SCOPED_TRACE(c.name);
    const p::rpc_procedure& procedure = c.interface_spec->procedures[c.procedure];
    // Default arguments hold no context, which leads the first two routines to their answer for an
    // unknown one.
    std::vector<p::rpc_arg> args(procedure.param_count);
    p::rpc_server_call call{nullptr, args, 0, c.interface_spec->id, c.procedure};
    c.routine(call);
    // The result the routine set is encoded along with its outs, so the comparison covers both.
    EXPECT_EQ(wire::encode_reply_body(procedure, call.result, args, context_ids(procedure)), oracle().at(c.name));
  }
}

TEST(RpcWireContract, PythonRepliesGiveTheCallersOutValues) {
  const payload error = oracle_error();
  {
    SCOPED_TRACE("request");
    const p::rpc_procedure& procedure = kInterfaceA.procedures[procs::a_request];
    // Starts from the client's own call arguments, as a real call does: the decoder puts the out
    // values into the same list, and RequestReplyOf picks them from there.
    std::vector<p::rpc_arg> args = impl::RequestArgs(true, nullptr, kPath, kData, parameter_bytes());
    std::vector<std::uint64_t> ids(procedure.param_count);
    // Starts at -1, so the 0 expected below has to come from the reply's bytes.
    p::LONG result = -1;
    ASSERT_TRUE(wire::decode_reply_body(procedure, oracle().at("A4.reply"), result, args, ids));
    EXPECT_EQ(result, 0);
    const request_reply reply = impl::RequestReplyOf(args);
    EXPECT_EQ(reply.output, kOutput);
    EXPECT_EQ(reply.error, error);
    // The output "abc" has three bytes, and the length travels as a parameter of its own.
    EXPECT_EQ(args[params::request_output_length].number, 3);
  }
  {
    SCOPED_TRACE("snowball");
    // Interface C carries the snowball here; its reply gives a new output and a new error, each as
    // type and data.
    const p::rpc_procedure& procedure = kInterfaceC.procedures[procs::c_snowball];
    std::vector<p::rpc_arg> args = impl::SnowballArgs(true, nullptr, kPath, kData, kOutput, error, parameter_bytes());
    std::vector<std::uint64_t> ids(procedure.param_count);
    p::LONG result = -1;
    ASSERT_TRUE(wire::decode_reply_body(procedure, oracle().at("C2.reply"), result, args, ids));
    const snowball_reply reply = impl::SnowballReplyOf(args);
    EXPECT_EQ(reply.new_output, kOutput);
    EXPECT_EQ(reply.new_error, error);
  }
  {
    SCOPED_TRACE("empty request");
    const p::rpc_procedure& procedure = kInterfaceA.procedures[procs::a_request];
    std::vector<p::rpc_arg> args = impl::RequestArgs(true, nullptr, kPath, kData, parameter_bytes());
    std::vector<std::uint64_t> ids(procedure.param_count);
    p::LONG result = 0;
    ASSERT_TRUE(wire::decode_reply_body(procedure, oracle().at("A4.empty"), result, args, ids));
    EXPECT_EQ(result, results::unknown_context);
    // Null and empty differ on the wire: the type is a present text of no characters, while the
    // output is a null pointer. The error still reads as a default payload.
    EXPECT_FALSE(args[params::request_output_type].null);  // an allocated empty text
    EXPECT_TRUE(args[params::request_output].null);
    EXPECT_EQ(impl::RequestReplyOf(args).error, payload{});
  }
  {
    SCOPED_TRACE("connect");
    const p::rpc_procedure& procedure = kInterfaceA.procedures[procs::a_connect];
    // Default arguments are enough here, since only the context and the result are of interest in
    // a connect's reply.
    std::vector<p::rpc_arg> args(procedure.param_count);
    std::vector<std::uint64_t> ids(procedure.param_count);
    p::LONG result = -1;
    ASSERT_TRUE(wire::decode_reply_body(procedure, oracle().at("A0.reply"), result, args, ids));
    EXPECT_EQ(ids[2], kContextId);
    // Decoded into the same lists on purpose: the refused reply must overwrite the id of the reply
    // before it with 0, or the client would go on with a context it was not given.
    ASSERT_TRUE(wire::decode_reply_body(procedure, oracle().at("A0.refused"), result, args, ids));
    EXPECT_EQ(ids[2], 0u);
  }
}

}  // namespace
}  // namespace qel::event_routing::rpc
