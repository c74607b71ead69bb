// Calls a serving thread makes to other servers (a call-back to its caller, a call on a peer's
// behalf): without a limit of their own they end after the serving-side limit, while other
// threads' calls wait as long as their bindings say. And the connection a call came over, by
// which a server bounds what one connection makes it hold.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/rpc/client.h"
#include "platform/rpc/testing/rpc_fixture.h"

namespace qel::platform::rpc::testing {
namespace {

using kind = rpc_param_kind;

enum relay_procedure : ULONG {
  kRelay = 0,       // in_narrow endpoint, in_long value: the test interface's kGated(value) there,
                    // over a binding without a limit; result: 0 or the status it failed with
  kConnection = 1,  // result: the low half of the number of the connection the call came over
  kLimitLeft = 2,   // result: the ms a call of this serving thread without a limit of its own may take
};

void Relay(rpc_server_call& call) {
  const std::string& endpoint = call.args[0].bytes;  // ASCII in these tests
  std::wstring text = L"ncalrpc:[" + std::wstring(endpoint.begin(), endpoint.end()) + L"]";
  RPC_BINDING_HANDLE binding = nullptr;
  if (RpcBindingFromStringBindingW(text.data(), &binding) != RPC_S_OK) throw rpc_exception(RPC_S_INVALID_BINDING);
  std::vector<rpc_arg> args(1);
  args[0].number = call.args[1].number;
  try {
    RpcCallProcedure(binding, &kTestInterface, kGated, args);
    call.result = 0;
  } catch (const rpc_exception& failure) {
    call.result = static_cast<LONG>(failure.status());
  }
  RpcBindingFree(&binding);
}

void Connection(rpc_server_call& call) {
  ULONGLONG connection = 0;
  if (RpcBindingInqCallConnection(nullptr, &connection) != RPC_S_OK) throw rpc_exception(RPC_S_CALL_FAILED);
  call.result = static_cast<LONG>(connection & 0x7FFFFFFF);
}

void LimitLeft(rpc_server_call& call) {
  const auto left = synchronous_deadline(0) - clock::now();
  call.result = static_cast<LONG>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
}

const rpc_param kRelayParams[] = {{kind::in_narrow}, {kind::in_long}};
const rpc_procedure kRelayProcedures[] = {{kRelayParams, 2, Relay}, {nullptr, 0, Connection}, {nullptr, 0, LimitLeft}};
const rpc_interface kRelayInterface{
    {{0x5a1e0101, 0x0002, 0x4003, {0x80, 0x04, 0x00, 0x05, 0x00, 0x06, 0x00, 0x08}}, {1, 0}}, kRelayProcedures, 3};

class RpcServingCallsConcurrency : public RpcFixture {
 protected:
  void SetUp() override {
    RpcFixture::SetUp();
    static const RPC_STATUS registered = RpcServerRegisterIf(&kRelayInterface, nullptr, nullptr);
    ASSERT_EQ(registered, RPC_S_OK);
    Serve(L"serving_calls");
  }
  void TearDown() override {
    set_serving_call_limit(0);
    RpcFixture::TearDown();
  }
  RPC_STATUS CallRelay(RPC_BINDING_HANDLE binding, ULONG procedure, std::vector<rpc_arg>& args, LONG& result) {
    try {
      result = RpcCallProcedure(binding, &kRelayInterface, procedure, args);
      return RPC_S_OK;
    } catch (const rpc_exception& failure) {
      return failure.status();
    }
  }
};

TEST_F(RpcServingCallsConcurrency, AServingThreadsCallWithoutALimitEndsAfterTheServingLimitOthersWait) {
  set_serving_call_limit(300);
  // A call of this (not serving) thread's kind, waiting at the gate.
  auto direct = std::async(std::launch::async, [&] {
    std::vector<rpc_arg> args(1);
    args[0].number = 7;
    LONG result = 0;
    const RPC_STATUS status = Call(Bind(L"serving_calls"), kGated, args, &result);
    return std::make_pair(status, result);
  });
  ASSERT_TRUE(wait_for_gated(1));
  // The serving thread's call waits at the same gate; the caller's own binding has a limit far
  // beyond the serving one, so only the serving side can end it in time.
  std::vector<rpc_arg> relayed(2);
  relayed[0].bytes = "serving_calls";
  relayed[1].number = 8;
  LONG result = 0;
  EXPECT_EQ(CallRelay(Bind(L"serving_calls", 5000), kRelay, relayed, result), RPC_S_OK);
  EXPECT_EQ(result, RPC_S_CALL_CANCELLED) << "the serving thread's call to the server that never answered";
  // The direct call began first: had it had the serving limit, it would have ended already.
  open_gate_for(7);
  EXPECT_EQ(direct.get(), std::make_pair(RPC_S_OK, LONG{7})) << "a call outside serving waits without limit";
}

// At the default, a serving thread's call without a limit of its own may take the layer's
// default time-out of a local call (5 s); another thread's has no limit.
TEST_F(RpcServingCallsConcurrency, AServingThreadsCallsHaveTheLocalCallDefaultAsTheirLimit) {
  std::vector<rpc_arg> none;
  LONG left = 0;
  ASSERT_EQ(CallRelay(Bind(L"serving_calls"), kLimitLeft, none, left), RPC_S_OK);
  EXPECT_LE(left, static_cast<LONG>(kDefaultRpcCallTimeoutMs));
  EXPECT_GE(left, static_cast<LONG>(kDefaultRpcCallTimeoutMs) - 100);
  EXPECT_EQ(kDefaultRpcCallTimeoutMs, 5000u);
  EXPECT_EQ(synchronous_deadline(0), clock::time_point::max()) << "this thread serves no call";
}

TEST_F(RpcServingCallsConcurrency, ACallNamesTheConnectionItCameOver) {
  ULONGLONG outside = 0;
  EXPECT_EQ(RpcBindingInqCallConnection(nullptr, &outside), RPC_S_NO_CALL_ACTIVE);
  const RPC_BINDING_HANDLE first = Bind(L"serving_calls");
  const RPC_BINDING_HANDLE second = Bind(L"serving_calls");
  std::vector<rpc_arg> none;
  LONG one = 0, again = 0, other = 0;
  ASSERT_EQ(CallRelay(first, kConnection, none, one), RPC_S_OK);
  ASSERT_EQ(CallRelay(first, kConnection, none, again), RPC_S_OK);
  ASSERT_EQ(CallRelay(second, kConnection, none, other), RPC_S_OK);
  EXPECT_NE(one, 0);
  EXPECT_EQ(one, again) << "one binding, one connection";
  EXPECT_NE(one, other);
}

}  // namespace
}  // namespace qel::platform::rpc::testing
