// Context handles of local RPC.
#include <gtest/gtest.h>

#include <string>

#include "platform/rpc/server.h"
#include "platform/rpc/testing/raw_client.h"
#include "platform/rpc/testing/rpc_fixture.h"

namespace qel::platform::rpc {
namespace {

using testing::child_process;
using testing::le32;
using testing::le64;
using testing::raw_client;
using testing::record;
using testing::RpcFixture;

// Exercises context handles from both ends: through the client's own calls, and over raw
// connections that can send ids the client would refuse to send. The helpers make a handle from a
// number and later use it to get that number back; a client handle travels as a pointer, a raw one
// as the 64-bit id the server gave. Each test serves the endpoint first, then compares statuses,
// values and the record of disconnects and run-downs, which is shared with the server side and
// read under its lock.
class RpcContextConcurrency : public RpcFixture {
 protected:
  // The number goes in as args[0] and the handle comes out in args[1]. A refusal by the server is
  // still a successful call, so it shows as a null return and not as a failed expectation.
  void* Connect(RPC_BINDING_HANDLE binding, LONG value, ULONG procedure = testing::kConnect) {
    std::vector<rpc_arg> args(2);
    args[0].number = value;
    EXPECT_EQ(Call(binding, procedure, args), RPC_S_OK);
    return args[1].context;
  }
  // Passes no binding, because the handle itself determines the connection. The status is returned
  // unchecked so that tests can expect refusals.
  RPC_STATUS Use(void* context, LONG* value, ULONG procedure = testing::kUseContext) {
    std::vector<rpc_arg> args(1);
    args[0].context = context;
    return Call(nullptr, procedure, args, value);
  }
  std::uint64_t RawConnect(raw_client& raw, LONG value, ULONG procedure = testing::kConnect) {
    const std::uint64_t id = testing::raw_connect(raw, value, procedure);
    EXPECT_NE(id, 0u) << "a Connect answered with a handle";
    return id;
  }
  long RawUse(raw_client& raw, std::uint64_t id, ULONG procedure = testing::kUseContext) {
    return testing::raw_use(raw, id, procedure);
  }
};

TEST_F(RpcContextConcurrency, HandlesAreStrictPerTypeAndConnection) {
  Serve(L"ctx");
  RPC_BINDING_HANDLE binding = Bind(L"ctx");
  void* a = Connect(binding, 5);
  void* b = Connect(binding, 6, testing::kConnectOther);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  LONG value = 0;
  EXPECT_EQ(Use(a, &value), RPC_S_OK);
  EXPECT_EQ(value, 5);
  EXPECT_EQ(Use(b, &value, testing::kUseOther), RPC_S_OK);
  EXPECT_EQ(value, 6);
  EXPECT_EQ(Use(b, &value), RPC_X_SS_CONTEXT_MISMATCH) << "another type's handle, refused by the client";
  EXPECT_EQ(Use(nullptr, &value), RPC_X_SS_IN_NULL_CONTEXT);
  EXPECT_EQ(Connect(binding, 0), nullptr) << "the server refused: no handle";

  // The server refuses them too, whatever a client sends.
  raw_client raw(L"ctx");
  const std::uint64_t id = RawConnect(raw, 7);
  ASSERT_NE(id, 0u);
  const std::uint64_t other = RawConnect(raw, 8, testing::kConnectOther);
  EXPECT_GT(other, id) << "ids only grow";
  EXPECT_EQ(RawUse(raw, id), 0);
  // The id was just used with success, so each row fails for the one thing it changes: the type,
  // the procedure, the id's existence or the connection.
  const struct {
    const char* name;
    std::uint64_t id;
    ULONG procedure;
    bool same_connection;
  } cases[] = {{"another type's id", other, testing::kUseContext, true},
               {"an A id for a B procedure", id, testing::kUseOther, true},
               {"an id never given", other + 1000, testing::kUseContext, true},
               {"an id of another connection", id, testing::kUseContext, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.same_connection) {
      EXPECT_EQ(RawUse(raw, c.id, c.procedure), RPC_X_SS_CONTEXT_MISMATCH);
    } else {
      // The first connection stays open meanwhile, so the id is still live on the server and only
      // the connection differs.
      raw_client second(L"ctx");
      EXPECT_EQ(RawUse(second, c.id, c.procedure), RPC_X_SS_CONTEXT_MISMATCH);
    }
  }
  // A null handle travels as id 0 and has its own status, distinct from the mismatch given for
  // unknown ids.
  raw.send(raw_client::call(testing::kUseContext, le64(0), 9));
  frame reply;
  ASSERT_EQ(raw.next(reply), raw_client::outcome::frame);
  EXPECT_EQ(raw_client::fault_status(reply), RPC_X_SS_IN_NULL_CONTEXT);
}

TEST_F(RpcContextConcurrency, DisconnectClosesWithoutRunDownAndIdsAreNotReused) {
  Serve(L"ctx");
  raw_client raw(L"ctx");
  const std::uint64_t first = RawConnect(raw, 1);
  raw.send(raw_client::call(testing::kDisconnect, le64(first), 3));
  frame reply;
  ASSERT_EQ(raw.next(reply), raw_client::outcome::frame);
  EXPECT_EQ(reply.body, le32(0) + le64(0)) << "the handle comes back null";
  EXPECT_EQ(RawUse(raw, first), RPC_X_SS_CONTEXT_MISMATCH) << "closed";
  const std::uint64_t second = RawConnect(raw, 2);
  EXPECT_GT(second, first);

  RPC_BINDING_HANDLE binding = Bind(L"ctx");
  std::vector<rpc_arg> args(1);
  args[0].context = Connect(binding, 3);
  ASSERT_EQ(Call(nullptr, testing::kDisconnect, args), RPC_S_OK);
  EXPECT_EQ(args[0].context, nullptr);
  std::lock_guard guard(record().lock);
  // The handle made with 2 is still open on the raw connection, which lives to the end of the
  // test, so it must appear in neither list.
  EXPECT_EQ(record().disconnected, (std::vector<long>{1, 3}));
  EXPECT_TRUE(record().rundowns.empty());
}

TEST_F(RpcContextConcurrency, AKilledClientsHandlesRunDownOnce) {
  Serve(L"ctx");
  const std::size_t before = live_server_contexts();
  child_process client("hold-context", {"ctx", "77"});
  // Waiting for this line makes sure that the child holds its handle before the count is read.
  ASSERT_EQ(client.read_line(), "ready");
  EXPECT_EQ(live_server_contexts(), before + 1);
  client.kill();
  client.wait();
  // The server runs the handle down only after it notices the lost connection, so the test has to
  // wait here.
  ASSERT_TRUE(testing::wait_for_rundowns(1));
  // A dropped raw connection with a handle runs down too; the count shows nothing ran twice.
  {
    raw_client raw(L"ctx");
    RawConnect(raw, 78);
  }
  ASSERT_TRUE(testing::wait_for_rundowns(2));
  // Closing the endpoint runs down what is still open, so a second run-down of either handle would
  // raise its count above 1 in the map.
  Close(L"ctx");
  std::lock_guard guard(record().lock);
  EXPECT_EQ(record().rundowns, (std::map<long, int>{{77, 1}, {78, 1}}));
  EXPECT_EQ(live_server_contexts(), before);
}

TEST_F(RpcContextConcurrency, AClientHandleKeepsItsConnectionAfterTheBindingIsFreed) {
  Serve(L"ctx");
  RPC_BINDING_HANDLE binding = Bind(L"ctx");
  void* context = Connect(binding, 9);
  ASSERT_EQ(RpcBindingFree(&bindings_.back()), RPC_S_OK);
  LONG value = 0;
  EXPECT_EQ(Use(context, &value), RPC_S_OK);
  EXPECT_EQ(value, 9);
  std::vector<rpc_arg> args(1);
  args[0].context = context;
  EXPECT_EQ(Call(nullptr, testing::kDisconnect, args), RPC_S_OK);
  EXPECT_EQ(args[0].context, nullptr);
  // The local pointer still has its old value, since only the copy in args was set to null; the
  // call must refuse it.
  EXPECT_EQ(Use(context, &value), RPC_X_SS_CONTEXT_MISMATCH) << "the freed handle is not used";
}

TEST_F(RpcContextConcurrency, ClosingTheEndpointRunsDownAndBreaksClientHandles) {
  Serve(L"ctx");
  void* context = Connect(Bind(L"ctx"), 11);
  Close(L"ctx");
  std::map<long, int> rundowns;
  {
    // Nothing waits here: the run-downs must be complete when Close returns. The map is copied so
    // that the lock is not held during the calls below.
    std::lock_guard guard(record().lock);
    rundowns = record().rundowns;
  }
  EXPECT_EQ(rundowns, (std::map<long, int>{{11, 1}}));
  LONG value = 0;
  EXPECT_EQ(Use(context, &value), RPC_S_CALL_FAILED) << "its connection has gone";
  // Destroying the handle needs no answer from the server, so it succeeds on a dead connection and
  // clears the pointer.
  EXPECT_EQ(RpcSsDestroyClientContext(&context), RPC_S_OK);
  EXPECT_EQ(context, nullptr);
}

}  // namespace
}  // namespace qel::platform::rpc
