// Asynchronous calls whose caller awaits them (RPC_C_CALLER_AWAITS, RpcAsyncAwaitCall): the
// awaiting thread reads its own reply, an await that gives up leaves the call to the reader
// thread, a cancel from another thread ends an await blocked in the socket, and the reading is
// handed between synchronous and awaiting callers.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/handleapi.h"
#include "platform/rpc/client.h"
#include "platform/rpc/testing/rpc_fixture.h"
#include "platform/rpc/testing/thread_state.h"
#include "platform/rpcasync.h"
#include "platform/synchapi.h"
#include "platform/winerror.h"

namespace qel::platform::rpc {
namespace {

using testing::RpcFixture;

class RpcAwaitConcurrency : public RpcFixture {
 protected:
  void SetUp() override {
    RpcFixture::SetUp();
    event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event_, nullptr);
  }
  void TearDown() override {
    RpcFixture::TearDown();
    CloseHandle(event_);
  }
  // A fresh state for the next call, with or without the caller's promise to await it.
  RPC_STATUS Start(RPC_BINDING_HANDLE binding, ULONG procedure, std::vector<rpc_arg>& args, bool awaited = true) {
    ResetEvent(event_);
    EXPECT_EQ(RpcAsyncInitializeHandle(&state_, sizeof state_), RPC_S_OK);
    state_.NotificationType = RpcNotificationTypeEvent;
    state_.u.hEvent = event_;
    if (awaited) state_.Flags |= RPC_C_CALLER_AWAITS;
    return RpcAsyncCallProcedure(&state_, binding, &testing::kTestInterface, procedure, &args);
  }
  // Another thread awaits the call without a limit; the future holds the await's status.
  std::future<RPC_STATUS> AwaitElsewhere(std::atomic<pid_t>& tid) {
    return std::async(std::launch::async, [this, &tid] {
      tid = static_cast<pid_t>(::gettid());
      return RpcAsyncAwaitCall(&state_, INFINITE);
    });
  }
  static bool Ready(std::future<RPC_STATUS>& future) {
    return future.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  }
  static pid_t TidOf(const std::atomic<pid_t>& tid) {
    while (tid.load() == 0) std::this_thread::yield();
    return tid.load();
  }

