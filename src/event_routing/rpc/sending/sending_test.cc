// The sending side against endpoints of the second process: events with and without waiting,
// requests tried target after target, time-outs, remote exceptions, snowballs carried on, the
// filters of forwarded messages, one copy per endpoint, shared monitoring ids, the retry after a
// broken connection and a target that gets custom data as JSON.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "event_routing/client.h"
#include "event_routing/routing_errors.h"
#include "event_routing/rpc/endpoint/endpoint.h"
#include "event_routing/rpc/module_state.h"
#include "event_routing/rpc/testing/locked_list.h"
#include "event_routing/rpc/testing/module_fixture.h"
#include "event_routing/rpc/testing/unserializable_data.h"
#include "expect_error.h"
#include "log/testing/log_capture.h"
#include "platform/processthreadsapi.h"
#include "platform/rpcdce.h"
#include "serialization/holders.h"

namespace qel::event_routing::rpc::sending_tests {
namespace {

using testing::event_recorder;
using testing::ModuleFixture;
using testing::peer_process;
using testing::peer_report;

const sessions_function kSessionZero = [](notification_type, const std::string&, const routing_parameters&) {
  return std::vector<std::uint32_t>{0};
};

serialization::holder_ptr text(const std::wstring& value) { return serialization::MakeWStringData(value); }

std::wstring text_of(const serialization::const_holder_ptr& data) {
  std::wstring buffer;
  const std::wstring* value = serialization::wstring_value_cast(data, buffer);
  return value != nullptr ? *value : L"<none>";
}

endpoint_descr named(const std::wstring& name) { return endpoint_descr{name, plain, {}}; }

std::uint32_t own_pid() { return platform::GetCurrentProcessId(); }

const routing_parameters kSuppressed{{"supress_not_processed_exception", {1, ""}}};

// A synchronous local broadcast: the forwarding handlers' work (and, with "synchronous" in the
// parameters they carry on, the deliveries) is done when it returns.
void broadcast_and_wait(const std::string& path, routing_parameters parameters = {}) {
  parameters["synchronous"] = {-1, ""};
  event_routing::BroadcastEvent(path, text(L"local"), parameters, nullptr);
}

// The delivery results of events to one target, as the endpoint records them.
class observed_deliveries {
 public:
  observed_deliveries() {
    std::lock_guard guard(lock());
    results().clear();
    impl::testing::set_delivery_observer(&record);
  }
  ~observed_deliveries() { impl::testing::set_delivery_observer(nullptr); }
  observed_deliveries(const observed_deliveries&) = delete;
  observed_deliveries& operator=(const observed_deliveries&) = delete;

  // The first result for the path; 0xDEADBEEF when none came in time.
  unsigned long result_of(const std::string& path) {
    std::unique_lock guard(lock());
    const auto found = [&] {
      for (const auto& [seen, result] : results())
        if (seen == path) return true;
      return false;
    };
    if (!changed().wait_for(guard, std::chrono::seconds(20), found)) return 0xDEADBEEF;
    for (const auto& [seen, result] : results())
      if (seen == path) return result;
    return 0xDEADBEEF;
  }

 private:
  static void record(const std::string& path, unsigned long result) {
    std::lock_guard guard(lock());
    results().emplace_back(path, result);
    changed().notify_all();
  }
  static std::mutex& lock() {
    static std::mutex mutex;
    return mutex;
  }
  static std::condition_variable& changed() {
    static std::condition_variable condition;
    return condition;
  }
  static std::vector<std::pair<std::string, unsigned long>>& results() {
    static std::vector<std::pair<std::string, unsigned long>> seen;
    return seen;
  }
};

// What one of the bridge's monitor sets is told, in order, while the recorder lives.
template <typename Info>
class told_monitors {
 public:
  struct entry {
    std::string path;
    std::wstring output;
    Info info;
    std::int64_t id = 0;  // "monitoring_message_id"
  };

  template <typename Handlers>
  explicit told_monitors(Handlers& handlers)
      : cookie_(handlers.RegisterMonitorHandler(
            [this](const std::string& path, const serialization::const_holder_ptr&,
                   const serialization::const_holder_ptr& output, const serialization::const_holder_ptr&,
                   const routing_parameters& parameters, const Info& info, std::exception_ptr) {
              const auto id = parameters.find("monitoring_message_id");
              entries_.add({path, text_of(output), info, id != parameters.end() ? id->second.number : 0});
            })) {}

  std::vector<entry> entries() { return entries_.items(); }

