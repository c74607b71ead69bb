/*
 * Runs asynchronous calls against a server in the same process and checks when they end, what
 * reaches the caller and how they share a connection with synchronous calls. The fixture holds one
 * call state and its event: a test starts a call, waits for the event and collects the outcome
 * with RpcAsyncCompleteCall. Timing is steered through kGated, whose routine waits at a gate:
 * wait_for_gated confirms that calls have arrived there, and open_gate or open_gate_for lets them
 * answer. gated_caller adds the synchronous side from a thread of its own.
 */
#include "platform/rpcasync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/handleapi.h"
#include "platform/winerror.h"
#include "platform/rpc/testing/rpc_fixture.h"
#include "platform/synchapi.h"

namespace qel::platform::rpc {
namespace {

using testing::record;
using testing::RpcFixture;

// A test interface registered with room for two calls at once.
const rpc_interface kNarrowInterface{
    {{0x5a1e0002, 0x0002, 0x4003, {0x80, 0x04, 0x00, 0x05, 0x00, 0x06, 0x00, 0x07}}, {1, 0}},
    testing::kTestInterface.procedures,
    testing::kTestInterface.procedure_count};

// Holds one state, which carries one call at a time: RpcAsyncCallProcedure refuses a state whose
// call was not yet completed. A test with two asynchronous calls at once therefore prepares a
// second state.
class RpcAsyncConcurrency : public RpcFixture {
 protected:
  void SetUp() override {
    RpcFixture::SetUp();
    // Manual reset: once set, the event stays set, so it can be looked at repeatedly but must be
    // reset before another call uses it.
    event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event_, nullptr);
    ASSERT_EQ(RpcAsyncInitializeHandle(&state_, sizeof state_), RPC_S_OK);
    // Initializing overwrites the whole state, so the notification fields are filled in after it.
    state_.NotificationType = RpcNotificationTypeEvent;
    state_.u.hEvent = event_;
  }
  void TearDown() override {
    // A call still pending holds this event handle, so it is closed only after the base class has
    // torn down.
    RpcFixture::TearDown();
    CloseHandle(event_);
  }
  // The call keeps the address of args and writes the results there at completion, so the vector
  // must outlive the call.
  RPC_STATUS Start(RPC_BINDING_HANDLE binding, ULONG procedure, std::vector<rpc_arg>& args,
                   RPC_IF_HANDLE definition = &testing::kTestInterface) {
    return RpcAsyncCallProcedure(&state_, binding, definition, procedure, &args);
  }

