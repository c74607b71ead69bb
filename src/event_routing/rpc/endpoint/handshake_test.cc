// The handshake between an endpoint of this process and one of the second process: connecting
// back, the inbound records and their events, the trust checks on both sides, the cookie's
// call-back, the custom-as-JSON request and the end of a client.
#include "event_routing/rpc/endpoint/handshake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "event_routing/rpc/endpoint/endpoint.h"
#include "event_routing/rpc/testing/module_fixture.h"
#include "event_routing/rpc/wire/bindings.h"
#include "event_routing/rpc/wire/client_calls.h"
#include "log/testing/log_capture.h"
#include "platform/processthreadsapi.h"

namespace qel::event_routing::rpc {
namespace {

using testing::event_recorder;
using testing::ModuleFixture;
using testing::peer_process;

constexpr const char* kConnected = "event_routing.rpc.endpoint.connected";
constexpr const char* kDisconnected = "event_routing.rpc.endpoint.disconnected";

std::uint32_t own_pid() { return platform::GetCurrentProcessId(); }

full_endpoint_descr peer_descr(const std::wstring& name) { return impl::FullDescrFromConnectionName(name); }

bool logged(const log::test::log_capture& log, const std::string& level, const std::string& message) {
  const std::vector<std::string> messages = log.messages(level, "event_r_rpc");
  return std::find(messages.begin(), messages.end(), message) != messages.end();
}

class RpcHandshakeConcurrency : public ModuleFixture {};

TEST_F(RpcHandshakeConcurrency, FirstContactConnectsBackBothWays) {
  event_recorder connected(DefaultChannel(), kConnected);
  const std::shared_ptr<impl::RpcEndpoint> x = Open(L"x_end");
  peer_process& y = Peer("y_end");
  ASSERT_NE(x->GetSecureContext(peer_descr(L"y_end")), nullptr);
  EXPECT_TRUE(x->IsConnectedTo(L"y_end"));
  EXPECT_EQ(y.ask("connected x_end"), "yes") << "it connected back";
  EXPECT_EQ(y.ask("inbound x_end"), "uses 3");
  EXPECT_EQ(x->GetServerSecureContextManager()->UseCountOf(L"ncalrpc:[y_end]"), 3u);
  ASSERT_TRUE(connected.wait_for(1));
  const auto events = connected.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].text, L"y_end");
  const routing_parameters& parameters = events[0].parameters;
  EXPECT_EQ(parameters.at("target_session").number, -3);
  EXPECT_EQ(parameters.at("rpc_receiver_endpoint_name").text, "x_end");
  EXPECT_EQ(parameters.at("rpc_receiver_endpoint_id").text, "ncalrpc:[x_end]");
  EXPECT_EQ(parameters.at("rpc_sender_process").number, y.pid());
  EXPECT_EQ(x->GetSecureContext(peer_descr(L"y_end")), x->FindSecureContext(peer_descr(L"y_end"))) << "kept";
}

// One record counts the client's handles of A, C and E; the last Disconnect removes it.
TEST_F(RpcHandshakeConcurrency, ThreeConnectsAreOneRecordWithUseCountThree) {
  event_recorder connected(DefaultChannel(), kConnected);
  event_recorder disconnected(DefaultChannel(), kDisconnected);
  const std::shared_ptr<impl::RpcEndpoint> x = Open(L"x_end");
  peer_process& y = Peer("y_end");
  ASSERT_EQ(y.ask("connect x_end"), "ok");
  EXPECT_EQ(x->GetServerSecureContextManager()->UseCountOf(L"ncalrpc:[y_end]"), 3u);
  EXPECT_EQ(connected.texts(), std::vector<std::wstring>{L"y_end"});
  EXPECT_TRUE(disconnected.events().empty());
  ASSERT_EQ(y.ask("drop x_end"), "ok");  // three Disconnects, answered before the reply
  EXPECT_EQ(x->GetServerSecureContextManager()->UseCountOf(L"ncalrpc:[y_end]"), 0u);
  ASSERT_EQ(disconnected.texts(), std::vector<std::wstring>{L"y_end"});
  EXPECT_NE(serialization::data_cast<std::string>(disconnected.events()[0].data), nullptr) << "UTF-8 string data";
  EXPECT_EQ(connected.events().size(), 1u);
}