 private:
  testing::locked_list<entry> entries_;
  std::shared_ptr<tasklib::keep_registered> cookie_;  // declared last: unregistered first
};

class RpcSendingConcurrency : public ModuleFixture {
 protected:
  std::shared_ptr<impl::RpcEndpoint> OpenWithTrust(
      const std::wstring& name, int trust_level, trust_predicate trusted = [](std::uint32_t) { return true; }) {
    return std::dynamic_pointer_cast<impl::RpcEndpoint>(
        module_->CreateEndpoint(plain_descr(name), 0, trust_level, 0, std::move(trusted), {}));
  }
  // The peer's count of handler calls for the path.
  static int Calls(peer_process& peer, const std::string& path) {
    const std::string reply = peer.ask("calls " + path);
    return reply.starts_with("calls ") ? std::stoi(reply.substr(6)) : -1;
  }
  // Two peers whose snowball handlers of "s.*" append "1" and "2", both resend targets of `x`
  // in that order.
  static void ResendSnowballsToBoth(impl::RpcEndpoint& x, peer_process& first, peer_process& second) {
    ASSERT_EQ(first.ask("snowball s.* 1"), "ok");
    ASSERT_EQ(second.ask("snowball s.* 2"), "ok");
    x.ResendSnowwballsTo("s.*", named(L"p1"), kSessionZero);
    x.ResendSnowwballsTo("s.*", named(L"p2"), kSessionZero);
  }
  // Two peers whose request handlers of `pattern` answer `first_answer` ("decline", "gate",
  // "throw") and "reply two", both resend targets of `x` in that order.
  static void ResendRequestsToBoth(impl::RpcEndpoint& x, peer_process& first, peer_process& second,
                                   const std::string& pattern, const std::string& first_answer) {
    ASSERT_EQ(first.ask("answer " + pattern + " " + first_answer), "ok");
    ASSERT_EQ(second.ask("answer " + pattern + " reply two"), "ok");
    x.ResendRequestsTo(pattern, named(L"p1"), kSessionZero);
    x.ResendRequestsTo(pattern, named(L"p2"), kSessionZero);
  }
};

TEST_F(RpcSendingConcurrency, AnEventCarriesTheSendersParametersAndLeavesTheCallersAlone) {
  const std::shared_ptr<impl::RpcEndpoint> x = Open(L"x_end");
  peer_process& peer = Peer("p_end");
  ASSERT_EQ(peer.ask("watch-all t.*"), "ok");
  const routing_parameters parameters{{"rpc_impersonation_token", {1234, ""}},
                                      {"supress_not_processed_exception", {1, ""}},
                                      {"rpc_sender_process", {55, ""}},
                                      {"rpc_original_sender_process", {77, ""}},
                                      {"mine", {7, "kept"}}};
  const routing_parameters before = parameters;
  x->BroadcastEvent(named(L"p_end"), 0, "t.a", text(L"hi"), parameters);
  EXPECT_EQ(parameters, before);
  const peer_report seen = peer.read_report();
  ASSERT_EQ(seen.tag, "seen");
  EXPECT_EQ(seen.path, "t.a");
  EXPECT_EQ(seen.type, "wstring");
  EXPECT_EQ(seen.text, "hi");
  EXPECT_EQ(seen.number("direct_rpc_call"), 1);
  EXPECT_EQ(seen.text_of("rpc_sender_endpoint_name"), "x_end");
  EXPECT_EQ(seen.text_of("rpc_sender_endpoint_full_name"), "x_end");
  EXPECT_EQ(seen.number("rpc_sender_endpoint_session"), module_->GetSessionId());
  EXPECT_EQ(seen.number("rpc_sender_process"), own_pid()) << "the last hop, as the peer's runtime names it";
  EXPECT_EQ(seen.number("rpc_original_sender_process"), 77) << "a value that came with the message stays";
  EXPECT_EQ(seen.text_of("rpc_receiver_endpoint_name"), "p_end");
  EXPECT_EQ(seen.text_of("rpc_receiver_endpoint_id"), "ncalrpc:[p_end]");
  EXPECT_EQ(seen.number("endpoint_trust_level"), 0);
  EXPECT_EQ(seen.text_of("mine"), "kept");
  EXPECT_FALSE(seen.has("supress_not_processed_exception"));
  EXPECT_NE(seen.number("rpc_impersonation_token"), 1234) << "never our value";
}

// The routing parameters of one message as the wire tap saw them arrive ("wire <kind> <path>
// <parameters in hex>"), decoded here; the kind is empty when no line came.
struct tapped_message {
  std::string kind;
  std::string path;
  routing_parameters parameters;
};

tapped_message read_tapped(peer_process& tap) {
  std::istringstream words(tap.read_event());
  std::string tag, hex;
  tapped_message message;
  words >> tag >> message.kind >> message.path >> hex;
  if (tag != "wire") return {};
  std::vector<std::uint8_t> bytes;
  for (std::size_t at = 0; hex != "-" && at + 1 < hex.size(); at += 2)
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(at, 2), nullptr, 16)));
  message.parameters = GetModule()->RoutingParametersFromBytes(bytes.data(), bytes.size());
  return message;
}

