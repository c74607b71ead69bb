// What a peer process can make an endpoint hold in its own name is bounded per peer and goes with
// the peer's connection: the custom-as-JSON entry, the resend targets it asks for, the monitors it
// starts and the channels made for them, the request redirections it makes. The peers are the tests' helper program;
// the memory of a serving peer is read from /proc.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "event_routing/client.h"
#include "event_routing/rpc/endpoint/endpoint.h"
#include "event_routing/rpc/module_state.h"
#include "event_routing/rpc/testing/tool_fixture.h"
#include "event_routing/rpc/tools/monitoring.h"
#include "event_routing/rpc/tools/redirection.h"
#include "process_memory.h"
#include "sandbox.h"

namespace qel::event_routing::rpc::peer_bounds_tests {
namespace {

using testing::disconnect_recorder;
using testing::ModuleFixture;
using testing::peer_process;
using testing::ToolFixture;

endpoint_descr named(const std::wstring& name) { return endpoint_descr{name, plain, {}}; }

class RpcPeerBounds : public ModuleFixture {
 protected:
  // A peer whose freed memory goes back at once (no sanitizer quarantine), so that its resident
  // set shows what it holds.
  peer_process& MeasuredPeer(const std::string& name) {
    const char* inherited = std::getenv("ASAN_OPTIONS");
    std::string options = inherited != nullptr && *inherited != '\0' ? std::string(inherited) + ":" : std::string();
    options += "quarantine_size_mb=0";
    peers_.push_back(std::make_unique<peer_process>(qel::test::sandbox_path("rpc"), std::vector<std::string>{},
                                                    std::vector<std::string>{"ASAN_OPTIONS=" + options}));
    peer_process& peer = *peers_.back();
    EXPECT_TRUE(peer.started());
    EXPECT_EQ(peer.ask("init " + name + " 0 0"), "ok");
    return peer;
  }
};

TEST_F(RpcPeerBounds, ACustomAsJsonRequestSetsOnlyTheAskersOwnEntryUntilItsConnectionEnds) {
  const std::shared_ptr<impl::RpcEndpoint> x = Open(L"x_end");
  x->AddAcceptedRequestOrSnoowballMask(impl::kCustomToJsonTranslationPath);
  peer_process& a = Peer("a_end");
  peer_process& b = Peer("b_end");
  ASSERT_EQ(b.ask("connect x_end"), "ok");
  ASSERT_EQ(a.ask("translation x_end b_end"), "ok");
  EXPECT_FALSE(x->PeerWantsCustomAsJson(L"b_end")) << "one peer cannot make this endpoint send JSON to another";
  EXPECT_TRUE(x->PeerWantsCustomAsJson(L"a_end")) << "the asker's own entry, whatever name it wrote";
  ASSERT_EQ(a.ask("drop x_end"), "ok");  // its three Disconnects, answered before the reply
  EXPECT_FALSE(x->PeerWantsCustomAsJson(L"a_end")) << "gone with the connection";
}

// A hundred thousand requests, each naming another sender, once left as many entries behind.
TEST_F(RpcPeerBounds, AHundredThousandCustomAsJsonRequestsHoldOneEntry) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 25'000;
  peer_process& p = MeasuredPeer("p_end");
  const std::shared_ptr<impl::RpcEndpoint> x = Open(L"x_end");
  const auto flood = [&](int first, int count) {
    for (int i = first; i < first + count; ++i) {
      serialization::holder_ptr output;
      serialization::holder_ptr error;
      try {
        x->SendRequest(named(L"p_end"), 0, impl::kCustomToJsonTranslationPath, nullptr, output, error,
                       {{"rpc_sender_endpoint_full_name", {0, "invented_" + std::to_string(i)}}});
      } catch (const request_was_not_processed&) {
        // The request is recorded, never handled.
      }
    }
  };
  flood(0, 1000);  // the connection and the first allocations of both sides
  const std::int64_t before = test::process_status_kib("VmRSS", static_cast<int>(p.pid()));
  ASSERT_GT(before, 0);
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) senders.emplace_back(flood, 1000 + t * kPerThread, kPerThread);
  for (std::thread& sender : senders) sender.join();
  const std::int64_t grown = test::process_status_kib("VmRSS", static_cast<int>(p.pid())) - before;
  RecordProperty("peer_rss_growth_kib", std::to_string(grown));
  EXPECT_LT(grown, 16 * 1024) << "KiB the serving peer grew by";
  EXPECT_EQ(p.ask("json-peer invented_5"), "no");
  EXPECT_EQ(p.ask("json-peer x_end"), "yes");
  x->OnPeerDisconnected(impl::FullDescrFromConnectionName(L"p_end"));
  EXPECT_EQ(p.ask("json-peer x_end"), "no");
}

