// Concurrent calls on the context handles of one connection: the client opens further
// connections joined to the first, the server takes a handle made on any of them on all and runs
// them down once the last one has ended, and it refuses a join that names no handle of the same
// process.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/rpc/client.h"
#include "platform/rpc/server.h"
#include "platform/rpc/testing/raw_client.h"
#include "platform/rpc/testing/rpc_fixture.h"

namespace qel::platform::rpc {
namespace {

using testing::child_process;
using testing::raw_client;
using testing::record;
using testing::RpcFixture;

// Waits (up to ten seconds) until the server holds `count` connections.
bool WaitForConnections(std::size_t count) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (live_server_connections() != count) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

// Opens the gate when it goes: calls held there end before the futures waiting for them, also
// when a test stops early.
struct gate_opener {
  ~gate_opener() { testing::open_gate(); }
};

class RpcAssociationConcurrency : public RpcFixture {
 protected:
  void* Connect(RPC_BINDING_HANDLE binding, LONG value) {
    std::vector<rpc_arg> args(2);
    args[0].number = value;
    EXPECT_EQ(Call(binding, testing::kConnect, args), RPC_S_OK);
    return args[1].context;
  }
  // A call of a procedure that takes one context handle: its status and result.
  std::pair<RPC_STATUS, LONG> Use(void* context, ULONG procedure = testing::kUseContext) {
    std::vector<rpc_arg> args(1);
    args[0].context = context;
    LONG value = 0;
    const RPC_STATUS status = Call(nullptr, procedure, args, &value);
    return {status, value};
  }
  std::future<std::pair<RPC_STATUS, LONG>> UseElsewhere(void* context, ULONG procedure) {
    return std::async(std::launch::async, [this, context, procedure] { return Use(context, procedure); });
  }
  static bool Ready(std::future<std::pair<RPC_STATUS, LONG>>& future) {
    return future.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  }
};

TEST_F(RpcAssociationConcurrency, CallsBesideAPendingOneGoOverAJoinedConnectionThatSharesTheHandles) {
  Serve(L"assoc");
  RPC_BINDING_HANDLE binding = Bind(L"assoc");
  void* first = Connect(binding, 5);
  ASSERT_NE(first, nullptr);
  const std::size_t alone = live_server_connections();
  auto held = UseElsewhere(first, testing::kGatedUse);
  const gate_opener opener;
  ASSERT_TRUE(testing::wait_for_gated(1)) << "pending on the first connection";

  std::vector<rpc_arg> args(3);
  args[0].context = first;
  args[1].number = 6;
  ASSERT_EQ(Call(nullptr, testing::kConnectBeside, args), RPC_S_OK);
  void* beside = args[2].context;
  ASSERT_NE(beside, nullptr);
  EXPECT_EQ(live_server_connections(), alone + 1) << "a joined connection carried the call";
  EXPECT_EQ(Use(first), std::make_pair(RPC_S_OK, LONG{5})) << "the first connection's handle, on the joined one";
  EXPECT_EQ(Use(beside, testing::kUseOther), std::make_pair(RPC_S_OK, LONG{6}));
  EXPECT_EQ(live_server_connections(), alone + 1) << "the idle joined connection serves again";

  testing::open_gate();
  ASSERT_TRUE(Ready(held));
  EXPECT_EQ(held.get(), std::make_pair(RPC_S_OK, LONG{5}));
  EXPECT_EQ(Use(beside, testing::kUseOther), std::make_pair(RPC_S_OK, LONG{6}))
      << "the joined connection's handle, on the first one (idle again)";

  // The handles go with the client's last connection, each once.
  ASSERT_EQ(RpcSsDestroyClientContext(&first), RPC_S_OK);
  ASSERT_EQ(RpcSsDestroyClientContext(&beside), RPC_S_OK);
  ASSERT_EQ(RpcBindingFree(&bindings_.back()), RPC_S_OK);
  bindings_.pop_back();
  ASSERT_TRUE(testing::wait_for_rundowns(2));
  EXPECT_TRUE(WaitForConnections(alone - 1));
  std::lock_guard guard(record().lock);
  EXPECT_EQ(record().rundowns, (std::map<long, int>{{5, 1}, {6, 1}}));
}

TEST_F(RpcAssociationConcurrency, ConcurrentCallsOnAHandleUseAtMostEightConnections) {
  Serve(L"assoc");
  void* context = Connect(Bind(L"assoc"), 9);
  ASSERT_NE(context, nullptr);
  const std::size_t alone = live_server_connections();
  constexpr unsigned kCallers = 11;
  std::vector<std::future<std::pair<RPC_STATUS, LONG>>> calls;
  const gate_opener opener;
  for (unsigned i = 0; i < kCallers; ++i) {
    calls.push_back(UseElsewhere(context, testing::kGatedUse));
    ASSERT_TRUE(testing::wait_for_gated(i + 1)) << "each call reaches the routine while the others wait there";
  }
  EXPECT_EQ(live_server_connections(), alone - 1 + kMaxAssociationConnections);
  testing::open_gate();
  for (auto& call : calls) {
    ASSERT_TRUE(Ready(call));
    EXPECT_EQ(call.get(), std::make_pair(RPC_S_OK, LONG{9}));
  }
}

// A connection chosen for a call counts as busy from the choice on, before the call is pending
// there: callers choosing side by side spread over the connections instead of all taking the
// one that looked idle. Once the call is done with it the connection is idle again.
TEST_F(RpcAssociationConcurrency, ACallChosenButNotYetSentKeepsItsConnectionForItself) {
  Serve(L"assoc");
  void* context = Connect(Bind(L"assoc"), 4);
  ASSERT_NE(context, nullptr);
  const std::size_t alone = live_server_connections();
  std::vector<rpc_arg> args(1);
  args[0].context = context;
  auto prepare = [&] {
    auto call = std::make_unique<prepared_call>();
    EXPECT_EQ(prepare_call(nullptr, &testing::kTestInterface, testing::kUseContext, args, *call), RPC_S_OK);
    return call;
  };
  auto first = prepare();
  auto second = prepare();
  ASSERT_NE(first->connection, nullptr);
  EXPECT_EQ(first->connection, first->association) << "the idle first connection";
  EXPECT_NE(second->connection, first->connection) << "a joined one: the first is taken";
  EXPECT_EQ(second->association, first->association);
  EXPECT_TRUE(WaitForConnections(alone + 1));

  const std::shared_ptr<client_connection> taken = first->connection;
  first.reset();
  auto third = prepare();
  EXPECT_EQ(third->connection, taken) << "free again once the call let it go";
  const std::shared_ptr<client_connection> joined = second->connection;
  second.reset();
  auto fourth = prepare();
  EXPECT_EQ(fourth->connection, joined) << "the joined connection, idle again, before a new one";
  auto fifth = prepare();
  EXPECT_NE(fifth->connection, taken);
  EXPECT_NE(fifth->connection, joined);
  EXPECT_TRUE(WaitForConnections(alone + 2));
}

TEST_F(RpcAssociationConcurrency, TheHandlesOfJoinedConnectionsRunDownWhenTheLastOneEnds) {
  Serve(L"assoc");
  const std::size_t contexts = live_server_contexts();
  auto first = std::make_unique<raw_client>(L"assoc");
  const std::uint64_t id = testing::raw_connect(*first, 7);
  ASSERT_NE(id, 0u);
  auto joined = std::make_unique<raw_client>(L"assoc");
  joined->send(raw_client::join(id));
  EXPECT_EQ(testing::raw_use(*joined, id), 0) << "the first connection's handle is valid on the joined one";
  const std::uint64_t made = testing::raw_connect(*joined, 8);
  ASSERT_NE(made, 0u);
  EXPECT_EQ(testing::raw_use(*first, made), 0) << "and one made there on the first";
  raw_client other(L"assoc");
  EXPECT_EQ(testing::raw_use(other, id), RPC_X_SS_CONTEXT_MISMATCH) << "a connection that did not join";

  const std::size_t open = live_server_connections();
  first.reset();
  ASSERT_TRUE(WaitForConnections(open - 1));
  {
    std::lock_guard guard(record().lock);
    EXPECT_TRUE(record().rundowns.empty()) << "the joined connection still holds them";
  }
  EXPECT_EQ(testing::raw_use(*joined, made), 0);
  EXPECT_EQ(live_server_contexts(), contexts + 2);

  joined.reset();
  ASSERT_TRUE(testing::wait_for_rundowns(2));
  std::lock_guard guard(record().lock);
  EXPECT_EQ(record().rundowns, (std::map<long, int>{{7, 1}, {8, 1}}));
  EXPECT_EQ(live_server_contexts(), contexts);
}

TEST_F(RpcAssociationConcurrency, AJoinIsRefusedUnlessItNamesAHandleOfTheSameProcessFirst) {
  Serve(L"assoc");
  raw_client mine(L"assoc");
  const std::uint64_t own = testing::raw_connect(mine, 1);
  ASSERT_NE(own, 0u);
  child_process client("hold-context", {"assoc", "77"});
  ASSERT_EQ(client.read_line(), "ready");
  // Ids only grow and nothing else made one: the child's handle is the next.
  const std::uint64_t after = testing::raw_connect(mine, 2);
  ASSERT_EQ(after, own + 2);
  const std::uint64_t childs = own + 1;

  const struct {
    const char* name;
    std::string first;   // sent first
    std::string second;  // then this
    bool fault;          // the connection is refused with a fault before it ends
  } cases[] = {
      {"an id never given", raw_client::join(after + 1000), "", true},
      {"no id", raw_client::join_body(testing::le32(1)), "", true},
      {"id 0", raw_client::join(0), "", true},
      {"a handle of another process", raw_client::join(childs), "", true},
      {"after a call", raw_client::call(testing::kWho, testing::le32(0), 8), raw_client::join(own), false},
      {"a second join", raw_client::join(own), raw_client::join(own), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    raw_client raw(L"assoc");
    raw.send(c.first);
    raw.send(c.second);
    raw.send(raw_client::call(testing::kUseContext, testing::le64(own), 9));
    frame received;
    raw_client::outcome got = raw.next(received);
    if (!c.fault && got == raw_client::outcome::frame) {
      EXPECT_EQ(received.header.type, frame_type::reply) << "the call before the join is answered";
      got = raw.next(received);
    }
    if (c.fault) {
      ASSERT_EQ(got, raw_client::outcome::frame);
      EXPECT_EQ(received.header.call_id, 0u) << "for the connection itself";
      EXPECT_EQ(raw_client::fault_status(received), RPC_X_SS_CONTEXT_MISMATCH);
      got = raw.next(received);
    }
    EXPECT_EQ(got, raw_client::outcome::closed) << "the call after it is not served";
  }
  EXPECT_EQ(testing::raw_use(mine, childs), RPC_X_SS_CONTEXT_MISMATCH) << "the child's handle, not ours";
  EXPECT_EQ(testing::raw_use(mine, own), 0) << "our connection goes on";
}

// A process joins a handle of its own over a further connection: served as its own account, and
// refused once it runs as another (the same process, only its account differs).
TEST_F(RpcAssociationConcurrency, AJoinOfTheSameProcessUnderAnotherAccountIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a process's account needs root";
  std::filesystem::permissions(qel::test::sandbox_path(""), std::filesystem::perms(0711));
  env_.set("QEL_RPC_ALLOWED_UIDS", "0,65534");
  Serve(L"assoc_account");
  const struct {
    const char* uid;
    std::string outcome;
  } cases[] = {{"0", "served"}, {"65534", "refused " + std::to_string(RPC_X_SS_CONTEXT_MISMATCH)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    child_process joiner("join-as", {"assoc_account", c.uid});
    EXPECT_EQ(joiner.read_line(), c.outcome);
  }
}

}  // namespace
}  // namespace qel::platform::rpc
