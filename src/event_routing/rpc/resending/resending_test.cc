// Resending between this process and the second one: asks under the peer's masks, refusals,
// kinds named by the mask's prefix, asking twice, the targets of a connection that ends, the
// result events, an ask repeated when a stopped peer announces itself, and an asker whose
// connection name carries an object UUID.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "event_routing/client.h"
#include "event_routing/rpc/endpoint/endpoint.h"
#include "event_routing/rpc/resending/resend_result.h"
#include "event_routing/rpc/testing/module_fixture.h"
#include "gate.h"
#include "log/testing/log_capture.h"
#include "serialization/holders.h"

namespace qel::event_routing::rpc::resending_tests {
namespace {

using event::ask_to_resend_to_me_result;
using testing::event_recorder;
using testing::guid_of;
using testing::ModuleFixture;
using testing::peer_process;

// The log check further down expects this same status in decimal, 2147942405, beside its
// hexadecimal form.
constexpr std::uint32_t kRefused = 0x80070005u;
// Expected in two situations: an ask to a peer that has not started, and an ask served by an
// endpoint that is shutting down.
constexpr std::uint32_t kNotRunning = 0x80004005u;

endpoint_descr named(const std::wstring& name) { return endpoint_descr{name, plain, {}}; }

// Turns the recorded events into typed results, in the order recorded. An event with another data
// type fails the test and is left out, so the list comes back shorter than the recording.
std::vector<ask_to_resend_to_me_result> results_of(event_recorder& recorder) {
  std::vector<ask_to_resend_to_me_result> results;
  for (const auto& seen : recorder.events()) {
    const auto* result = serialization::data_cast<ask_to_resend_to_me_result>(seen.data);
    EXPECT_NE(result, nullptr);
    if (result != nullptr) results.push_back(*result);
    EXPECT_EQ(seen.parameters.at("target_session").number, -3) << "stays in this process";
  }
  return results;
}

class RpcResendingConcurrency : public ModuleFixture {
 protected:
  // The recorders exist before a test body runs, so a result broadcast during its first ask is
  // already counted. Keeping successes and failures apart lets a test wait for one kind and assert
  // that the other stayed empty.
  void SetUp() override {
    ModuleFixture::SetUp();
    succeeded_ = std::make_unique<event_recorder>(DefaultChannel(), "event_routing.rpc.ask_to_resend_to_me.succeeded");
    failed_ = std::make_unique<event_recorder>(DefaultChannel(), "event_routing.rpc.ask_to_resend_to_me.failed");
  }
  void TearDown() override {
    // The recorders were created on the default channel, so they go before the base fixture is
    // torn down, the reverse of SetUp.
    succeeded_.reset();
    failed_.reset();
    ModuleFixture::TearDown();
  }
  // A second process with a plain endpoint of that name (it accepts only "event_routing.*").
  peer_process& PlainPeer(const std::string& name) {
    peer_process& peer = Peer();
    // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void and
    // this one returns the peer.
    EXPECT_EQ(peer.ask("endpoint " + name), "ok");
    return peer;
  }