  HANDLE event_ = nullptr;
  RPC_ASYNC_STATE state_{};
};

TEST_F(RpcAwaitConcurrency, TheAwaitingCallerReadsItsOwnReplyAndTheReaderThreadStaysOut) {
  Serve(L"await");
  RPC_BINDING_HANDLE binding = Bind(L"await");
  const std::uint64_t turns = client_reader_turns();
  for (long round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<rpc_arg> args(6);
    args[0].bytes = "path";
    args[1].bytes = std::string(static_cast<std::size_t>(round), 'd');
    args[2].number = round;  // the count of the bytes, answered as the result
    ASSERT_EQ(Start(binding, testing::kEcho, args), RPC_S_OK);
    ASSERT_EQ(RpcAsyncAwaitCall(&state_, INFINITE), RPC_S_OK);
    EXPECT_EQ(WaitForSingleObject(event_, 0), WAIT_OBJECT_0) << "its event is set as for any call";
    EXPECT_TRUE(args[3].bytes.empty()) << "only RpcAsyncCompleteCall writes the outs";
    LONG reply = 0;
    ASSERT_EQ(RpcAsyncCompleteCall(&state_, &reply), RPC_S_OK);
    EXPECT_EQ(reply, round);
    EXPECT_EQ(args[3].bytes, "path");
    EXPECT_EQ(args[4].bytes, args[1].bytes);
  }
  EXPECT_EQ(client_reader_turns(), turns) << "the connection's reader thread never read for them";
  EXPECT_EQ(RpcAsyncAwaitCall(&state_, 0), RPC_S_INVALID_BINDING) << "no call after its completion";

  // A call without the promise is the reader thread's.
  std::vector<rpc_arg> args(6);
  args[1].bytes = "ninebytes";
  args[2].number = 9;
  ASSERT_EQ(Start(binding, testing::kEcho, args, false), RPC_S_OK);
  ASSERT_EQ(WaitForSingleObject(event_, 10000), WAIT_OBJECT_0);
  LONG reply = 0;
  ASSERT_EQ(RpcAsyncCompleteCall(&state_, &reply), RPC_S_OK);
  EXPECT_EQ(reply, 9);
  EXPECT_GT(client_reader_turns(), turns);
}

TEST_F(RpcAwaitConcurrency, AnAwaitThatGivesUpLeavesTheCallToTheReaderThread) {
  Serve(L"await");
  std::vector<rpc_arg> args(1);
  args[0].number = 21;
  ASSERT_EQ(Start(Bind(L"await"), testing::kGated, args), RPC_S_OK);
  ASSERT_TRUE(testing::wait_for_gated(1));
  EXPECT_EQ(RpcAsyncAwaitCall(&state_, 0), RPC_S_ASYNC_CALL_PENDING);
  EXPECT_EQ(RpcAsyncGetCallStatus(&state_), RPC_S_ASYNC_CALL_PENDING);
  testing::open_gate();
  ASSERT_EQ(WaitForSingleObject(event_, 10000), WAIT_OBJECT_0) << "completed with nobody awaiting it";
  LONG reply = 0;
  EXPECT_EQ(RpcAsyncCompleteCall(&state_, &reply), RPC_S_OK);
  EXPECT_EQ(reply, 21);
}

TEST_F(RpcAwaitConcurrency, AnAbortiveCancelEndsAnAwaitBlockedInTheSocket) {
  Serve(L"await");
  RPC_BINDING_HANDLE binding = Bind(L"await");
  std::vector<rpc_arg> args(1);
  args[0].number = 31;
  ASSERT_EQ(Start(binding, testing::kGated, args), RPC_S_OK);
  ASSERT_TRUE(testing::wait_for_gated(1));
  std::atomic<pid_t> tid{0};
  std::future<RPC_STATUS> awaited = AwaitElsewhere(tid);
  ASSERT_TRUE(testing::wait_until_blocked_in(TidOf(tid), SYS_poll)) << "the awaiting caller reads the socket";
  ASSERT_EQ(RpcAsyncCancelCall(&state_, TRUE), RPC_S_OK);
  // Ended here while the other thread may still be inside its await.
  EXPECT_EQ(RpcAsyncCompleteCall(&state_, nullptr), RPC_S_CALL_CANCELLED);
  const bool ended = Ready(awaited);
  testing::open_gate();  // a caller left waiting wakes up at the late reply
  EXPECT_TRUE(ended) << "the cancel woke the caller awaiting in the socket";
  EXPECT_EQ(awaited.get(), RPC_S_OK);
  // The late reply of the cancelled call is dropped; the connection goes on.
  std::vector<rpc_arg> next(1);
  next[0].number = 32;
  LONG result = 0;
  EXPECT_EQ(Call(binding, testing::kGated, next, &result), RPC_S_OK);
  EXPECT_EQ(result, 32);
}

TEST_F(RpcAwaitConcurrency, AnAwaitWithoutALimitEndsAtTheCallsTimeLimit) {
  Serve(L"limits");
  std::vector<rpc_arg> args(1);
  args[0].number = 42;
  const RPC_BINDING_HANDLE binding = Bind(L"limits", 30);
  const auto start = clock::now();  // before the start, which sets the call's deadline
  ASSERT_EQ(Start(binding, testing::kGated, args), RPC_S_OK);
  std::atomic<pid_t> tid{0};
  std::future<RPC_STATUS> awaited = AwaitElsewhere(tid);  // alone on the connection: it reads
  const bool ended = Ready(awaited);
  const auto took = clock::now() - start;
  testing::open_gate_for(42);  // the routine ran on; its late reply is dropped
  ASSERT_TRUE(ended) << "ended by the call's time limit while the gate stays shut";
  EXPECT_EQ(awaited.get(), RPC_S_OK);
  EXPECT_GE(took, std::chrono::milliseconds(30));
  EXPECT_EQ(RpcAsyncCompleteCall(&state_, nullptr), RPC_S_CALL_TIMED_OUT);
}

// The awaiting caller looks for its reply without sleeping for a moment first: its own limit and
// the connection's end hold through that as through its sleep.
TEST_F(RpcAwaitConcurrency, AnAwaitKeepsItsOwnLimitAndSeesTheEndThroughItsFirstLook) {
  Serve(L"limits");
  std::vector<rpc_arg> args(1);
  args[0].number = 41;
  ASSERT_EQ(Start(Bind(L"limits"), testing::kGated, args), RPC_S_OK);
  ASSERT_TRUE(testing::wait_for_gated(1));
  for (const DWORD milliseconds : {0u, 1u, 20u}) {
    SCOPED_TRACE(milliseconds);
    const auto start = clock::now();
    EXPECT_EQ(RpcAsyncAwaitCall(&state_, milliseconds), RPC_S_ASYNC_CALL_PENDING);
    EXPECT_GE(clock::now(), start + std::chrono::milliseconds(milliseconds)) << "not before its own limit";
    EXPECT_LT(clock::now(), start + std::chrono::seconds(10));
  }
  testing::open_gate_for(41);
  ASSERT_EQ(WaitForSingleObject(event_, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(RpcAsyncCompleteCall(&state_, nullptr), RPC_S_OK);

  args[0].number = 43;
  ASSERT_EQ(Start(Bind(L"limits"), testing::kGated, args), RPC_S_OK);
  ASSERT_TRUE(testing::wait_for_gated(2));
  // The server ends the connection while the call runs (the close returns once it has ended).
  std::thread closer([this] { Close(L"limits"); });
  std::atomic<pid_t> tid{0};
  std::future<RPC_STATUS> awaited = AwaitElsewhere(tid);
  const bool ended = Ready(awaited);
  testing::open_gate_for(43);
  closer.join();
  ASSERT_TRUE(ended) << "the end completed the awaited call";
  EXPECT_EQ(awaited.get(), RPC_S_OK);
  EXPECT_EQ(RpcAsyncCompleteCall(&state_, nullptr), RPC_S_CALL_FAILED);
}

TEST_F(RpcAwaitConcurrency, ASynchronousCallerHandsTheReadingToTheCallerAwaitingBesideIt) {
  Serve(L"beside");
  RPC_BINDING_HANDLE binding = Bind(L"beside");
  LONG first_result = 0;
  std::future<RPC_STATUS> first = std::async(std::launch::async, [&] {
    std::vector<rpc_arg> args(1);
    args[0].number = 1;
    try {
      first_result = RpcCallProcedure(binding, &testing::kTestInterface, testing::kGated, args);
      return RPC_S_OK;
    } catch (const rpc_exception& failure) {
      return failure.status();
    }
  });
  ASSERT_TRUE(testing::wait_for_gated(1));  // alone on the connection: it reads the socket
  std::vector<rpc_arg> args(1);
  args[0].number = 2;
  ASSERT_EQ(Start(binding, testing::kGated, args), RPC_S_OK);
  ASSERT_TRUE(testing::wait_for_gated(2));
  const std::uint64_t turns = client_reader_turns();
  std::atomic<pid_t> tid{0};
  std::future<RPC_STATUS> awaited = AwaitElsewhere(tid);
  ASSERT_TRUE(testing::wait_until_blocked_in(TidOf(tid), SYS_futex)) << "waits for the reading or its reply";
  testing::open_gate_for(1);
  ASSERT_TRUE(Ready(first));
  EXPECT_EQ(first.get(), RPC_S_OK);
  EXPECT_EQ(first_result, 1);
  testing::open_gate_for(2);  // answered after the first caller left: the reading was handed on
  const bool ended = Ready(awaited);
  if (!ended) RpcAsyncCancelCall(&state_, TRUE);  // releases a caller nobody handed the reading to
  ASSERT_TRUE(ended);
  EXPECT_EQ(awaited.get(), RPC_S_OK);
  LONG reply = 0;
  EXPECT_EQ(RpcAsyncCompleteCall(&state_, &reply), RPC_S_OK);
  EXPECT_EQ(reply, 2);
  EXPECT_EQ(client_reader_turns(), turns) << "handed to the awaiting caller, not to the reader thread";
}

}  // namespace
}  // namespace qel::platform::rpc
