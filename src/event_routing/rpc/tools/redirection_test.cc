// Request redirection to tools in second processes: a redirect sent inside the process, the
// prefix, a redirect that replaces an earlier one, a tool taking a path over from another, a
// tool's disconnection, clearing, and what the tool's answer does to the request.
#include "event_routing/rpc/tools/redirection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "event_routing/client.h"
#include "event_routing/rpc/module_state.h"
#include "event_routing/rpc/testing/tool_fixture.h"
#include "expect_error.h"
#include "serialization/holders.h"

namespace qel::event_routing::rpc::redirection_tests {
namespace {

using testing::disconnect_recorder;
using testing::ModuleFixture;
using testing::peer_process;
using testing::ToolFixture;
using strings = std::vector<std::string>;

// The answer's text, "unhandled" when nobody answered.
std::string LocalRequest(const std::string& path) {
  serialization::holder_ptr output;
  serialization::holder_ptr error;
  const bool handled = event_routing::detail::SendRequest(path, serialization::MakeWStringData(L"in"), output, error,
                                                          {{"supress_not_processed_exception", {1, ""}}});
  if (!handled) return "unhandled";
  const std::wstring* text = serialization::data_cast<std::wstring>(output);
  return text ? root::to_narrow(*text) : "no text";
}

// This is a reference into the module's live state, not a copy, so each call in a test sees the
// redirections as they stand at that moment.
impl::RequestRedirectionData& Redirection() { return *impl::GetModuleState()->Redirection(); }

// The fixture puts a local handler under "r.*" beneath every redirection. A request on such a path
// therefore answers "local" whenever no redirection takes it, which is how the tests see that one
// has ended or never began.
class RpcRedirectionConcurrency : public ToolFixture {
 protected:
  void SetUp() override {
    ToolFixture::SetUp();
    local_ = testing::AnswerLocally("r.*", L"local");
  }
  void TearDown() override {
    // The local handler goes before the base is taken down. Left to the member's destructor, it
    // would outlive the base's TearDown.
    local_.reset();
    ToolFixture::TearDown();
  }
  // A tool answering its redirected requests under "x.*", "y.*" and "z.*" with its name.
  peer_process& Tool(const std::string& name) {
    peer_process& tool = Peer(name);
    // The reply names both the tool and the prefix: "t1_end" asked under "x.*" answers "t1_end_x".
    // One answer thus shows which tool got the request and which of its redirections was used.
    for (const char* prefix : {"x.*", "y.*", "z.*"})
      EXPECT_EQ(tool.ask(std::string("answer ") + prefix + " reply " + name + "_" + prefix[0]), "ok");
    return tool;
  }

