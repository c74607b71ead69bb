// The RPC module: its main endpoint, the endpoints it creates and finds, the routing filters it
// hands out, its serving state and Close.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "event_routing/rpc/endpoint/endpoint_descr.h"
#include "event_routing/rpc/endpoint/handshake.h"
#include "event_routing/rpc/module_state.h"
#include "event_routing/rpc/serving/serving.h"
#include "event_routing/rpc/testing/module_fixture.h"
#include "event_routing/rpc/wire/call_args.h"
#include "event_routing/rpc/wire/interfaces.h"
#include "event_routing/rpc/wire/rpc_errors.h"
#include "platform/errhandlingapi.h"
#include "platform/processthreadsapi.h"

namespace qel::event_routing::rpc {
namespace {

namespace p = platform;
using testing::guid_of;
using testing::ModuleFixture;

// Two different objects, so that a lookup with one can miss the id of an endpoint opened with the
// other.
const platform::GUID kObject = guid_of(L"0f0e0d0c-0b0a-4908-8706-050403020100");
const platform::GUID kOtherObject = guid_of(L"11111111-2222-4333-8444-555555555555");

class RpcModule : public ModuleFixture {};
class RpcModuleConcurrency : public ModuleFixture {};
class RpcGenericEventSender : public ModuleFixture {};

TEST_F(RpcModule, BeforeInitializeThereIsNoEndpoint) {
  EXPECT_EQ(module_->GetEndpoint(), nullptr);
  p::DWORD session = 12345;
  ASSERT_TRUE(p::ProcessIdToSessionId(p::GetCurrentProcessId(), &session));
  EXPECT_EQ(module_->GetSessionId(), session);
  EXPECT_EQ(module_->InterfaceVersion(mi::interface_tag<IModule>()), 10u);
}

// GenericEventSender needs the main endpoint at the moment it is constructed. The message is
// compared in full, so rewording it breaks this test. After Initialize the same construction
// succeeds, which ties the refusal to the missing endpoint.
TEST_F(RpcGenericEventSender, WithoutEndpointItRefusesToBeMade) {
  try {
    GenericEventSender sender;
    ADD_FAILURE() << "made";
  } catch (const exceptions::error& e) {
    EXPECT_STREQ(e.what(), "qel::event_routing::rpc::GenericEventSender: rpcEndpoint is NULL.");
  }
  EXPECT_EQ(GetRpcModule()->GetEndpoint(), nullptr);
  module_->Initialize(plain_descr(L"sender_main"), 0, 0, {}, {});
  EXPECT_NO_THROW(GenericEventSender());
}

TEST_F(RpcModule, ASecondInitializeThrowsAndKeepsTheFirstEndpoint) {
  module_->Initialize(plain_descr(L"first"), 0, 3, {}, {});
  const std::shared_ptr<IRpcEndpoint> first = module_->GetEndpoint();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetEndpointDescr().name, L"first");
  // The 3 is the trust level given above. The request handler level is not a parameter of
  // Initialize, which passes 0 to MakeEndpoint.
  EXPECT_EQ(first->GetTrustLevel(), 3);
  EXPECT_EQ(first->GetRequestHandlerLevel(), 0);
  try {
    // Throws at the check of the main endpoint, before MakeEndpoint runs, so neither table gets an
    // entry for the second name, as the FindEndpoint below confirms.
    module_->Initialize(plain_descr(L"second"), 0, 0, {}, {});
    ADD_FAILURE() << "initialized twice";
  } catch (const module_already_initialized& e) {
    EXPECT_STREQ(e.what(), "event_routing::rpc: Module has been already initialized");
    EXPECT_EQ(e.code(), -1);
  }
  EXPECT_EQ(module_->GetEndpoint(), first);
  EXPECT_EQ(module_->FindEndpoint(plain_descr(L"second")), nullptr) << "nothing was opened";
}

// The main endpoint accepts every request and snowball; one made by CreateEndpoint accepts only
// the events under "event_routing.", until its creator adds masks.
TEST_F(RpcModule, TheMainEndpointAcceptsEverythingOthersOnlyTheirMasks) {
  module_->Initialize(plain_descr(L"main"), 0, 0, {}, {});
  const auto main = std::dynamic_pointer_cast<impl::RpcEndpoint>(module_->GetEndpoint());
  const std::shared_ptr<impl::RpcEndpoint> other = Open(L"other");
  // The last path lies under "event_routing.", whose events a created endpoint accepts. As a
  // request it is still refused there, so the event masks do not carry over to requests and
  // snowballs.
  for (const char* path : {"app.settings.GetPropertyOrDefaultInt32", "x", "event_routing.rpc.endpoint.created"}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(main->IsEventAccepted(path));
    EXPECT_TRUE(main->IsRequestOrSnowballAccepted(path));
    EXPECT_FALSE(other->IsRequestOrSnowballAccepted(path));
  }
  EXPECT_TRUE(other->IsEventAccepted("event_routing.rpc.endpoint.created"));
  EXPECT_FALSE(other->IsEventAccepted("app.settings.changed"));
}

// Without a filter of its own the main endpoint filters as the default does, and an endpoint
// made later without one gets the module's.
TEST_F(RpcModule, DefaultAndModuleRoutingFilters) {
  const routing_parameters from_peer{{"rpc_sender_endpoint_name", {0, "peer"}}};
  const routing_parameters plain_parameters;
  const routing_parameters kept_local{{"target_session", {-3, ""}}};
  // No filter is given, so Initialize stores DefaultRoutingFilter. It passes the empty parameters
  // and rejects both those with a sender endpoint name and those with this target session.
  module_->Initialize(plain_descr(L"filtered_main"), 0, 0, {}, {});
  const auto main = std::dynamic_pointer_cast<impl::RpcEndpoint>(module_->GetEndpoint());
  ASSERT_TRUE(main->GetRoutingFilter());
  EXPECT_TRUE(main->GetRoutingFilter()(notification_type::event, plain_parameters, 7));
  EXPECT_FALSE(main->GetRoutingFilter()(notification_type::event, from_peer, 7));
  EXPECT_FALSE(main->GetRoutingFilter()(notification_type::request, kept_local, 7));
  const std::shared_ptr<impl::RpcEndpoint> later = Open(L"filtered_later");
  EXPECT_FALSE(later->GetRoutingFilter()(notification_type::event, from_peer, 7)) << "the module's, the default";

  // A module state can be initialized only once, so trying a filter given by the caller takes a
  // fresh state with no main endpoint.
  impl::testing::ReplaceModuleState();
  module_ = GetRpcModule();
  std::atomic<int> module_filter_calls{0};
  std::atomic<int> own_filter_calls{0};
  module_->Initialize(plain_descr(L"given_main"), 0, 0, {},
                      [&](notification_type, const routing_parameters&, std::uint32_t) {
                        ++module_filter_calls;
                        return true;
                      });
  const auto given_main = std::dynamic_pointer_cast<impl::RpcEndpoint>(module_->GetEndpoint());
  // True for parameters that the default rejects: a given filter replaces the default and is not
  // combined with it.
  EXPECT_TRUE(given_main->GetRoutingFilter()(notification_type::event, from_peer, 7));
  const auto inherits =
      std::dynamic_pointer_cast<impl::RpcEndpoint>(module_->CreateEndpoint(plain_descr(L"inherits"), 0, 0, 0, {}, {}));
  EXPECT_TRUE(inherits->GetRoutingFilter()(notification_type::snowball, from_peer, 7));
  // One call through the main endpoint and one through the endpoint that inherits its filter make
  // 2. The endpoint with a filter of its own adds 1 to the other counter and leaves this one at 2.
  EXPECT_EQ(module_filter_calls.load(), 2);
  const auto own = std::dynamic_pointer_cast<impl::RpcEndpoint>(module_->CreateEndpoint(
      plain_descr(L"own"), 0, 0, 0, {}, [&](notification_type, const routing_parameters&, std::uint32_t) {
        ++own_filter_calls;
        return false;
      }));
  EXPECT_FALSE(own->GetRoutingFilter()(notification_type::event, plain_parameters, 7));
  EXPECT_EQ(own_filter_calls.load(), 1);
  EXPECT_EQ(module_filter_calls.load(), 2);
}

TEST_F(RpcModule, ASecondEndpointOfOneDescriptionReplacesTheFirstInBothTables) {
  const endpoint_descr descr = plain_descr(L"twice", kObject);
  const std::shared_ptr<IRpcEndpoint> first = module_->CreateEndpoint(descr, 0, 0, 0, {}, {});
  // Same description but other levels, 1 and 2. The tables are keyed by texts derived from the
  // description and session, so the levels do not keep the two endpoints apart. The first one
  // lives on through the variable above.
  const std::shared_ptr<IRpcEndpoint> second = module_->CreateEndpoint(descr, 0, 1, 2, {}, {});
  ASSERT_NE(first, second);
  EXPECT_EQ(module_->FindEndpoint(descr), second);
  const std::shared_ptr<impl::Module> state = impl::GetModuleState();
  const full_endpoint_descr full = FullDescrForSession(descr, module_->GetSessionId());
  EXPECT_EQ(state->FindEndpointById(full.id), second);
  EXPECT_EQ(state->FindEndpointByBindingWithoutObject(full.binding_without_object), second);
  EXPECT_EQ(full.id, L"0f0e0d0c-0b0a-4908-8706-050403020100@ncalrpc:[twice]");
  EXPECT_EQ(full.binding_without_object, L"ncalrpc:[twice]");
}

// A description whose object UUID differs from the endpoint's, or that has none, still finds the
// endpoint of that name.
TEST_F(RpcModule, FindEndpointThroughTheBindingWithoutObject) {
  const std::shared_ptr<IRpcEndpoint> made = module_->CreateEndpoint(plain_descr(L"named", kObject), 0, 0, 0, {}, {});
  EXPECT_EQ(module_->FindEndpoint(plain_descr(L"named", kObject)), made);
  // The id with this UUID is not in the first table. FindEndpoint then tries "ncalrpc:[named]",
  // under which the endpoint was entered whatever its object.
  EXPECT_EQ(module_->FindEndpoint(plain_descr(L"named", kOtherObject)), made);
  EXPECT_EQ(module_->FindEndpoint(plain_descr(L"named")), made);
  EXPECT_EQ(module_->FindEndpoint(plain_descr(L"unnamed")), nullptr);
  // In session 1 the name would be "named:1", so both lookups miss although the object UUID
  // matches.
  EXPECT_EQ(module_->FindEndpoint(endpoint_descr{L"named", per_session, kObject}), nullptr) << "another name";
}

TEST_F(RpcModule, IsEndpointAliveOnlyForANameSomebodyServes) {
  p::SetLastError(0);
  EXPECT_FALSE(module_->IsEndpointAlive(plain_descr(L"nobody_serves_this"), 0));
  EXPECT_EQ(p::GetLastError(), static_cast<p::DWORD>(p::RPC_S_SERVER_UNAVAILABLE));
  Open(L"alive");
  // Session 0 has no effect on a plain name, so this holds in whatever session the test runs.
  EXPECT_TRUE(module_->IsEndpointAlive(plain_descr(L"alive"), 0));
  EXPECT_FALSE(module_->IsEndpointAlive(endpoint_descr{L"alive", 7, {}}, 0)) << "an empty name";
}

// A context handle resolves through the module's table to a record whose running flag is set
// and whose endpoint is still there.
TEST_F(RpcModule, AContextResolvesToItsEndpointOrAResult) {
  const std::shared_ptr<impl::RpcEndpoint> endpoint = Open(L"resolving");
  const std::shared_ptr<impl::Module> state = impl::GetModuleState();
  struct context_case {
    const char* name;
    bool registered;
    bool running;
    bool endpoint_alive;
    p::LONG result;
  };
  // Each of the first three rows breaks one condition and keeps the others, so its result points
  // to that condition. The last row breaks none.
  const context_case cases[] = {
      {"not in the table", false, true, true, results::unknown_context},
      {"running flag cleared", true, false, true, results::not_accepting},
      {"endpoint gone", true, true, false, results::endpoint_gone},
      {"serving", true, true, true, results::served},  // the endpoint's event serving delivers it
  };
  testing::event_recorder delivered(DefaultChannel(), "event_routing.x");
  for (const context_case& c : cases) {
    SCOPED_TRACE(c.name);
    auto context = std::make_shared<impl::ConnectionContextData>();
    context->running = std::make_shared<std::atomic<bool>>(c.running);
    if (c.endpoint_alive) context->endpoint = endpoint;
    if (c.registered) state->RegisterConnectionContext(context);
    // The context handle given to the routine is the record's address, the same key
    // RegisterConnectionContext uses. `context` keeps the record alive even in the row where the
    // table does not.
    std::vector<p::rpc_arg> event = impl::EventArgs(true, context.get(), "event_routing.x", payload{}, {});
    p::rpc_server_call call{nullptr, event, 0, kInterfaceA.id, procs::a_event};
    impl::ServeEvent(call);
    EXPECT_EQ(call.result, c.result);
    // Also runs for the row that never registered, where it does nothing. Without it the table
    // would keep the records of earlier rows.
    state->WithdrawConnectionContext(context.get());
  }
  // The wait ends at the first event. The count of exactly 1 then shows that none of the three
  // refused rows had delivered anything by that moment.
  ASSERT_TRUE(delivered.wait_for(1));
  EXPECT_EQ(delivered.events().size(), 1u) << "only the context that reaches its endpoint";
}

// Interface B procedure 1 names an endpoint this process serves only when this process calls it.
TEST_F(RpcModuleConcurrency, AClaimFromAnotherProcessChangesNothing) {
  Open(L"claimed");
  testing::peer_process& peer = Peer();
  // The peer has to ask first: served names are never taken out again, so after this process has
  // pinged itself the check for false could not succeed.
  EXPECT_EQ(peer.ask("ping claimed"), "alive");
  EXPECT_FALSE(impl::GetModuleState()->IsServedName(L"claimed"));
  EXPECT_TRUE(module_->IsEndpointAlive(plain_descr(L"claimed"), 0));
  EXPECT_TRUE(impl::GetModuleState()->IsServedName(L"claimed"));
}

// After Close nothing serves: calls that reach a routine find the module not accepting, the
// runtime refuses the rest; the main endpoint stays the module's.
TEST_F(RpcModuleConcurrency, AfterCloseCallsAreRefusedAndTheMainEndpointStays) {
  // The predicate returns true for every caller, so trust is not what refuses the peer's second
  // connect below.
  module_->Initialize(plain_descr(L"closing"), 0, 0, [](std::uint32_t) { return true; }, {});
  const std::shared_ptr<IRpcEndpoint> main = module_->GetEndpoint();
  testing::peer_process& peer = Peer("closing_peer");
  ASSERT_EQ(peer.ask("connect closing"), "ok");
  module_->Close();
  EXPECT_FALSE(impl::AcceptingCalls());
  EXPECT_EQ(module_->GetEndpoint(), main);
  // Close empties the tables, so the search by name fails. The main endpoint sits in a member
  // Close does not touch, which is also why Initialize throws next.
  EXPECT_EQ(module_->FindEndpoint(plain_descr(L"closing")), nullptr);
  EXPECT_THROW(module_->Initialize(plain_descr(L"again"), 0, 0, {}, {}), module_already_initialized);
  // Dropping the old connection first makes the next connect a new attempt and not a reuse of what
  // was opened before Close.
  EXPECT_EQ(peer.ask("drop closing"), "ok");
  EXPECT_EQ(peer.ask("connect closing"), "null") << "a new connection is refused";

  // The routines as the runtime runs them.
  const payload data{"int32", {1, 0, 0, 0}};
  // Its address serves as a context handle that was never registered. A module that accepts calls
  // answers unknown_context to such a handle, so not_accepting shows that the closed state is
  // tested before the handle is looked up.
  int record = 0;
  std::vector<p::rpc_arg> event = impl::EventArgs(true, &record, "event_routing.x", data, {});
  p::rpc_server_call event_call{nullptr, event, 0, kInterfaceA.id, procs::a_event};
  impl::ServeEvent(event_call);
  EXPECT_EQ(event_call.result, results::not_accepting);
  std::vector<p::rpc_arg> request = impl::RequestArgs(true, &record, "x", data, {});
  p::rpc_server_call request_call{nullptr, request, 0, kInterfaceA.id, procs::a_request};
  impl::ServeRequest(request_call);
  EXPECT_EQ(request_call.result, results::not_accepting);
  EXPECT_EQ(impl::RequestReplyOf(request).output, payload{});
  EXPECT_FALSE(request[params::request_output_type].null) << "an allocated empty type text";
  std::vector<p::rpc_arg> connect(3);
  connect[0].text = L"closing_peer";
  // Set to something other than null beforehand, so that the null found after the call is the
  // routine's own doing.
  connect[2].context = &record;
  p::rpc_server_call connect_call{nullptr, connect, 0, kInterfaceA.id, procs::a_connect};
  impl::ServeConnect(connect_call);
  EXPECT_EQ(connect[2].context, nullptr);
  // An ad-hoc event comes without a connection, so the context is null. The refusal here rests on
  // the closed module and not on a handle.
  std::vector<p::rpc_arg> ad_hoc = impl::EventArgs(false, nullptr, "event_routing.x", data, {});
  p::rpc_server_call ad_hoc_call{nullptr, ad_hoc, 0, kInterfaceD.id, procs::d_ad_hoc_event};
  impl::ServeAdHocEvent(ad_hoc_call);
  EXPECT_EQ(ad_hoc_call.result, results::not_accepting);
}

}  // namespace
}  // namespace qel::event_routing::rpc