// A Disconnect of one of the three handles only lowers the count: the record stays, nothing is
// announced, and the other two handles still serve. The record goes with the last one.
TEST_F(RpcHandshakeConcurrency, OneOfThreeDisconnectsLeavesTheOtherTwoServing) {
  const std::shared_ptr<impl::RpcEndpoint> x = Open(L"x_end");
  x->AddAcceptedRequestOrSnoowballMask("raw.*");
  const auto answering = testing::AnswerLocally("raw.*", L"local");
  const auto rolling = RegisterSnowballHandler(
      "raw.*",
      [](const std::string&, const serialization::const_holder_ptr&, serialization::holder_ptr& output,
         serialization::holder_ptr&, const routing_parameters&) { output = serialization::MakeWStringData(L"rolled"); },
      "test");
  // What a call over each interface's handle answers while it serves: a request over A and E, a
  // snowball over C.
  const std::map<std::string, std::string> serving{
      {"a", "status 0 local"}, {"c", "status 0 rolled"}, {"e", "status 0 local"}};
  peer_process& y = Peer("y_end");
  for (const std::vector<std::string>& order :
       {std::vector<std::string>{"a", "c", "e"}, {"c", "e", "a"}, {"e", "a", "c"}}) {
    SCOPED_TRACE("first " + order[0]);
    event_recorder disconnected(DefaultChannel(), kDisconnected);
    ASSERT_EQ(y.ask("connect-raw x_end"), "ok");
    ASSERT_EQ(x->GetServerSecureContextManager()->UseCountOf(L"ncalrpc:[y_end]"), 3u);
    for (std::size_t gone = 1; gone <= order.size(); ++gone) {
      ASSERT_EQ(y.ask("disconnect-raw " + order[gone - 1]), "ok");  // answered once the server has served it
      EXPECT_EQ(x->GetServerSecureContextManager()->UseCountOf(L"ncalrpc:[y_end]"), order.size() - gone);
      if (gone < order.size()) {
        EXPECT_TRUE(disconnected.events().empty()) << "after " << gone << " of 3";
      }
      for (std::size_t left = gone; left < order.size(); ++left) {
        EXPECT_EQ(y.ask("call-raw " + order[left] + " raw.call in"), serving.at(order[left]))
            << order[left] << " after " << gone << " of 3";
      }
    }
    EXPECT_EQ(disconnected.texts(), std::vector<std::wstring>{L"y_end"}) << "announced once, with the last";
  }
}

TEST_F(RpcHandshakeConcurrency, AnUntrustedProcessGetsNoContext) {
  log::test::log_capture log;
  const std::shared_ptr<impl::RpcEndpoint> x = Open(L"x_end", 0, [](std::uint32_t) { return false; });
  peer_process& y = Peer("y_end");
  EXPECT_EQ(y.ask("connect x_end"), "null");
  EXPECT_TRUE(logged(log, "info", "Process " + std::to_string(y.pid()) + " is not trusted."));
  EXPECT_EQ(x->GetServerSecureContextManager()->UseCountOf(L"ncalrpc:[y_end]"), 0u);
}

// A connect step that the server refuses takes its cookie with it: the server confirming it
// later confirms nothing.
TEST_F(RpcHandshakeConcurrency, ACookieGoesWithItsConnectStep) {
  const std::shared_ptr<impl::RpcEndpoint> x = Open(L"x_end");
  peer_process& y = Peer("y_end");
  ASSERT_EQ(y.ask("trust none"), "ok");
  EXPECT_EQ(x->GetSecureContext(peer_descr(L"y_end")), nullptr);
  EXPECT_EQ(y.ask("confirm x_end 1"), "ok");
  EXPECT_EQ(x->TakeConfirmedProcessId(1), 0u);
}