  // Holds the registration of the local handler; releasing it ends the handler.
  std::shared_ptr<tasklib::keep_registered> local_;
};

TEST_F(RpcRedirectionConcurrency, APrefixedRequestGoesToTheToolAndItsAnswerComesBack) {
  peer_process& tool = Tool("t1_end");
  EXPECT_EQ(LocalRequest("r.a"), "local");
  // The prefix goes in front of the whole path without a separator of its own: "x." and "r.a" make
  // "x.r.a", which the tool's "x.*" matches.
  ASSERT_EQ(tool.ask("redirect x_end r.a x."), "redirected");
  EXPECT_EQ(LocalRequest("r.a"), "t1_end_x");
  const testing::peer_report seen = tool.read_report();
  EXPECT_EQ(seen.path, "x.r.a");
  EXPECT_EQ(seen.text, "in");
  // The tool sees the request come from x_end, the endpoint that received the redirect, since the
  // answer has to travel back over that connection.
  EXPECT_EQ(seen.text_of("rpc_sender_endpoint_name"), "x_end");
  EXPECT_EQ(LocalRequest("r.b"), "local") << "only the path itself";
  EXPECT_EQ(Redirection().PathsOfTool(L"t1_end"), strings{"r.a"});
}

// Each case lacks something a redirect over RPC would bring: all parameters, a receiver that
// exists here, or the sending tool. The refusal is an ordinary answer holding false, not an
// exception, and nothing may be left registered.
TEST_F(RpcRedirectionConcurrency, ARedirectSentInsideTheProcessAnswersFalse) {
  const struct {
    const char* why;
    routing_parameters parameters;
  } cases[] = {
      {"no parameters of a call over RPC", {}},
      {"a receiver that is no endpoint here",
       {{"rpc_receiver_endpoint_id", {0, "ncalrpc:[nobody_here]"}}, {"rpc_sender_endpoint_full_name", {0, "t1"}}}},
      {"no tool", {{"rpc_receiver_endpoint_id", {0, "ncalrpc:[x_end]"}}}},
      {"the receiver by name, no tool", {{"rpc_receiver_endpoint_name", {0, "x_end"}}}},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.why);
    const redirect_answer answer = SendTypedRequest<redirect_request_input, redirect_answer>(
        kRedirectRequestPath, {"r.a", "x."}, entry.parameters);
    EXPECT_FALSE(answer.first);
    EXPECT_FALSE(Redirection().IsRedirected("r.a"));
  }
  EXPECT_EQ(LocalRequest("r.a"), "local");
}

TEST_F(RpcRedirectionConcurrency, ASecondRedirectOfThePathReplacesTheFirst) {
  peer_process& tool = Tool("t1_end");
  ASSERT_EQ(tool.ask("redirect x_end r.a x."), "redirected");
  ASSERT_EQ(tool.ask("redirect x_end r.a y."), "redirected");
  EXPECT_EQ(LocalRequest("r.a"), "t1_end_y");
  // The one request sent went out as "y.r.a", so the count for "x.r.a" stays at zero only if the
  // first sender no longer takes part.
  EXPECT_EQ(tool.ask("calls x.r.a"), "calls 0") << "the first handler is gone";
  // The path is listed once: replacing takes the old entry out before the new one is added, even
  // for the same tool.
  EXPECT_EQ(Redirection().PathsOfTool(L"t1_end"), strings{"r.a"});
}

// The redirection of r.a changes owner while r.b stays with the first tool. If the first tool's
// list still held r.a, its disconnection would end the second tool's redirection.
TEST_F(RpcRedirectionConcurrency, ASecondToolTakesThePathOverAndTheFirstOnesDisconnectionLeavesIt) {
  disconnect_recorder disconnects;
  peer_process& first = Tool("t1_end");
  peer_process& second = Tool("t2_end");
  ASSERT_EQ(first.ask("redirect x_end r.a x."), "redirected");
  ASSERT_EQ(first.ask("redirect x_end r.b x."), "redirected");
  ASSERT_EQ(second.ask("redirect x_end r.a z."), "redirected");
  EXPECT_EQ(Redirection().PathsOfTool(L"t1_end"), strings{"r.b"});
  EXPECT_EQ(LocalRequest("r.a"), "t2_end_z");
  ASSERT_EQ(first.ask("drop x_end"), "ok");
  // The disconnection is handled apart from this thread, so the checks below must wait until the
  // redirection code has been told of it.
  ASSERT_TRUE(disconnects.wait_for("redirection", L"t1_end"));
  EXPECT_EQ(LocalRequest("r.a"), "t2_end_z");
  EXPECT_EQ(LocalRequest("r.b"), "local");
  EXPECT_EQ(Redirection().PathsOfTool(L"t1_end"), strings{});
}

TEST_F(RpcRedirectionConcurrency, AToolsDisconnectionEndsOnlyItsRedirections) {
  disconnect_recorder disconnects;
  peer_process& first = Tool("t1_end");
  peer_process& second = Tool("t2_end");
  ASSERT_EQ(first.ask("redirect x_end r.one x."), "redirected");
  ASSERT_EQ(first.ask("redirect x_end r.two x."), "redirected");
  ASSERT_EQ(second.ask("redirect x_end r.three y."), "redirected");
  // Here the process itself ends, unlike the "drop" above, where the tool closes its connection
  // and lives on.
  first.kill();
  ASSERT_TRUE(disconnects.wait_for("redirection", L"t1_end"));
  // A redirection left to a tool that is gone would find nobody and leave the request to the
  // local handler too: the redirections themselves must be gone.
  EXPECT_FALSE(Redirection().IsRedirected("r.one"));
  EXPECT_FALSE(Redirection().IsRedirected("r.two"));
  EXPECT_TRUE(Redirection().IsRedirected("r.three"));
  EXPECT_EQ(LocalRequest("r.one"), "local");
  EXPECT_EQ(LocalRequest("r.two"), "local");
  EXPECT_EQ(LocalRequest("r.three"), "t2_end_y");
  EXPECT_EQ(Redirection().PathsOfTool(L"t2_end"), strings{"r.three"});
}

TEST_F(RpcRedirectionConcurrency, ClearingEndsARedirectionAndAnUnknownPathChangesNothing) {
  peer_process& tool = Tool("t1_end");
  ASSERT_EQ(tool.ask("redirect x_end r.a x."), "redirected");
  // Clearing a path that was never redirected is answered just as a real clearing is; the answer
  // carries no result to tell them apart.
  ASSERT_EQ(tool.ask("clear-redirect x_end r.unknown"), "cleared");
  EXPECT_EQ(LocalRequest("r.a"), "t1_end_x");
  ASSERT_EQ(tool.ask("clear-redirect x_end r.a"), "cleared");
  EXPECT_EQ(LocalRequest("r.a"), "local");
  EXPECT_FALSE(Redirection().IsRedirected("r.a"));
  EXPECT_EQ(Redirection().PathsOfTool(L"t1_end"), strings{}) << "the emptied list goes";
}

// A tool that declines leaves the request to the local handlers; a tool's exception is the
// request's.
TEST_F(RpcRedirectionConcurrency, TheToolsDeclineAndExceptionReachTheRequest) {
  // Plain Peer is used because this tool needs handlers that decline or throw, not the answering
  // ones that Tool sets up.
  peer_process& tool = Peer("t1_end");
  ASSERT_EQ(tool.ask("answer d.* decline"), "ok");
  ASSERT_EQ(tool.ask("answer e.* throw"), "ok");
  ASSERT_EQ(tool.ask("redirect x_end r.a d."), "redirected");
  // q.none lies outside "r.*", so after the tool declines "d.q.none" no local handler is left and
  // the request ends unhandled, whereas r.a falls back to "local".
  ASSERT_EQ(tool.ask("redirect x_end q.none d."), "redirected");
  ASSERT_EQ(tool.ask("redirect x_end r.b e."), "redirected");
  EXPECT_EQ(LocalRequest("r.a"), "local");
  EXPECT_EQ(LocalRequest("q.none"), "unhandled");
  // The local handler matches r.b too, but an exception from the tool ends the request instead of
  // passing it on as a decline does. Its text and code arrive unchanged.
  const auto failure = qel::test::error_of([] { LocalRequest("r.b"); });
  EXPECT_STREQ(failure.what(), "x");
  EXPECT_EQ(failure.code(), 5);
}

// The sender is called directly, without the fixture or a tool: the null endpoint must be reported
// before anything is sent.
TEST(RpcGenericRequestSender, WithoutAnEndpointItRefuses) {
  const GenericRequestSender sender{"x.", nullptr, endpoint_descr{L"t", plain, {}}};
  serialization::holder_ptr output;
  serialization::holder_ptr error;
  const auto failure = qel::test::error_of([&] { sender("a", nullptr, output, error, {}); });
  EXPECT_STREQ(failure.what(), "qel::event_routing::rpc::GenericRequestSender: rpcEndpoint is NULL.");
}

}  // namespace
}  // namespace qel::event_routing::rpc::redirection_tests