// The caller's "rpc_impersonation_token" names a handle of this process, and
// "supress_not_processed_exception" is for its own routing: neither is in the bytes that leave.
// (A receiving bridge drops a token that came with a message, so only the wire shows this.)
TEST_F(RpcSendingConcurrency, NeitherTheImpersonationTokenNorTheSuppressionLeavesInTheBytesSent) {
  const std::shared_ptr<impl::RpcEndpoint> x = Open(L"x_end");
  peer_process& tap = Peer();
  ASSERT_EQ(tap.ask("tap tap_end"), "status 0");
  const routing_parameters parameters{
      {"rpc_impersonation_token", {1234, ""}}, {"supress_not_processed_exception", {1, ""}}, {"mine", {7, "kept"}}};
  serialization::holder_ptr output;
  serialization::holder_ptr error;
  const struct {
    const char* kind;
    std::function<void()> send;
  } cases[] = {
      {"event", [&] { x->BroadcastEvent(named(L"tap_end"), 0, "t.event", text(L"e"), parameters); }},
      {"request",
       [&] { EXPECT_FALSE(x->SendRequest(named(L"tap_end"), 0, "t.request", text(L"r"), output, error, parameters)); }},
      {"snowball", [&] { x->SendSnowball(named(L"tap_end"), 0, "t.snowball", text(L"s"), output, error, parameters); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    c.send();
    const tapped_message sent = read_tapped(tap);
    ASSERT_EQ(sent.kind, c.kind);
    EXPECT_EQ(sent.path, std::string("t.") + c.kind);
    EXPECT_FALSE(sent.parameters.contains("rpc_impersonation_token"));
    EXPECT_FALSE(sent.parameters.contains("supress_not_processed_exception"));
    ASSERT_TRUE(sent.parameters.contains("mine")) << "the bytes are the message's parameters";
    EXPECT_EQ(sent.parameters.at("mine"), (routing_parameter_value{7, "kept"}));
    EXPECT_EQ(sent.parameters.at("rpc_sender_endpoint_name").text, "x_end");
  }
}

TEST_F(RpcSendingConcurrency, OnlyASynchronousEventWaitsForItsDelivery) {
  const std::shared_ptr<impl::RpcEndpoint> x = Open(L"x_end");
  peer_process& peer = Peer("p_end");
  ASSERT_EQ(peer.ask("gate-on t.*"), "ok");
  // Without "synchronous" the call returns while the peer's handler is still held.
  x->BroadcastEvent(named(L"p_end"), 0, "t.unwaited", nullptr, {});
  EXPECT_EQ(peer.read_reply(), "asked t.unwaited");
  auto waited = std::async(std::launch::async, [&] {
    x->BroadcastEvent(named(L"p_end"), 0, "t.waited", nullptr, {{"synchronous", {-1, ""}}});
  });
  EXPECT_EQ(peer.read_reply(), "asked t.waited");
  EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
      << "-1 waits without limit while the handler runs";
  EXPECT_EQ(peer.ask("open"), "ok");
  EXPECT_EQ(waited.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

TEST_F(RpcSendingConcurrency, ARequestGoesToTheNextTargetOnlyWhenOneDeclines) {
  const std::shared_ptr<impl::RpcEndpoint> x = Open(L"x_end");
  peer_process& first = Peer("p1");
  peer_process& second = Peer("p2");
  ResendRequestsToBoth(*x, first, second, "r.*", "decline");

  // Forwarded from this process's request routing: the targets in registration order.
  serialization::holder_ptr output;
  serialization::holder_ptr error;
  EXPECT_TRUE(event_routing::detail::SendRequest("r.a", text(L"q"), output, error, {}));
  EXPECT_EQ(text_of(output), L"two");
  EXPECT_EQ(error, nullptr);
  const peer_report declined = first.read_report();
  EXPECT_EQ(declined.path, "r.a");
  EXPECT_EQ(declined.text, "q");
  EXPECT_FALSE(declined.has("direct_rpc_call"));
  EXPECT_EQ(declined.number("skip_request_fallbacsk"), 1) << "a forwarded request runs no fallbacks there";
  EXPECT_EQ(second.read_report().path, "r.a");

  // From the owner to every target: direct, so fallbacks may run.
  output.reset();
  EXPECT_TRUE(x->SendRequest("r.b", text(L"q"), output, error, {}));
  EXPECT_EQ(text_of(output), L"two");
  const peer_report direct = second.read_report();
  EXPECT_EQ(direct.number("direct_rpc_call"), 1);
  EXPECT_FALSE(direct.has("skip_request_fallbacsk"));
  EXPECT_EQ(Calls(second, "r.b"), 1);
  EXPECT_EQ(Calls(first, "r.b"), 1);

  // Nobody handles it: the routing's error, or false when the caller suppresses it.
  EXPECT_EQ(first.ask("answer q.* decline"), "ok");
  x->ResendRequestsTo("q.*", named(L"p1"), kSessionZero);
  EXPECT_THROW(x->SendRequest(named(L"p1"), 0, "q.a", nullptr, output, error, {}), request_was_not_processed);
  EXPECT_FALSE(x->SendRequest(named(L"p1"), 0, "q.a", nullptr, output, error, kSuppressed));
}

TEST_F(RpcSendingConcurrency, ATimeOutEndsTheSearchAndNoLimitWaits) {
  const std::shared_ptr<impl::RpcEndpoint> x = Open(L"x_end");
  peer_process& first = Peer("p1");
  peer_process& second = Peer("p2");
  ResendRequestsToBoth(*x, first, second, "r.*", "gate");
  EXPECT_EQ(x->GetDefaultCallTimeout(), tasklib::no_timeout) << "no limit at start";

  serialization::holder_ptr output;
  serialization::holder_ptr error;
  try {
    event_routing::detail::SendRequest("r.slow", nullptr, output, error, {{"rpc_call_timeout_ms", {200, ""}}});
    ADD_FAILURE() << "no time-out";
  } catch (const send_timed_out& timed_out) {
    EXPECT_EQ(timed_out.code(), 1460);
    EXPECT_STREQ(timed_out.what(), "Request r.slow sent to 'p1' timed out.");
    EXPECT_EQ(timed_out.target(), L"p1");
  }
  EXPECT_EQ(first.read_reply(), "asked r.slow");
  EXPECT_EQ(Calls(second, "r.slow"), 0) << "the next target is not tried";

  // The endpoint's default, and "rpc_call_timeout_ms" -1 (no limit) over it.
  x->SetDefaultCallTimeout(200'000);
  EXPECT_THROW(x->SendRequest(named(L"p1"), 0, "r.default", nullptr, output, error, {}), send_timed_out);
  EXPECT_EQ(first.read_reply(), "asked r.default");
  auto unlimited = std::async(std::launch::async, [&] {
    serialization::holder_ptr late;
    serialization::holder_ptr late_error;
    const bool handled =
        x->SendRequest(named(L"p1"), 0, "r.unlimited", nullptr, late, late_error, {{"rpc_call_timeout_ms", {-1, ""}}});
    return handled ? text_of(late).size() : 0;
  });
  EXPECT_EQ(first.read_reply(), "asked r.unlimited");
  EXPECT_EQ(unlimited.wait_for(std::chrono::milliseconds(400)), std::future_status::timeout)
      << "well past the default, still waiting";
  EXPECT_EQ(first.ask("open"), "ok");
  EXPECT_EQ(unlimited.get(), 4096u) << "answered once the handler went on";
}

TEST_F(RpcSendingConcurrency, AHandlersErrorComesBackAsRemoteException) {
  const std::shared_ptr<impl::RpcEndpoint> x = Open(L"x_end");
  peer_process& first = Peer("p1");
  peer_process& second = Peer("p2");
  ResendRequestsToBoth(*x, first, second, "r.*", "throw");
  serialization::holder_ptr output;
  serialization::holder_ptr error;
  try {
    event_routing::detail::SendRequest("r.bad", nullptr, output, error, {});
    ADD_FAILURE() << "no remote exception";
  } catch (const remote_exception& failure) {
    EXPECT_EQ(failure.code(), 5);
    EXPECT_STREQ(failure.what(), "x");
    EXPECT_EQ(failure.kind(), "request");
    EXPECT_EQ(failure.path(), "r.bad");
    EXPECT_EQ(failure.endpoint(), L"ncalrpc:[x_end]");
    EXPECT_EQ(failure.other_endpoint(), L"p1");
    EXPECT_EQ(failure.data().exceptionType, "class qel::exceptions::error");
  }
  EXPECT_EQ(Calls(second, "r.bad"), 0);
  EXPECT_THROW(x->SendRequest(named(L"p1"), 0, "r.bad", nullptr, output, error, {}), remote_exception);
}

TEST_F(RpcSendingConcurrency, ASnowballCarriesTheOutputFromTargetToTarget) {
  const std::shared_ptr<impl::RpcEndpoint> x = Open(L"x_end");
  peer_process& first = Peer("p1");
  peer_process& second = Peer("p2");
  ResendSnowballsToBoth(*x, first, second);
  serialization::holder_ptr output;
  serialization::holder_ptr error;
  event_routing::SendSnowball("s.a", text(L"in"), output, error, {});
  EXPECT_EQ(text_of(output), L"12");
  EXPECT_EQ(first.read_report().text, "in");
  EXPECT_EQ(second.read_report().text, "in");
  output = text(L"0");
  x->SendSnowball(named(L"p2"), 0, "s.b", nullptr, output, error, {});
  EXPECT_EQ(text_of(output), L"02");
}

// The bridge's snowball monitors get one record per target: the target as the handler, timed,
// with the output as that target gave it back.
TEST_F(RpcSendingConcurrency, EveryTargetOfASnowballIsReportedToItsMonitors) {
  const std::shared_ptr<impl::RpcEndpoint> x = Open(L"x_end");
  peer_process& first = Peer("p1");
  peer_process& second = Peer("p2");
  ResendSnowballsToBoth(*x, first, second);
  told_monitors<monitor::snowball_handling_info_3> told(*impl::GetModuleState()->SnowballMonitors());
  serialization::holder_ptr output;
  serialization::holder_ptr error;
  event_routing::SendSnowball("s.a", text(L"in"), output, error, {});
  EXPECT_EQ(text_of(output), L"12");
  EXPECT_EQ(first.read_report().text, "in");
  EXPECT_EQ(second.read_report().text, "in");
  const auto monitored = told.entries();
  ASSERT_EQ(monitored.size(), 2u) << "one notification per target";
  const std::pair<const char*, const wchar_t*> expected[] = {{"p1", L"1"}, {"p2", L"12"}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(expected[i].first);
    EXPECT_EQ(monitored[i].path, "s.a");
    EXPECT_EQ(monitored[i].output, expected[i].second);
    ASSERT_EQ(monitored[i].info.handledBy.size(), 1u);
    EXPECT_EQ(monitored[i].info.handledBy[0].description, expected[i].first);
    EXPECT_EQ(monitored[i].info.handledBy[0].pathLevel, -2);
    EXPECT_GE(monitored[i].info.durationSec, 0.0);
    EXPECT_LT(monitored[i].info.durationSec, 60.0);
  }
}

TEST_F(RpcSendingConcurrency, UnserializableDataIsRefusedByTheOwnerAndDroppedWhenForwarded) {
  const std::shared_ptr<impl::RpcEndpoint> x = Open(L"x_end");
  peer_process& peer = Peer("p_end");
  ASSERT_EQ(peer.ask("watch-all u.*"), "ok");
  ASSERT_EQ(peer.ask("answer u.* reply yes"), "ok");
  const serialization::holder_ptr bad = testing::make_unserializable();
  serialization::holder_ptr output;
  serialization::holder_ptr error;
  struct refusal {
    const char* name;
    std::function<void()> send;
    const char* message;
  };
  const refusal refusals[] = {
      {"event to all", [&] { x->BroadcastEvent("u.a", bad, {}); },
       "qel::event_routing::rpc::impl::RpcEndpoint::BroadcastEvent: Cannot send event through RPC endpoint when data "
       "is not serializable."},
      {"event to one", [&] { x->BroadcastEvent(named(L"p_end"), 0, "u.a", bad, {}); },
       "qel::event_routing::rpc::impl::RpcEndpoint::BroadcastEvent: Cannot send event through RPC endpoint when data "
       "is not serializable."},
      {"request to all", [&] { x->SendRequest("u.a", bad, output, error, {}); },
       "qel::event_routing::rpc::impl::RpcEndpoint::SendRequest: Cannot send request through RPC endpoint when data "
       "is not serializable."},
      {"request to one", [&] { x->SendRequest(named(L"p_end"), 0, "u.a", bad, output, error, {}); },
       "qel::event_routing::rpc::impl::RpcEndpoint::SendRequest: Cannot send request through RPC endpoint when data "
       "is not serializable."},
      {"snowball to all", [&] { x->SendSnowball("u.a", bad, output, error, {}); },
       "qel::event_routing::rpc::impl::RpcEndpoint::SendSnowball: Cannot send request through RPC endpoint when data "
       "is not serializable."},
      {"snowball to one", [&] { x->SendSnowball(named(L"p_end"), 0, "u.a", bad, output, error, {}); },
       "qel::event_routing::rpc::impl::RpcEndpoint::SendSnowball: Cannot send request through RPC endpoint when data "
       "is not serializable."},
  };
  for (const refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    EXPECT_STREQ(qel::test::error_of(r.send).what(), r.message);
  }
  x->ResendTo("u.*", named(L"p_end"), kSessionZero);
  log::test::log_capture log;
  event_routing::BroadcastEvent("u.bad", bad, {{"synchronous", {-1, ""}}}, nullptr);
  EXPECT_FALSE(event_routing::detail::SendRequest("u.bad", bad, output, error, kSuppressed));
  broadcast_and_wait("u.good");
  EXPECT_EQ(peer.read_report().path, "u.good");
  EXPECT_EQ(Calls(peer, "u.bad"), 0);
  EXPECT_TRUE(log.messages("warning", "event_r_rpc").empty());
  EXPECT_TRUE(log.messages("error", "event_r_rpc").empty()) << "dropped without a record";
}

TEST_F(RpcSendingConcurrency, TargetSessionAndTrustLevelFilterForwardingOnly) {
  const std::shared_ptr<impl::RpcEndpoint> four = OpenWithTrust(L"x4", 4);
  const std::shared_ptr<impl::RpcEndpoint> five = OpenWithTrust(L"x5", 5);
  peer_process& peer = Peer("p_end");
  ASSERT_EQ(peer.ask("watch-all v4.*"), "ok");
  ASSERT_EQ(peer.ask("watch-all v5.*"), "ok");
  four->ResendEventsTo("v4.*", named(L"p_end"), kSessionZero);
  five->ResendEventsTo("v5.*", named(L"p_end"), kSessionZero);
  const routing_parameters trust_five{{"required_trust_level", {5, ""}}};
  const routing_parameters stay_here{{"target_session", {-3, ""}}};
  broadcast_and_wait("v4.trust", trust_five);
  broadcast_and_wait("v5.trust", trust_five);
  broadcast_and_wait("v5.local", stay_here);
  // The owner's send to one endpoint ignores both.
  four->BroadcastEvent(named(L"p_end"), 0, "v4.direct", nullptr,
                       {{"required_trust_level", {5, ""}}, {"target_session", {-3, ""}}, {"synchronous", {-1, ""}}});
  broadcast_and_wait("v5.marker");
  std::vector<std::string> seen;
  for (peer_report report = peer.read_report(); !report.tag.empty();
       report = peer.read_report(std::chrono::milliseconds(300)))
    seen.push_back(report.path);
  EXPECT_EQ(seen, (std::vector<std::string>{"v5.trust", "v4.direct", "v5.marker"}));
}

TEST_F(RpcSendingConcurrency, AForwardedMessageKeepsItsFirstSenderAndNeverGoesBack) {
  const std::shared_ptr<impl::RpcEndpoint> x = Open(L"x_end");
  peer_process& first = Peer("p1");
  peer_process& second = Peer("p2");
  ASSERT_EQ(first.ask("watch-all f.*"), "ok");
  ASSERT_EQ(second.ask("watch-all f.*"), "ok");
  x->AddAcceptedEventMask("f.*");
  x->ResendEventsTo("f.*", named(L"p1"), kSessionZero);
  x->ResendEventsTo("f.*", named(L"p2"), kSessionZero);
  // "sync": the parameter travels on, so each forwarded copy is delivered before the next goes.
  ASSERT_EQ(first.ask("send-event x_end f.a hi sync"), "ok");
  const peer_report relayed = second.read_report();
  EXPECT_EQ(relayed.path, "f.a");
  EXPECT_EQ(relayed.text_of("rpc_sender_endpoint_name"), "p1");
  EXPECT_EQ(relayed.text_of("rpc_sender_endpoint_full_name"), "p1");
  EXPECT_EQ(relayed.number("rpc_original_sender_process"), first.pid());
  EXPECT_EQ(relayed.number("rpc_sender_process"), own_pid());
  EXPECT_EQ(Calls(first, "f.a"), 0) << "not sent back to the endpoint it came from";
}

TEST_F(RpcSendingConcurrency, TwoTargetsLeadingToOneEndpointGiveOneCopy) {
  const std::shared_ptr<impl::RpcEndpoint> x = Open(L"x_end");
  peer_process& peer = Peer("p_end");
  ASSERT_EQ(peer.ask("watch-all o.*"), "ok");
  x->ResendEventsTo("o.*", named(L"p_end"), kSessionZero);
  x->ResendEventsTo("o.*", named(L"p_end"), kSessionZero);
  x->ResendTo("o.*", named(L"p_end"), kSessionZero);
  broadcast_and_wait("o.a");
  x->BroadcastEvent("o.b", nullptr, {{"synchronous", {-1, ""}}});
  EXPECT_EQ(Calls(peer, "o.a"), 1);
  EXPECT_EQ(Calls(peer, "o.b"), 1);
}

TEST_F(RpcSendingConcurrency, EveryTargetOfAMessageSeesTheSameMonitoringId) {
  const std::shared_ptr<impl::RpcEndpoint> x = Open(L"x_end");
  peer_process& first = Peer("p1");
  peer_process& second = Peer("p2");
  ResendRequestsToBoth(*x, first, second, "m.*", "decline");
  told_monitors<monitor::request_handling_info_3> told(*impl::GetModuleState()->RequestMonitors());
  serialization::holder_ptr output;
  serialization::holder_ptr error;
  ASSERT_TRUE(event_routing::detail::SendRequest("m.a", nullptr, output, error, {}));
  const peer_report at_first = first.read_report();
  const peer_report at_second = second.read_report();
  EXPECT_EQ(at_first.number("monitoring_message_id"), at_second.number("monitoring_message_id"));
  EXPECT_EQ(at_first.number("monitoring_message_pid"), own_pid());
  EXPECT_EQ(at_second.number("monitoring_message_pid"), own_pid());
  const auto monitored = told.entries();
  ASSERT_EQ(monitored.size(), 2u) << "one notification per attempt";
  EXPECT_EQ(monitored[0].id, at_first.number("monitoring_message_id"));
  EXPECT_EQ(monitored[0].info.phase, monitor::request_handling_phase::rpc);
  ASSERT_EQ(monitored[0].info.notHandledBy.size(), 1u);
  EXPECT_EQ(monitored[0].info.notHandledBy[0].description, "p1");
  EXPECT_EQ(monitored[0].info.notHandledBy[0].pathLevel, -2);
  ASSERT_TRUE(monitored[1].info.handledBy.has_value());
  EXPECT_EQ(monitored[1].info.handledBy->description, "p2");
  EXPECT_EQ(monitored[1].id, monitored[0].id);
  for (const auto& attempt : monitored) {
    // Timed from the attempt's start: a start never taken would count from the boot.
    EXPECT_GE(attempt.info.durationSec, 0.0);
    EXPECT_LT(attempt.info.durationSec, 60.0);
  }
}

// A context with the synchronous event call only, whose connection the peer's end breaks: one
// retry over a new context; when that breaks as well, 1726 and the record.
TEST_F(RpcSendingConcurrency, ABrokenConnectionIsRetriedOnceOverANewContext) {
  impl::testing::set_newer_call_contexts(true, false);
  struct restore {
    ~restore() { impl::testing::set_newer_call_contexts(true, true); }
  } restored;
  // Refusing every caller of its own server keeps the peer from connecting back, so the broken
  // context stays until a send finds it.
  const std::shared_ptr<impl::RpcEndpoint> x = Open(L"x_end", 0, [](std::uint32_t) {
    platform::ULONG pid = 0;
    return platform::I_RpcBindingInqLocalClientPID(nullptr, &pid) != platform::RPC_S_OK;
  });
  const routing_parameters waited{{"synchronous", {-1, ""}}};
  peer_process& killed = Peer("k_end");
  ASSERT_EQ(killed.ask("watch-all k.*"), "ok");
  x->BroadcastEvent(named(L"k_end"), 0, "k.first", nullptr, waited);
  EXPECT_EQ(killed.read_report().path, "k.first");
  killed.kill();

  peer_process& restarted = Peer("k_end");
  ASSERT_EQ(restarted.ask("watch-all k.*"), "ok");
  log::test::log_capture log;
  observed_deliveries deliveries;
  x->BroadcastEvent(named(L"k_end"), 0, "k.again", nullptr, waited);
  EXPECT_EQ(deliveries.result_of("k.again"), 0u);
  EXPECT_EQ(restarted.read_report().path, "k.again") << "delivered by the retry";
  EXPECT_TRUE(log.contains("info", "qel::event_routing::rpc::CallEventRoutingSafe: RPC call failed with code"));
  EXPECT_FALSE(log.contains("error", "failed after retry."));

  // Broken again, and the new peer ends inside the retried call.
  restarted.kill();
  peer_process& ending = Peer("k_end");
  ASSERT_EQ(ending.ask("die-on k.die"), "ok");
  x->BroadcastEvent(named(L"k_end"), 0, "k.die", nullptr, waited);
  EXPECT_EQ(ending.ended(), 3) << "ended by its handler";
  EXPECT_TRUE(log.contains("error", "Sending event k.die to ncalrpc:[k_end] failed after retry."));
  EXPECT_EQ(deliveries.result_of("k.die"), 1726u);
}

// The event is not delivered: the result says so (the server's 1722), never 0.
TEST_F(RpcSendingConcurrency, AnEventWithoutASecureContextIsNotDelivered) {
  const std::shared_ptr<impl::RpcEndpoint> x = Open(L"x_end");
  peer_process& peer = Peer("p_end");
  observed_deliveries deliveries;
  log::test::log_capture log;
  x->BroadcastEvent(named(L"nobody_end"), 0, "n.lost", nullptr, {{"synchronous", {-1, ""}}});
  EXPECT_EQ(deliveries.result_of("n.lost"), 1722u);
  EXPECT_TRUE(log.contains("debug", "couldn't create secure context for nobody_end"));
  x->BroadcastEvent(named(L"p_end"), 0, "n.delivered", nullptr, {});
  EXPECT_EQ(deliveries.result_of("n.delivered"), 0u);
  (void)peer;
}

TEST_F(RpcSendingConcurrency, AnEventStillOnItsWayAtShutdownIsCancelled) {
  const std::shared_ptr<impl::RpcEndpoint> x = Open(L"x_end");
  peer_process& peer = Peer("p_end");
  ASSERT_EQ(peer.ask("gate-on c.*"), "ok");
  observed_deliveries deliveries;
  x->BroadcastEvent(named(L"p_end"), 0, "c.held", nullptr, {});
  EXPECT_EQ(peer.read_reply(), "asked c.held");
  impl::testing::set_shutdown_grace(50'000);
  x->Shutdown();
  impl::testing::set_shutdown_grace(-1);
  EXPECT_EQ(deliveries.result_of("c.held"), 1223u);
  EXPECT_EQ(peer.ask("open"), "ok");
}

TEST_F(RpcSendingConcurrency, ATargetThatAskedForJsonGetsCustomDataAsJson) {
  const std::shared_ptr<impl::RpcEndpoint> x = Open(L"x_end");
  x->AddAcceptedRequestOrSnoowballMask("event_routing.request_custom_to_json_translation");
  peer_process& peer = Peer();
  ASSERT_EQ(peer.ask("init j_end 1 0"), "ok");  // ReceiveCustomAsJson
  ASSERT_EQ(peer.ask("watch-all j.*"), "ok");
  ASSERT_EQ(peer.ask("answer j.* echo"), "ok");
  ASSERT_NE(x->GetSecureContext(impl::FullDescrFromConnectionName(L"j_end")), nullptr);
  EXPECT_TRUE(x->PeerWantsCustomAsJson(L"j_end")) << "asked for when it connected back";

  serialization::holder_ptr number;
  *serialization::make_data<int>(number) = 7;
  x->BroadcastEvent(named(L"j_end"), 0, "j.event", number, {{"synchronous", {-1, ""}}});
  const peer_report seen = peer.read_report();
  EXPECT_EQ(seen.type, "json");
  EXPECT_EQ(seen.number("custom_as_json"), 1) << "kept by an endpoint that wants JSON";

  serialization::holder_ptr output;
  serialization::holder_ptr error;
  ASSERT_TRUE(x->SendRequest(named(L"j_end"), 0, "j.request", number, output, error, {}));
  EXPECT_EQ(peer.read_report().type, "json");
  ASSERT_NE(serialization::data_cast<int>(output), nullptr) << "the JSON answer turned back into typed data";
  EXPECT_EQ(*serialization::data_cast<int>(output), 7);
  // Text crosses unchanged.
  ASSERT_TRUE(x->SendRequest(named(L"j_end"), 0, "j.text", text(L"t"), output, error, {}));
  const peer_report plain_text = peer.read_report();
  EXPECT_EQ(plain_text.type, "wstring");
  EXPECT_FALSE(plain_text.has("custom_as_json"));
}

}  // namespace
}  // namespace qel::event_routing::rpc::sending_tests