// The event targets of the masks prefix0 .. prefix(count-1) at the endpoint.
std::size_t EventTargets(impl::RpcEndpoint& endpoint, const std::string& prefix, int count) {
  std::size_t targets = 0;
  for (int i = 0; i < count; ++i)
    targets += endpoint.ResendEntryState(notification_type::event, prefix + std::to_string(i)).first;
  return targets;
}

// Five thousand asks for distinct masks once left five thousand forwarding handlers behind.
TEST_F(RpcPeerBounds, APeerHoldsAtMostItsShareOfResendTargetsUntilItsConnectionEnds) {
  constexpr std::size_t kShare = impl::RpcEndpoint::kMaxAskedTargetsPerProcess;
  const std::string prefix = "event_routing.flood.";
  const std::shared_ptr<impl::RpcEndpoint> x = Open(L"x_end");
  peer_process& asker = Peer("a_end");
  peer_process& other = Peer("b_end");
  EXPECT_EQ(asker.ask("ask-many 5000 [event]" + prefix + " x_end"),
            "asked " + std::to_string(kShare) + " " + std::to_string(5000 - kShare));
  EXPECT_EQ(other.ask("ask-many 3 [event]" + prefix + " x_end"), "asked 3 0") << "each peer has its own share";
  EXPECT_EQ(EventTargets(*x, prefix, 5000), kShare + 3);
  EXPECT_EQ(x->ResendEntryState(notification_type::event, prefix + std::to_string(kShare)),
            (std::pair<std::size_t, bool>{0, false}));
  ASSERT_EQ(asker.ask("drop x_end"), "ok");
  EXPECT_EQ(EventTargets(*x, prefix, 5000), 3u) << "the asker's targets went with its connection";
  EXPECT_EQ(x->ResendEntryState(notification_type::event, prefix + "3"), (std::pair<std::size_t, bool>{0, false}));
  EXPECT_EQ(asker.ask("ask-many 1 [event]event_routing.again. x_end"), "asked 1 0") << "a new connection's share";
}