  HANDLE event_ = nullptr;
  RPC_ASYNC_STATE state_{};
};

TEST_F(RpcAsyncConcurrency, TheCompletionSetsTheEventAndOnlyCompleteCallWritesTheOuts) {
  Serve(L"async");
  // Slots 0 to 2 carry the input; slots 3 and 4 are read back after the completion.
  std::vector<rpc_arg> args(6);
  args[0].bytes = "path";
  args[1].bytes = "data";
  args[2].number = 4;
  ASSERT_EQ(Start(Bind(L"async"), testing::kEcho, args), RPC_S_OK);
  ASSERT_EQ(WaitForSingleObject(event_, INFINITE), WAIT_OBJECT_0);
  // A finished call stays in the state until it is completed, so asking for its status does not
  // use it up.
  EXPECT_EQ(RpcAsyncGetCallStatus(&state_), RPC_S_OK);
  EXPECT_TRUE(args[3].bytes.empty()) << "nothing written before the completion";
  LONG reply = 0;
  ASSERT_EQ(RpcAsyncCompleteCall(&state_, &reply), RPC_S_OK);
  EXPECT_EQ(reply, 4);
  EXPECT_EQ(args[3].bytes, "path");
  EXPECT_EQ(args[4].bytes, "data");
  // Completing sets RuntimeInfo to null, so the second attempt finds no call.
  EXPECT_EQ(RpcAsyncCompleteCall(&state_, &reply), RPC_S_INVALID_BINDING) << "completed once";
  RPC_ASYNC_STATE small{};
  EXPECT_EQ(RpcAsyncInitializeHandle(&small, 100), RPC_S_INVALID_ARG);
}

TEST_F(RpcAsyncConcurrency, AnAbortedCallGives1818AndItsLateReplyIsDropped) {
  Serve(L"async");
  RPC_BINDING_HANDLE binding = Bind(L"async");
  std::vector<rpc_arg> args(1);
  args[0].number = 41;
  ASSERT_EQ(Start(binding, testing::kGated, args), RPC_S_OK);
  // The routine must be running before the cancel, or there would be no late reply to drop.
  ASSERT_TRUE(testing::wait_for_gated(1));
  LONG reply = -1;
  // Completing a pending call changes nothing: the call goes on and reply keeps its -1.
  EXPECT_EQ(RpcAsyncCompleteCall(&state_, &reply), RPC_S_ASYNC_CALL_PENDING);
  EXPECT_EQ(WaitForSingleObject(event_, 0), WAIT_TIMEOUT);
  // TRUE abandons the call on the client's side before returning, which is why the next wait can
  // use a timeout of 0. With FALSE the call would stay pending until the routine answers.
  ASSERT_EQ(RpcAsyncCancelCall(&state_, TRUE), RPC_S_OK);
  EXPECT_EQ(WaitForSingleObject(event_, 0), WAIT_OBJECT_0) << "completed by the cancel";
  EXPECT_EQ(RpcAsyncCompleteCall(&state_, &reply), RPC_S_CALL_CANCELLED);
  EXPECT_EQ(reply, -1);
  // The routine ends now and answers the call nobody waits for; the connection goes on.
  testing::open_gate();
  std::vector<rpc_arg> next(1);
  next[0].number = 42;
  LONG result = 0;
  // The gate stays open, so this call passes without waiting. It uses the binding of the aborted
  // call, which is what could mix up the two replies.
  EXPECT_EQ(Call(binding, testing::kGated, next, &result), RPC_S_OK);
  EXPECT_EQ(result, 42) << "the late reply of 41 was not taken for this call";
  // Both routines have to be counted, and the aborted one may finish after the second call has
  // returned, so the test waits for it, for 10 seconds at most.
  std::unique_lock guard(record().lock);
  EXPECT_TRUE(record().changed.wait_for(guard, std::chrono::seconds(10), [] { return record().gated_done == 2; }))
      << "the aborted call's routine ran to its end";
}

TEST_F(RpcAsyncConcurrency, ASilentPeerEndsTheCallWith1460) {
  Serve(L"async");
  std::vector<rpc_arg> args(1);
  args[0].number = 5;
  // The limit is 100 ms and this test does not open the gate, so only the deadline can end the
  // call.
  ASSERT_EQ(Start(Bind(L"async", 100), testing::kGated, args), RPC_S_OK);
  ASSERT_EQ(WaitForSingleObject(event_, INFINITE), WAIT_OBJECT_0);
  LONG reply = -1;
  EXPECT_EQ(RpcAsyncCompleteCall(&state_, &reply), RPC_S_CALL_TIMED_OUT);
  EXPECT_EQ(reply, -1) << "nothing written into the caller";
}

TEST_F(RpcAsyncConcurrency, CallsBeyondTheInterfacesLimitGive1723) {
  // At most 2 calls at once. The interface has a UUID of its own, so the limit does not touch
  // kTestInterface, whose procedures it shares.
  ASSERT_EQ(RpcServerRegisterIf2(&kNarrowInterface, nullptr, nullptr, RPC_IF_AUTOLISTEN, 2, 0xFFFFFFFFu, nullptr),
            RPC_S_OK);
  Serve(L"narrow");
  RPC_BINDING_HANDLE binding = Bind(L"narrow");
  RPC_ASYNC_STATE second{};
  ASSERT_EQ(RpcAsyncInitializeHandle(&second, sizeof second), RPC_S_OK);
  HANDLE second_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  second.NotificationType = RpcNotificationTypeEvent;
  second.u.hEvent = second_event;
  std::vector<rpc_arg> first_args(1), second_args(1), third_args(1);
  ASSERT_EQ(Start(binding, testing::kGated, first_args, &kNarrowInterface), RPC_S_OK);
  ASSERT_EQ(RpcAsyncCallProcedure(&second, binding, &kNarrowInterface, testing::kGated, &second_args), RPC_S_OK);
  // Both calls must be inside the routine before the third is tried, or the third could take one
  // of the two places.
  ASSERT_TRUE(testing::wait_for_gated(2));
  try {
    // A limit of its own: a third call wrongly let in waits at the gate.
    RpcCallProcedure(Bind(L"narrow", 2000), &kNarrowInterface, testing::kGated, third_args);
    // A synchronous call reports a refusal by throwing rpc_exception, so returning normally is the
    // failure here.
    ADD_FAILURE() << "a third call ran";
  } catch (const rpc_exception& failure) {
    EXPECT_EQ(failure.status(), RPC_S_SERVER_TOO_BUSY);
  }
  testing::open_gate();
  ASSERT_EQ(WaitForSingleObject(event_, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(RpcAsyncCompleteCall(&state_, nullptr), RPC_S_OK);
  ASSERT_EQ(WaitForSingleObject(second_event, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(RpcAsyncCompleteCall(&second, nullptr), RPC_S_OK);
  CloseHandle(second_event);
  EXPECT_EQ(RpcServerUnregisterIfEx(&kNarrowInterface, nullptr, 0), RPC_S_OK);
}

// A synchronous call waiting in another thread; at the end the gate opens and it is joined.
class gated_caller {
 public:
  // The call starts as soon as the object is built. Its exception is turned into a status inside
  // the thread, because one that left the thread function would terminate the process.
  gated_caller(RPC_BINDING_HANDLE binding, long value)
      : thread_([this, binding, value] {
          std::vector<rpc_arg> args(1);
          args[0].number = value;
          try {
            result_ = RpcCallProcedure(binding, &testing::kTestInterface, testing::kGated, args);
            status_ = RPC_S_OK;
          } catch (const rpc_exception& failure) {
            status_ = failure.status();
          }
        }) {}
  // Opening the gate first keeps the join from hanging when a failed assertion leaves the test
  // early. After join() the thread is no longer joinable and only the gate is opened.
  ~gated_caller() {
    testing::open_gate();
    if (thread_.joinable()) thread_.join();
  }
  gated_caller(const gated_caller&) = delete;
  gated_caller& operator=(const gated_caller&) = delete;
  // Waits for the call's end: its status, and result when it succeeded.
  RPC_STATUS join(LONG& result) {
    // The thread writes status_ and result_ without a lock, so they may be read only after this.
    // Call it once: joining a second time throws.
    thread_.join();
    result = result_;
    return status_;
  }

 private:
  RPC_STATUS status_ = RPC_S_CALL_FAILED;
  LONG result_ = 0;
  // Declared last so that it is built last: the thread starts at once and writes the two members
  // above.
  std::thread thread_;
};

TEST_F(RpcAsyncConcurrency, ACallerReadingItsOwnReplyServesTheAsynchronousCallBesideIt) {
  Serve(L"beside");
  struct Case {
    const char* name;
    bool asynchronous_answered_first;
  };
  const Case cases[] = {{"the asynchronous call answered first: the waiting caller reads its reply", true},
                        {"the synchronous call answered first: the reader thread takes over", false}};
  // Both counters run on through the cases: the values are 101 and 102, then 103 and 104, and the
  // arrivals at the gate 1 and 2, then 3 and 4. No call is released by a number used before.
  long value = 100;
  unsigned gated = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const long sync_value = ++value, async_value = ++value;
    RPC_BINDING_HANDLE binding = Bind(L"beside");  // a connection of its own
    // Alone on its connection: the caller reads the socket itself.
    gated_caller caller(binding, sync_value);
    // The synchronous call must be under way first, so that its caller is already reading when the
    // asynchronous call joins the connection.
    ASSERT_TRUE(testing::wait_for_gated(++gated));
    // The event is still set from the case before and would end the wait below at once.
    ASSERT_TRUE(ResetEvent(event_));
    ASSERT_EQ(RpcAsyncInitializeHandle(&state_, sizeof state_), RPC_S_OK);
    state_.NotificationType = RpcNotificationTypeEvent;
    state_.u.hEvent = event_;
    std::vector<rpc_arg> args(1);
    args[0].number = async_value;
    ASSERT_EQ(Start(binding, testing::kGated, args), RPC_S_OK);
    ASSERT_TRUE(testing::wait_for_gated(++gated)) << "served while the server's reader runs the first call";
    LONG sync_result = 0;
    RPC_STATUS sync_status = RPC_S_CALL_FAILED;
    // In each branch one call is answered and collected while the other is still held at the gate,
    // so neither reply can depend on the other one arriving. The 10 second limit turns a reply
    // that nobody reads into a failure instead of a hang.
    if (c.asynchronous_answered_first) {
      testing::open_gate_for(async_value);
      ASSERT_EQ(WaitForSingleObject(event_, 10000), WAIT_OBJECT_0);
      testing::open_gate_for(sync_value);
      sync_status = caller.join(sync_result);
    } else {
      testing::open_gate_for(sync_value);
      sync_status = caller.join(sync_result);
      testing::open_gate_for(async_value);
      ASSERT_EQ(WaitForSingleObject(event_, 10000), WAIT_OBJECT_0);
    }
    EXPECT_EQ(sync_status, RPC_S_OK);
    EXPECT_EQ(sync_result, sync_value);
    LONG reply = 0;
    EXPECT_EQ(RpcAsyncCompleteCall(&state_, &reply), RPC_S_OK);
    EXPECT_EQ(reply, async_value);
  }
}

TEST_F(RpcAsyncConcurrency, SynchronousCallersSharingAConnectionHandTheReadingOn) {
  Serve(L"beside");
  RPC_BINDING_HANDLE binding = Bind(L"beside");
  gated_caller first(binding, 1);  // alone: it reads the connection
  ASSERT_TRUE(testing::wait_for_gated(1));
  // Set once the first call is running, so that call keeps waiting without a limit and only the
  // second gets the 10 seconds.
  ASSERT_EQ(RpcBindingSetOption(binding, RPC_C_OPT_CALL_TIMEOUT, 10000), RPC_S_OK);  // a reply never read: 1818
  gated_caller second(binding, 2);  // waits behind the first one's reading
  ASSERT_TRUE(testing::wait_for_gated(2));
  testing::open_gate_for(1);
  LONG result = 0;
  EXPECT_EQ(first.join(result), RPC_S_OK);
  EXPECT_EQ(result, 1);
  testing::open_gate_for(2);  // answered after the first caller left: the reading was handed on
  EXPECT_EQ(second.join(result), RPC_S_OK);
  EXPECT_EQ(result, 2);
}

TEST_F(RpcAsyncConcurrency, ATimeLimitHoldsWhileASynchronousCallerReadsTheConnection) {
  Serve(L"beside");
  RPC_BINDING_HANDLE binding = Bind(L"beside");
  gated_caller caller(binding, 7);  // no limit: it waits in the socket itself
  ASSERT_TRUE(testing::wait_for_gated(1));
  // Set after the synchronous call has started, so the 100 ms apply to the asynchronous call
  // alone.
  ASSERT_EQ(RpcBindingSetOption(binding, RPC_C_OPT_CALL_TIMEOUT, 100), RPC_S_OK);
  std::vector<rpc_arg> args(1);
  args[0].number = 8;
  ASSERT_EQ(Start(binding, testing::kGated, args), RPC_S_OK);
  // Ten seconds for a limit of 100 ms leave room for a slow machine, yet still catch a deadline
  // that nobody watches.
  ASSERT_EQ(WaitForSingleObject(event_, 10000), WAIT_OBJECT_0) << "ended by its limit while the gate stays shut";
  LONG reply = -1;
  EXPECT_EQ(RpcAsyncCompleteCall(&state_, &reply), RPC_S_CALL_TIMED_OUT);
  testing::open_gate();
  LONG result = 0;
  // The time-out of the call beside it must not disturb this one, which still gets its own 7.
  EXPECT_EQ(caller.join(result), RPC_S_OK);
  EXPECT_EQ(result, 7);
}

TEST_F(RpcAsyncConcurrency, AStartThatFailsLeavesNothingPending) {
  std::vector<rpc_arg> args(1);
  // Whether the failure comes before or after the state was given its call, RuntimeInfo ends up
  // null. The status query therefore finds no call, and the event stays unset.
  EXPECT_EQ(Start(Bind(L"nobody"), testing::kGated, args), RPC_S_SERVER_UNAVAILABLE);
  EXPECT_EQ(RpcAsyncGetCallStatus(&state_), RPC_S_INVALID_BINDING);
  EXPECT_EQ(WaitForSingleObject(event_, 0), WAIT_TIMEOUT);
}

}  // namespace
}  // namespace qel::platform::rpc