  std::unique_ptr<event_recorder> succeeded_;
  std::unique_ptr<event_recorder> failed_;
};

TEST_F(RpcResendingConcurrency, AnAskForEventsIsRegisteredUnderTheAcceptedMasks) {
  const std::shared_ptr<impl::RpcEndpoint> x = Open(L"x_end");
  // This mask concerns the events arriving at x_end, while the ask is judged by the peer's masks.
  // Other tests here get an ask accepted with no mask on x_end, but this one also wants the
  // forwarded event delivered.
  x->AddAcceptedEventMask("a.*");
  peer_process& peer = PlainPeer("p_end");
  ASSERT_EQ(peer.ask("accept-events a.*"), "ok");
  event_recorder forwarded(DefaultChannel(), "a.b");
  // No status is read from this call, so the outcome is taken from the succeeded event, where the
  // mask has gained its "[event]" prefix.
  x->AskToResendEventsToMe("a.*", named(L"p_end"), 0);
  ASSERT_TRUE(succeeded_->wait_for(1));
  EXPECT_EQ(results_of(*succeeded_), (std::vector<ask_to_resend_to_me_result>{{L"x_end", L"p_end", "[event]a.*", 0}}));
  EXPECT_EQ(peer.ask("targets event a.*"), "targets 1 registered");
  EXPECT_EQ(peer.ask("targets request a.*"), "targets 0 unregistered");
  ASSERT_EQ(peer.ask("broadcast a.b hello"), "ok");
  ASSERT_TRUE(forwarded.wait_for(1));
  EXPECT_EQ(forwarded.texts(), std::vector<std::wstring>{L"hello"});
  EXPECT_EQ(forwarded.events()[0].parameters.at("rpc_sender_endpoint_name").text, "p_end");
  EXPECT_TRUE(failed_->events().empty());
}

TEST_F(RpcResendingConcurrency, AfterClearAllowedResendingMasksEveryAskIsRefused) {
  log::test::log_capture log;
  const std::shared_ptr<impl::RpcEndpoint> x = Open(L"x_end");
  peer_process& peer = PlainPeer("p_end");
  // Both accept masks are set first, so the refusals below come from the clearing and not from a
  // path the peer would not accept anyway.
  ASSERT_EQ(peer.ask("accept-events a.*"), "ok");
  ASSERT_EQ(peer.ask("accept-requests a.*"), "ok");
  ASSERT_EQ(peer.ask("clear-resending"), "ok");
  EXPECT_EQ(x->AskToResendToMe("[event]a.*", named(L"p_end"), 0), kRefused);
  EXPECT_EQ(x->AskToResendToMe("a.*", named(L"p_end"), 0), kRefused);
  ASSERT_TRUE(failed_->wait_for(2));
  EXPECT_EQ(results_of(*failed_), (std::vector<ask_to_resend_to_me_result>{{L"x_end", L"p_end", "[event]a.*", kRefused},
                                                                           {L"x_end", L"p_end", "a.*", kRefused}}));
  EXPECT_TRUE(log.contains("error",
                           "qel::event_routing::rpc::impl::RpcEndpoint::AskForResending: Asking of 'p_end' for "
                           "resending of '[event]a.*' events/requests/snowballs failed with error 2147942405, "
                           "0x80070005"));
  EXPECT_EQ(peer.ask("targets event a.*"), "targets 0 unregistered");
  // An allowed mask lifts the refusal for its paths only.
  ASSERT_EQ(peer.ask("allow-events a.*"), "ok");
  EXPECT_EQ(x->AskToResendToMe("[event]a.*", named(L"p_end"), 0), 0u);
  EXPECT_EQ(x->AskToResendToMe("[event]b.*", named(L"p_end"), 0), kRefused);
}

TEST_F(RpcResendingConcurrency, AMaskWithoutPrefixAsksForAllThreeKindsOrNone) {
  const std::shared_ptr<impl::RpcEndpoint> x = Open(L"x_end");
  peer_process& peer = PlainPeer("p_end");
  ASSERT_EQ(peer.ask("accept-events a.*"), "ok");
  // Without a prefix the mask stands for events, requests and snowballs together. Events alone
  // would pass, but one refused kind refuses the whole ask and leaves no event target either.
  EXPECT_EQ(x->AskToResendToMe("a.*", named(L"p_end"), 0), kRefused) << "requests and snowballs are not accepted";
  EXPECT_EQ(peer.ask("targets event a.*"), "targets 0 unregistered") << "nothing registered";
  // This one command opens requests and snowballs alike, which is why the loop below finds all
  // three kinds registered.
  ASSERT_EQ(peer.ask("accept-requests a.*"), "ok");
  EXPECT_EQ(x->AskToResendToMe("a.*", named(L"p_end"), 0), 0u);
  for (const char* kind : {"event", "request", "snowball"}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(peer.ask(std::string("targets ") + kind + " a.*"), "targets 1 registered");
  }
}

TEST_F(RpcResendingConcurrency, AskingTwiceLeavesOneTargetTwoAskersGiveTwo) {
  const std::shared_ptr<impl::RpcEndpoint> x = Open(L"x_end");
  const std::shared_ptr<impl::RpcEndpoint> other = Open(L"x2_end");
  peer_process& peer = Peer("p_end");
  EXPECT_EQ(x->AskToResendToMe("[event]t.*", named(L"p_end"), 0), 0u);
  // A repeat from the same endpoint succeeds but adds no target: the count is 1 after two asks and
  // becomes 2 once x2_end asks with the same mask.
  EXPECT_EQ(x->AskToResendToMe("[event]t.*", named(L"p_end"), 0), 0u);
  EXPECT_EQ(peer.ask("targets event t.*"), "targets 1 registered");
  EXPECT_EQ(other->AskToResendToMe("[event]t.*", named(L"p_end"), 0), 0u);
  EXPECT_EQ(peer.ask("targets event t.*"), "targets 2 registered");
  // Successful asks are reported even when they repeat an earlier one, so three asks give three
  // events although only two targets exist.
  ASSERT_TRUE(succeeded_->wait_for(3));
}

// The other asker lives in a process of its own: when the peer then drops its own context to
// x_end, the disconnection announced here makes every endpoint of this process drop its
// context to the peer, so an asker beside x_end would lose its targets too, a moment later.
TEST_F(RpcResendingConcurrency, TheTargetsOfAConnectionGoWithItAndTheirForwardingStops) {
  const std::shared_ptr<impl::RpcEndpoint> x = Open(L"x_end");
  peer_process& peer = Peer("p_end");
  peer_process& other = Peer("q_end");
  EXPECT_EQ(x->AskToResendToMe("[event]g.*", named(L"p_end"), 0), 0u);
  EXPECT_EQ(other.ask("ask all [event]h.* p_end"), "status 0");
  // Proves that the forwarding handler was there before the drop. Without this, the later check
  // that it is gone would also pass if it had never been registered.
  EXPECT_NE(peer.ask("handlers").find("g.*|rpc endpoint: p_end"), std::string::npos);
  // Dropping the outgoing context disconnects its three handles at the peer.
  x->OnPeerDisconnected(impl::FullDescrFromConnectionName(L"p_end"));
  EXPECT_EQ(peer.ask("targets event g.*"), "targets 0 unregistered");
  EXPECT_EQ(peer.ask("handlers").find("g.*|rpc endpoint: p_end"), std::string::npos) << "forwarding ended";
  EXPECT_EQ(peer.ask("targets event h.*"), "targets 1 registered") << "another connection's target stays";
}

TEST_F(RpcResendingConcurrency, RequestsAndSnowballsAreTwoAsksWithTwoResults) {
  const std::shared_ptr<impl::RpcEndpoint> x = Open(L"x_end");
  // The mask and the local handler serve the last check, where the peer's request travels to x_end
  // and is answered with "from_x".
  x->AddAcceptedRequestOrSnoowballMask("m.*");
  const auto answer = testing::AnswerLocally("m.*", L"from_x");
  peer_process& peer = Peer("p_end");
  // One call makes two asks, requests first. Their results arrive as separate events with their
  // own prefixes, hence the wait for two.
  x->AskToResendRequestsAndSnowballsToMe("m.*", named(L"p_end"), 0);
  ASSERT_TRUE(succeeded_->wait_for(2));
  EXPECT_EQ(results_of(*succeeded_),
            (std::vector<ask_to_resend_to_me_result>{{L"x_end", L"p_end", "[request]m.*", 0},
                                                     {L"x_end", L"p_end", "[snowball]m.*", 0}}));
  EXPECT_EQ(peer.ask("targets request m.*"), "targets 1 registered");
  EXPECT_EQ(peer.ask("targets snowball m.*"), "targets 1 registered");
  EXPECT_EQ(peer.ask("targets event m.*"), "targets 0 unregistered");
  EXPECT_EQ(peer.ask("request m.q hi"), "handled from_x") << "the peer's request answered here";
}

TEST_F(RpcResendingConcurrency, AnAskToAStoppedPeerIsRepeatedWhenItAnnouncesItself) {
  const std::shared_ptr<impl::RpcEndpoint> x = Open(L"x_end");
  // With r_end not running, the caller gets a status but neither result event is broadcast. The
  // ask is still remembered, as the later success shows.
  EXPECT_EQ(x->AskToResendToMe("[event]r.*", named(L"r_end"), 0), kNotRunning);
  EXPECT_TRUE(succeeded_->events().empty());
  EXPECT_TRUE(failed_->events().empty()) << "nothing broadcast";
  peer_process& peer = Peer("r_end");
  // Starting the process is not enough: the count stays at 0 until the "initialized" command makes
  // the peer announce itself.
  EXPECT_EQ(peer.ask("targets event r.*"), "targets 0 unregistered");
  ASSERT_EQ(peer.ask("initialized"), "ok");
  ASSERT_TRUE(succeeded_->wait_for(1));
  EXPECT_EQ(results_of(*succeeded_), (std::vector<ask_to_resend_to_me_result>{{L"x_end", L"r_end", "[event]r.*", 0}}));
  EXPECT_EQ(peer.ask("targets event r.*"), "targets 1 registered");
}

TEST_F(RpcResendingConcurrency, AnAskerWithAnObjectUuidIsResentTo) {
  const platform::GUID object = guid_of(L"a1b2c3d4-e5f6-4789-8abc-def012345678");
  const auto x = std::dynamic_pointer_cast<impl::RpcEndpoint>(
      module_->CreateEndpoint(plain_descr(L"x_obj", object), 0, 0, 0, [](std::uint32_t) { return true; }, {}));
  x->AddAcceptedEventMask("u.*");
  EXPECT_EQ(x->GetFullDescr().connection_name, L"binding_str=a1b2c3d4-e5f6-4789-8abc-def012345678@ncalrpc:[x_obj]");
  event_recorder forwarded(DefaultChannel(), "u.b");
  peer_process& peer = Peer("p_end");
  EXPECT_EQ(x->AskToResendToMe("[event]u.*", named(L"p_end"), 0), 0u);
  ASSERT_EQ(peer.ask("broadcast u.b hello"), "ok");
  ASSERT_TRUE(forwarded.wait_for(1));
  // The receiver id is the connection name without its leading "binding_str=". The UUID before the
  // "@" is kept.
  EXPECT_EQ(forwarded.events()[0].parameters.at("rpc_receiver_endpoint_id").text,
            "a1b2c3d4-e5f6-4789-8abc-def012345678@ncalrpc:[x_obj]");
}

TEST_F(RpcResendingConcurrency, TheOwnersTargetsAreTracedAndLastUntilShutdown) {
  log::test::log_capture log;
  const std::shared_ptr<impl::RpcEndpoint> x = Open(L"x_end");
  // No peer is started in this test: the owner registers targets in its own table, and an entry
  // counts its target whether or not p_end is running.
  x->ResendEventsTo("o.*", named(L"p_end"), {});
  x->ResendRequestsOrSnowwballsTo("o.*", named(L"p_end"), {});
  EXPECT_TRUE(log.contains(
      "debug",
      "qel::event_routing::rpc::impl::RpcEndpoint::ResendEventsTo(this=\"ncalrpc:[x_end]\",\"o.*\",(\"p_end\",0))"));
  // The pair is the number of targets and whether the entry is registered, so it goes from {1,
  // true} here to {0, false} after Shutdown.
  EXPECT_EQ(x->ResendEntryState(notification_type::event, "o.*"), (std::pair<std::size_t, bool>{1, true}));
  EXPECT_EQ(x->ResendEntryState(notification_type::snowball, "o.*"), (std::pair<std::size_t, bool>{1, true}));
  x->Shutdown();
  EXPECT_EQ(x->ResendEntryState(notification_type::event, "o.*"), (std::pair<std::size_t, bool>{0, false}));
}

// Shutdown releases the resend table and, once its tasks are done, the task queue. An ask served
// in between once registered a forwarding handler, reading the queue while Shutdown released it
// without the table's lock, and that handler outlived the table. The ask here is let go exactly
// when the table has been released and races the rest of Shutdown.
TEST_F(RpcResendingConcurrency, AnAskServedWhileTheEndpointShutsDownRegistersNothing) {
  // The hook's lambda captures nothing, so it reaches the gate through this static pointer. It is
  // assigned anew in each run because the gate itself lives on the stack.
  static test::gate* released = nullptr;
  test::gate table_released;
  released = &table_released;
  const std::shared_ptr<impl::RpcEndpoint> x = Open(L"x_end");
  impl::ConnectionContextData asker;
  asker.client_pid = 1;
  asker.connection_number = 1u << 30;
  platform::LONG status = 0;
  std::thread ask([&] {
    table_released.pass();
    // The path lies under "event_routing.*", which a plain endpoint accepts, so the status
    // expected below comes from the shutdown and not from a refused path.
    status = x->AskForResendingServerImpl(asker, "[event]event_routing.late", L"late_end", 0, 0);
  });
  // Installed before Shutdown, since otherwise the gate would stay closed and the join below would
  // wait forever.
  impl::testing::set_after_resend_table_released([] { released->open(); });
  x->Shutdown();
  // Joining comes before the checks because the thread writes the status, and before the gate
  // leaves scope because the thread waits on it.
  ask.join();
  // The hook refers to a gate on this stack frame, so a later Shutdown in another test must not
  // find it still installed.
  impl::testing::set_after_resend_table_released(nullptr);
  EXPECT_EQ(static_cast<std::uint32_t>(status), kNotRunning);
  EXPECT_EQ(x->ResendEntryState(notification_type::event, "event_routing.late"),
            (std::pair<std::size_t, bool>{0, false}));
}

}  // namespace
}  // namespace qel::event_routing::rpc::resending_tests