// One process with many endpoint names: each name's connection record once had a share of resend
// targets of its own, and a process could open any number of records.
TEST_F(RpcPeerBounds, AProcessWithManyNamesHoldsOneShareOfTargetsAndOfRecords) {
  constexpr int kNames = 70;
  constexpr int kAsksPerName = 20;
  constexpr std::size_t kRecords = impl::ServerSecureContextManager::kMaxHandshakesPerProcess;
  constexpr std::size_t kTargets = impl::RpcEndpoint::kMaxAskedTargetsPerProcess;
  const std::string mask = "[event]event_routing.names.";
  peer_process& server = MeasuredPeer("x_end");
  peer_process& asker = Peer();
  const std::string pid = std::to_string(asker.pid());
  ASSERT_EQ(asker.ask("names " + std::to_string(kNames) + " many_"), "ok");
  const std::int64_t before = test::process_status_kib("VmRSS", static_cast<int>(server.pid()));
  ASSERT_GT(before, 0);
  EXPECT_EQ(asker.ask("names-ask " + std::to_string(kNames) + " many_ " + std::to_string(kAsksPerName) + " " + mask +
                      " x_end 14"),
            "asked " + std::to_string(kTargets) + " " + std::to_string(kNames * kAsksPerName - kTargets));
  EXPECT_EQ(server.ask("target-count event_routing.names. " + std::to_string(kAsksPerName)),
            "targets " + std::to_string(kTargets))
      << "the process's targets over all its names";
  EXPECT_EQ(server.ask("records " + pid), "records " + std::to_string(kRecords)) << "the names it may connect under";
  const std::int64_t grown = test::process_status_kib("VmRSS", static_cast<int>(server.pid())) - before;
  RecordProperty("server_rss_growth_kib", std::to_string(grown));
  EXPECT_LE(grown, 64 * 1024) << "KiB the serving peer grew by";
  // Another process has shares of its own.
  peer_process& other = Peer();
  ASSERT_EQ(other.ask("names 1 other_"), "ok");
  EXPECT_EQ(other.ask("names-ask 1 other_ 3 " + mask + " x_end 1"), "asked 3 0");
}

// Records made over one connection, each under another name the peer serves.
TEST_F(RpcPeerBounds, OneConnectionOpensAtMostItsShareOfRecords) {
  constexpr int kShare = static_cast<int>(impl::ServerSecureContextManager::kMaxHandshakesPerConnection);
  peer_process& server = Peer("x_end");
  peer_process& peer = Peer();
  const std::string records = "records " + std::to_string(peer.pid());
  ASSERT_EQ(peer.ask("names 20 n_"), "ok");
  EXPECT_EQ(peer.ask("connect-names x_end 20 n_"),
            "connected " + std::to_string(kShare) + " " + std::to_string(20 - kShare));
  EXPECT_EQ(server.ask(records), "records " + std::to_string(kShare));
  EXPECT_EQ(peer.ask("connect-names x_end 20 n_"), "connected 20 0")
      << "a new connection: the names the process holds, and room for new ones";
  EXPECT_EQ(server.ask(records), "records 20");
}

class RpcMonitorBounds : public ToolFixture {};

// Duplicate starts were all kept, and a start could name any monitoring endpoint: entries that
// named another outlived the peer that made them.
TEST_F(RpcMonitorBounds, AToolsMonitorsAreBoundedAndGoWithItsConnection) {
  constexpr int kShare = static_cast<int>(impl::kMaxMonitorsPerPeer);
  disconnect_recorder disconnects;
  peer_process& tool = Tool("m_end");
  ASSERT_EQ(tool.ask("monitor-many 10 request x_end b.* mon.b - nobody_end"), "monitoring 10 refused 0");
  ASSERT_EQ(tool.ask("monitor-many 300 request x_end b.* mon.b - -"),
            "monitoring " + std::to_string(kShare - 10) + " refused " + std::to_string(300 - kShare + 10));
  const std::shared_ptr<impl::RequestMonitorData> monitors = impl::GetModuleState()->RequestMonitorObject();
  EXPECT_EQ(monitors->MonitorsStartedBy(L"m_end"), static_cast<std::size_t>(kShare));
  ASSERT_EQ(tool.ask("drop x_end"), "ok");
  ASSERT_TRUE(disconnects.wait_for(impl::kStartRequestMonitorPath, L"m_end"));
  EXPECT_EQ(monitors->MonitorsStartedBy(L"m_end"), 0u);
  EXPECT_TRUE(impl::GetModuleState()->RequestMonitors()->GetMonitors().empty())
      << "every entry the tool started went, also those naming another monitor";
}