TEST_F(RpcHandshakeConcurrency, AServerThatDoesNotCallBackIsRefused) {
  log::test::log_capture log;
  const std::shared_ptr<impl::RpcEndpoint> x = Open(L"x_end");
  peer_process& fake = Peer();
  ASSERT_EQ(fake.ask("fake fake_end"), "status 0");
  EXPECT_EQ(x->GetSecureContext(peer_descr(L"fake_end")), nullptr);
  EXPECT_TRUE(logged(log, "error",
                     "qel::event_routing::rpc::impl::RpcEndpoint::CreateCallContext1(ncalrpc:[fake_end]): "
                     "ConfirmSecureContext was not called."));
  EXPECT_TRUE(logged(log, "debug",
                     "qel::event_routing::rpc::impl::RpcEndpoint::CreateCallContext1(ncalrpc:[fake_end]), cookie=1"));
  // The cookie went with its step: a late confirmation, even from the server it was meant for,
  // finds nothing to confirm.
  EXPECT_EQ(fake.ask("confirm x_end 1"), "ok");
  EXPECT_EQ(x->TakeConfirmedProcessId(1), 0u);
}

// Cookies nobody issued, and a pending one confirmed by a process the client did not connect
// to, are ignored: the client checks the process it connected to.
TEST_F(RpcHandshakeConcurrency, AConfirmationFromAThirdProcessIsIgnored) {
  peer_process& third = Peer();
  peer_process& y = Peer("y_end");
  std::mutex asked_lock;
  std::vector<std::uint32_t> asked;
  const std::uint32_t y_pid = y.pid();
  const std::shared_ptr<impl::RpcEndpoint> x = Open(L"x_end", 0, [&](std::uint32_t pid) {
    std::lock_guard guard(asked_lock);
    asked.push_back(pid);
    return pid == y_pid;
  });
  ASSERT_EQ(third.ask("confirm x_end 1 2 3 4 5 6 100"), "ok");
  EXPECT_EQ(x->TakeConfirmedProcessId(100), 0u) << "never issued: not kept";
  ASSERT_NE(x->GetSecureContext(peer_descr(L"y_end")), nullptr);
  {
    std::lock_guard guard(asked_lock);
    EXPECT_EQ(std::set<std::uint32_t>(asked.begin(), asked.end()), std::set<std::uint32_t>{y_pid});
  }
  x->OnPeerDisconnected(peer_descr(L"y_end"));

  // A pending cookie: the server holds the connect step in its trust check meanwhile.
  peer_process& gated = Peer("gated_end");
  ASSERT_EQ(gated.ask("trust gate"), "ok");
  const std::uint32_t gated_pid = gated.pid();
  const std::shared_ptr<impl::RpcEndpoint> z =
      Open(L"z_end", 0, [gated_pid](std::uint32_t pid) { return pid == gated_pid; });
  auto connecting = std::async(std::launch::async, [&] { return z->GetSecureContext(peer_descr(L"gated_end")); });
  EXPECT_EQ(gated.read_reply(), "asked " + std::to_string(own_pid()));
  EXPECT_EQ(third.ask("confirm z_end 1"), "ok") << "cookie 1 is pending now";
  EXPECT_EQ(gated.ask("open"), "ok");
  EXPECT_NE(connecting.get(), nullptr);
}

// An empty or throwing trust predicate on the client refuses the context (and says so) instead
// of leaving the connect step with the context open.
TEST_F(RpcHandshakeConcurrency, TheClientRefusesWhenItsPredicateIsEmptyOrThrows) {
  peer_process& y = Peer("y_end");
  struct predicate_case {
    const wchar_t* name;
    trust_predicate trusted;
    const char* logged_failure;
  };
  const predicate_case cases[] = {
      {L"x_empty", {}, nullptr},
      {L"x_throw", [](std::uint32_t) -> bool { throw std::runtime_error("broken predicate"); }, "broken predicate"},
  };
  for (const predicate_case& c : cases) {
    SCOPED_TRACE(root::to_narrow(c.name));
    log::test::log_capture log;
    const std::shared_ptr<impl::RpcEndpoint> x = Open(c.name, 0, c.trusted);
    std::shared_ptr<impl::SecureContextWrapper> context;
    EXPECT_NO_THROW(context = x->GetSecureContext(peer_descr(L"y_end")));
    EXPECT_EQ(context, nullptr);
    EXPECT_TRUE(logged(log, "error",
                       "qel::event_routing::rpc::impl::RpcEndpoint::CreateCallContext1(ncalrpc:[y_end]): Server in not "
                       "an allowed application."));
    if (c.logged_failure != nullptr) {
      EXPECT_TRUE(log.contains("error", c.logged_failure));
    }
    EXPECT_EQ(y.ask("inbound " + root::to_narrow(c.name)), "uses 0") << "its context was disconnected";
  }
}