TEST_F(RpcMonitorBounds, MonitoringMakesABoundedNumberOfChannels) {
  constexpr int kMade = static_cast<int>(impl::kMaxChannelsMadeForMonitors);
  peer_process& tool = Tool("m_end");
  const std::string fresh = "fresh_" + std::to_string(tool.pid()) + "_";
  EXPECT_EQ(tool.ask("monitor-many " + std::to_string(kMade + 6) + " event x_end c.* mon.c " + fresh + " -"),
            "monitoring " + std::to_string(kMade) + " refused 6");
  EXPECT_NE(FindNamedEventRouting(fresh + std::to_string(kMade - 1)), nullptr);
  EXPECT_EQ(FindNamedEventRouting(fresh + std::to_string(kMade)), nullptr) << "beyond the count, none is made";
  // A channel that exists is monitored whatever the count.
  const std::string existing = "existing_" + std::to_string(tool.pid()) + "_";
  GetModule()->GetNamedEventRouting(existing + "0");
  EXPECT_EQ(tool.ask("monitor-many 1 event x_end c.* mon.c " + existing + " -"), "monitoring 1 refused 0");
}

class RpcRedirectionBoundsConcurrency : public ToolFixture {
 protected:
  static impl::RequestRedirectionData& Redirection() { return *impl::GetModuleState()->Redirection(); }
  static std::string Answer(int redirected, int refused) {
    return "redirected " + std::to_string(redirected) + " refused " + std::to_string(refused);
  }
};

// Each distinct path a tool redirected stayed until it disconnected, however many there were, and
// a redirect naming another tool outlived the peer that made it.
TEST_F(RpcRedirectionBoundsConcurrency, AToolsRedirectionsAreBoundedAndGoWithItsConnection) {
  constexpr int kShare = static_cast<int>(kMaxRedirectionsPerPeer);
  disconnect_recorder disconnects;
  peer_process& tool = Tool("t_end");
  peer_process& other = Tool("u_end");
  ASSERT_EQ(tool.ask("redirect-many 10 x_end r.claimed. x. nobody_end"), Answer(10, 0));
  ASSERT_EQ(tool.ask("redirect-many 300 x_end r.path. x. -"), Answer(kShare - 10, 300 - kShare + 10));
  EXPECT_EQ(Redirection().RedirectionsOf(L"t_end"), static_cast<std::size_t>(kShare));
  EXPECT_TRUE(Redirection().IsRedirected("r.path." + std::to_string(kShare - 11)));
  EXPECT_FALSE(Redirection().IsRedirected("r.path." + std::to_string(kShare - 10))) << "refused: nothing registered";
  EXPECT_EQ(tool.ask("redirect-many 2 x_end r.path. y. -"), Answer(2, 0)) << "replacing its own takes no more";
  ASSERT_EQ(other.ask("redirect-many 3 x_end r.path. z. -"), Answer(3, 0)) << "its own share; taken over from t_end";
  EXPECT_EQ(Redirection().RedirectionsOf(L"t_end"), static_cast<std::size_t>(kShare - 3));
  EXPECT_EQ(tool.ask("redirect-many 4 x_end r.more. x. -"), Answer(3, 1)) << "room for those taken over";
  ASSERT_EQ(tool.ask("drop x_end"), "ok");
  ASSERT_TRUE(disconnects.wait_for("redirection", L"t_end"));
  EXPECT_EQ(Redirection().RedirectionsOf(L"t_end"), 0u);
  EXPECT_FALSE(Redirection().IsRedirected("r.claimed.0")) << "also those naming another tool";
  EXPECT_FALSE(Redirection().IsRedirected("r.path.3"));
  EXPECT_FALSE(Redirection().IsRedirected("r.more.0"));
  EXPECT_TRUE(Redirection().IsRedirected("r.path.0")) << "the other tool's stay";
  EXPECT_EQ(Redirection().RedirectionsOf(L"u_end"), 3u);
  EXPECT_EQ(Redirection().PathsOfTool(L"nobody_end"), std::vector<std::string>{});
}

}  // namespace
}  // namespace qel::event_routing::rpc::peer_bounds_tests