// A client's connection name is its identity at the server (its record, what it keeps in its
// own name): a process may connect only under the name of an endpoint it serves itself.
TEST_F(RpcHandshakeConcurrency, AConnectUnderAnEndpointNameAnotherProcessServesIsRefused) {
  const std::shared_ptr<impl::RpcEndpoint> x = Open(L"x_end");
  peer_process& a = Peer("a_end");
  peer_process& b = Peer("b_end");
  ASSERT_EQ(b.ask("connect x_end"), "ok");
  struct claim_case {
    const char* name;
    const char* answer;
    std::uint64_t uses;  // of the claimed name's record afterwards
  };
  const claim_case cases[] = {
      {"b_end", "null", 3},       // served by b, which connected itself: its record is left alone
      {"nobody_end", "null", 0},  // served by nobody
      {"a_end", "ok", 1},         // its own
  };
  for (const claim_case& c : cases) {
    SCOPED_TRACE(c.name);
    log::test::log_capture log;
    EXPECT_EQ(a.ask(std::string("connect-as x_end ") + c.name), c.answer);
    const std::wstring binding = L"ncalrpc:[" + root::to_wide(std::string(c.name)) + L"]";
    EXPECT_EQ(x->GetServerSecureContextManager()->UseCountOf(binding), c.uses);
    if (std::string(c.answer) == "null") {
      EXPECT_TRUE(logged(log, "info",
                         "Client endpoint " + root::to_narrow(binding) + " is not served by process " +
                             std::to_string(a.pid()) + "."));
    }
  }
}

TEST_F(RpcHandshakeConcurrency, ReceiveCustomAsJsonLandsInThePeersSet) {
  peer_process& y = Peer("y_end");
  const std::shared_ptr<impl::RpcEndpoint> json = Open(L"x_json", endpoint_flags::ReceiveCustomAsJson);
  const std::shared_ptr<impl::RpcEndpoint> typed = Open(L"x_typed");
  ASSERT_NE(json->GetSecureContext(peer_descr(L"y_end")), nullptr);
  ASSERT_NE(typed->GetSecureContext(peer_descr(L"y_end")), nullptr);
  EXPECT_EQ(y.ask("json-peer x_json"), "yes");
  EXPECT_EQ(y.ask("json-peer x_typed"), "no");
}

// The run-down of the client's handles ends its record once, with one event.
TEST_F(RpcHandshakeConcurrency, AKilledClientEndsItsConnectionOnce) {
  struct client_case {
    const char* command;
    std::uint64_t uses;
  };
  for (const client_case& c : {client_case{"connect x_end", 3}, client_case{"connect-a x_end", 1}}) {
    SCOPED_TRACE(c.command);
    event_recorder disconnected(DefaultChannel(), kDisconnected);
    const std::shared_ptr<impl::RpcEndpoint> x = Open(L"x_end");
    peer_process& y = Peer("y_end");
    ASSERT_EQ(y.ask(c.command), "ok");
    EXPECT_EQ(x->GetServerSecureContextManager()->UseCountOf(L"ncalrpc:[y_end]"), c.uses);
    y.kill();
    ASSERT_TRUE(disconnected.wait_for(1));
    EXPECT_EQ(disconnected.texts(), std::vector<std::wstring>{L"y_end"});
    EXPECT_EQ(x->GetServerSecureContextManager()->UseCountOf(L"ncalrpc:[y_end]"), 0u);
    peers_.clear();
    impl::testing::ReplaceModuleState();
    module_ = GetRpcModule();
  }
}

// A peer that completed the handshake and then never answers a Disconnect: dropping its context
// (on a handler's thread, as its disconnection does) once waited for ever, three times.
TEST_F(RpcHandshakeConcurrency, APeerThatNeverAnswersDisconnectsHoldsTheDroppingThreadALimitedTime) {
  impl::testing::set_disconnect_limit(300);
  const std::shared_ptr<impl::RpcEndpoint> x = Open(L"x_end");
  peer_process& stalling = Peer();
  ASSERT_EQ(stalling.ask("tap-stall stall_end"), "status 0");
  const full_endpoint_descr peer = impl::FullDescrFromConnectionName(L"stall_end");
  ASSERT_NE(x->GetSecureContext(peer), nullptr);
  auto dropped = std::make_shared<std::promise<void>>();
  std::future<void> done = dropped->get_future();
  std::thread([x, peer, dropped] {
    x->OnPeerDisconnected(peer);
    dropped->set_value();
  }).detach();
  const bool in_time = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(in_time) << "the three Disconnects still wait";
  if (!in_time) stalling.kill();  // their connection ends, and with it the wait
  done.wait();
  EXPECT_FALSE(x->IsConnectedTo(L"stall_end"));
  impl::testing::set_disconnect_limit(0);
  if (in_time) stalling.kill();  // its stalled routines would keep it from quitting
}

// The moments of a run-down and of Close, for the hooks of the serving holds: the run-down waits
// where its hold was taken until the test lets it go on.
class run_down_gate {
 public:
  static run_down_gate& instance() {
    static run_down_gate gate;
    return gate;
  }
  static void park() { instance().wait_at_hold(); }
  static void close_waits(std::size_t) { instance().note(instance().close_waits_); }

  void note_closed() { note(closed_); }
  // Whether the run-down reached its hold within the time.
  bool parked() {
    return wait_until([&] { return parked_; });
  }
  // Once Close waits or returned (or seconds passed): whether it returned.
  bool closed_before_the_run_down_went_on() {
    wait_until([&] { return close_waits_ || closed_; });
    std::lock_guard guard(lock_);
    return closed_;
  }
  void release() { note(released_); }

 private:
  void wait_at_hold() {
    std::unique_lock guard(lock_);
    parked_ = true;
    changed_.notify_all();
    changed_.wait_for(guard, std::chrono::seconds(20), [&] { return released_; });
  }
  void note(bool& flag) {
    std::lock_guard guard(lock_);
    flag = true;
    changed_.notify_all();
  }
  template <typename Predicate>
  bool wait_until(Predicate predicate) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(20), predicate);
  }

  std::mutex lock_;
  std::condition_variable changed_;
  bool parked_ = false, released_ = false, close_waits_ = false, closed_ = false;  // guarded by lock_
};

// A client's connection ends as the module closes (a server quitting while its peers are killed).
// The run-down of its record went on after Close had returned, and at exit announced
// "disconnected" to the event routing and serialization modules after they went: a throw out of
// the serving thread, and an abort. Close now waits for it; it announces while the module is
// still there.
TEST_F(RpcHandshakeConcurrency, CloseWaitsForARunDownUnderWayWhichAnnouncesBeforeCloseReturns) {
  const std::shared_ptr<impl::RpcEndpoint> x = Open(L"x_end");
  peer_process& y = Peer("y_end");
  ASSERT_EQ(y.ask("connect-a x_end"), "ok");  // one handle: its run-down ends the record
  std::atomic<bool> closed{false};
  std::atomic<int> announced{0};
  std::atomic<int> announced_after_close{0};
  const auto watch = RegisterEventHandler(
      DefaultChannel(), nullptr, kDisconnected,
      [&](const std::string&, const serialization::const_holder_ptr&, const routing_parameters&) {
        ++announced;
        if (closed.load()) ++announced_after_close;
        return false;
      },
      nullptr, "test");
  run_down_gate& gate = run_down_gate::instance();
  impl::testing::set_serving_hold_taken(&run_down_gate::park);
  impl::testing::set_close_waits_for_holds(&run_down_gate::close_waits);
  struct restore {
    run_down_gate& gate;
    ~restore() {
      gate.release();
      impl::testing::set_serving_hold_taken(nullptr);
      impl::testing::set_close_waits_for_holds(nullptr);
    }
  } restored{gate};
  y.kill();
  ASSERT_TRUE(gate.parked()) << "no run-down came";
  std::thread closer([&] {
    impl::GetModuleState()->Close();
    closed.store(true);
    gate.note_closed();
  });
  EXPECT_FALSE(gate.closed_before_the_run_down_went_on()) << "Close did not wait for the run-down";
  gate.release();
  closer.join();
  EXPECT_EQ(announced.load(), 1);
  EXPECT_EQ(announced_after_close.load(), 0) << "announced after Close returned";
}

}  // namespace
}  // namespace qel::event_routing::rpc
