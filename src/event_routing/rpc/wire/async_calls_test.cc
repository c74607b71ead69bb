// Asynchronous calls of interfaces D and E against a test manager of interface E served at an
// endpoint of this process: results, replies in the caller's storage, start failures, time-outs.
#include "event_routing/rpc/wire/async_calls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "event_routing/rpc/serving/serving.h"
#include "event_routing/rpc/testing/bridge_fixture.h"
#include "event_routing/rpc/wire/call_args.h"
#include "event_routing/rpc/wire/client_calls.h"
#include "event_routing/rpc/wire/interfaces.h"
#include "event_routing/rpc/wire/registration.h"
#include "gate.h"
#include "tasklib/cancellation/this_task.h"

namespace qel::event_routing::rpc {
namespace {

namespace p = platform;

// Given where a call should end by an answer, a failed start or a cancellation; a call that did
// none of these would hang the test rather than fail it.
constexpr std::int64_t kNoLimit = tasklib::no_timeout;
// The four bytes are 9 in little-endian order. test_snowball echoes this value, so the test can
// compare type and bytes with what was sent.
const payload kAsyncInput{"int32", {9, 0, 0, 0}};

// The test manager of interface E: a context for every Connect, a fixed answer per procedure;
// an event or a request for the path "stall" waits at the gate.
std::atomic<qel::test::gate*> stall_gate{nullptr};
// Only its address is used: it gives every Connect a context that is not null, which is what SetUp
// checks for.
int connection_record = 0;

// Fills the three neighbouring arguments of an out value: type text at `type`, data after it, then
// the length. Both null flags must be cleared, because OutPayload reads a null type or data as
// empty. For {"e", {1}} the slots become "e", one byte and 1.
void set_out(std::vector<p::rpc_arg>& args, unsigned type, const payload& value) {
  args[type].bytes = value.type;
  args[type].null = false;
  args[type + 1].bytes.assign(value.bytes.begin(), value.bytes.end());
  args[type + 1].null = false;
  args[type + 2].number = static_cast<p::LONG>(value.bytes.size());
}

// Connect's arguments are the name, the cookie and the out context, so the context is the last
// one.
void test_connect(p::rpc_server_call& call) { call.args.back().context = &connection_record; }
// The nulled context travels back in the same argument, and Disconnect copies it into its caller's
// pointer.
void test_disconnect(p::rpc_server_call& call) { call.args[0].context = nullptr; }
// The event is served on a thread of the runtime while the test reads the text on its own.
std::mutex described_lock;
std::wstring described_id;  // under described_lock
void test_event(p::rpc_server_call& call) {
  // Waits before anything is recorded, so a stalled event leaves described_id as it was until the
  // gate opens.
  if (call.args[params::event_path].bytes == "stall") stall_gate.load()->pass();
  const std::wstring id = impl::DescribeCallBinding(call.binding).id;
  std::lock_guard guard(described_lock);
  described_id = id;
  call.result = 77;
}
void test_request(p::rpc_server_call& call) {
  if (call.args[params::request_path].bytes == "stall") stall_gate.load()->pass();
  set_out(call.args, params::request_output_type, {"string", {'a', 'b', 'c'}});
  impl::SetOutEmpty(call.args, params::request_error_type);
}
// Returns the input as the new output, a one-byte new error and the result 5, so each value read
// back can be told from the others.
void test_snowball(p::rpc_server_call& call) {
  const p::rpc_arg& input = call.args[params::snowball_input];
  set_out(call.args, params::snowball_new_output_type,
          {call.args[params::snowball_input_type].bytes, {input.bytes.begin(), input.bytes.end()}});
  set_out(call.args, params::snowball_new_error_type, {"e", {1}});
  call.result = 5;
}
// The position in this table is the procedure number, so the order must stay that of interface E:
// event 2, request 3, snowball 4, then the two without a context, 5 and 6.
const p::rpc_routine kTestRoutinesE[] = {test_connect,
                                         test_disconnect,
                                         test_event,
                                         test_request,
                                         test_snowball,
                                         impl::ServeRequestWithoutContext,
                                         impl::ServeSnowballWithoutContext};

// Serves the endpoint "async" with the test manager behind it and holds one open context for the
// tests. Calls reach the manager through object_: its UUID is mapped to type_, and the manager is
// registered for that type, so a binding must carry the object to arrive here.
class RpcAsyncCallsConcurrency : public testing::BridgeFixture {
 protected:
  void SetUp() override {
    BridgeFixture::SetUp();
    // Set before the endpoint is served, because the handlers load this pointer without a null
    // check.
    stall_gate = &gate_;
    Serve(L"async");
    ASSERT_EQ(p::UuidCreate(&type_), p::RPC_S_OK);
    ASSERT_EQ(p::RpcObjectSetType(&object_, &type_), p::RPC_S_OK);
    // RPC_IF_AUTOLISTEN accepts calls from the registration on, without a separate listen call,
    // for at most 10 calls at once and with no limit on their size.
    ASSERT_EQ(p::RpcServerRegisterIf2(&kInterfaceE, &type_, const_cast<p::rpc_routine*>(kTestRoutinesE),
                                      p::RPC_IF_AUTOLISTEN, 10, ~0u, nullptr),
              p::RPC_S_OK);
    ad_hoc_ = impl::RegisterIfc(kInterfaceD, p::GUID{}, nullptr);
    // Needs the mapping and the registration above, since this call is already answered by
    // test_connect.
    context_ = impl::Connect(impl::context_interface::e, Bind(L"async", object_), L"caller", 1);
    ASSERT_NE(context_, nullptr);
  }
  void TearDown() override {
    // Must come first: the unregistering below waits for calls in progress, and a handler still
    // held at the gate would block it for ever.
    gate_.open();
    tasklib::task_container::cancel_and_wait(container_, kNoLimit);
    ad_hoc_.reset();
    p::RpcServerUnregisterIfEx(&kInterfaceE, &type_, 1);
    p::RpcObjectSetType(&object_, nullptr);
    BridgeFixture::TearDown();
    // Cleared last, when no handler can load the pointer any more.
    stall_gate = nullptr;
  }

  qel::test::gate gate_;
  // Fixed rather than generated, because a test compares the described binding with this text.
  p::GUID object_ = testing::guid_of(L"56a4cc6d-2f79-4f5d-9648-2f52e5b139af");
  p::GUID type_{};
  std::shared_ptr<tasklib::keep_registered> ad_hoc_;
  void* context_ = nullptr;
  // Owns the tasks of the started calls; cancelling it ends those still waiting.
  std::shared_ptr<tasklib::task_container> container_ = std::make_shared<tasklib::task_container>("rpc tests");
};

TEST_F(RpcAsyncCallsConcurrency, ARequestEndsWithItsResultAndItsReplyInTheCallersStorage) {
  auto reply = std::make_shared<request_reply>();
  const auto call = impl::RpcAsyncStateWithEvent::Create();
  const impl::started_call started =
      impl::CallSendRequest(call, context_, "event_routing.ok", kAsyncInput, {}, reply, container_, kNoLimit);
  // `first` is the status of starting the call; `second` gives the value the call's task ends
  // with.
  EXPECT_EQ(started.first, 0u);
  // The reply may be read only after the call has ended, so this comes before the checks of its
  // contents.
  EXPECT_EQ(impl::AwaitCall(call, started, kNoLimit), 0u) << "completed on this thread";
  EXPECT_EQ(started.second.get(), 0u);
  EXPECT_EQ(reply->output, (payload{"string", {'a', 'b', 'c'}}));
  EXPECT_EQ(reply->error, payload{});
}

TEST_F(RpcAsyncCallsConcurrency, ASnowballAndAnEventEndWithTheirResults) {
  auto reply = std::make_shared<snowball_reply>();
  const auto call = impl::RpcAsyncStateWithEvent::Create();
  const impl::started_call started = impl::CallSendSnowball(call, context_, "event_routing.ball", kAsyncInput, {}, {},
                                                            {}, reply, container_, kNoLimit);
  EXPECT_EQ(started.first, 0u);
  EXPECT_EQ(impl::AwaitCall(call, started, kNoLimit), 5u);
  EXPECT_EQ(reply->new_output, kAsyncInput);
  EXPECT_EQ(reply->new_error, (payload{"e", {1}}));

  // Nobody awaits this call: the wait registered in the container completes it, and the result
  // comes through the task alone.
  const auto event = impl::CallSendEvent(impl::RpcAsyncStateWithEvent::Create(), "event task", context_,
                                         "event_routing.e", kAsyncInput, {}, container_, kNoLimit);
  EXPECT_EQ(event.first, 0u);
  // The handler stores described_id before it returns 77, so after this get the text is that of
  // this event.
  EXPECT_EQ(event.second.get(), 77u);
  // The serving side sees the binding the caller used, object UUID included.
  std::lock_guard guard(described_lock);
  EXPECT_EQ(described_id, L"56a4cc6d-2f79-4f5d-9648-2f52e5b139af@ncalrpc:[async]");
}

// The serving side broadcasts the event in its process; the caller receives no result of it.
TEST_F(RpcAsyncCallsConcurrency, AnAdHocEventCompletesWithoutAResult) {
  // Interface D takes a binding instead of a context, and the binding names no object because D is
  // registered for the nil type.
  const auto [started, task] =
      impl::CallSendAdHocEvent(impl::RpcAsyncStateWithEvent::Create(), "ad hoc", Bind(L"async"), "event_routing.adhoc",
                               kAsyncInput, {}, container_, kNoLimit);
  EXPECT_EQ(started, 0u);
  EXPECT_EQ(task.get(), 0u);
}

TEST_F(RpcAsyncCallsConcurrency, AStartFailureIsTheResultAndTheTasksValue) {
  const auto null_context = static_cast<p::DWORD>(p::RPC_X_SS_IN_NULL_CONTEXT);
  auto reply = std::make_shared<request_reply>();
  // A marker that a completed call would overwrite.
  reply->output.type = "untouched";
  const auto call = impl::RpcAsyncStateWithEvent::Create();
  // A null context is refused before anything is sent, so the same status must show up as the
  // start status, as the task's value and as what AwaitCall returns.
  const impl::started_call started =
      impl::CallSendRequest(call, nullptr, "x", kAsyncInput, {}, reply, container_, kNoLimit);
  EXPECT_EQ(started.first, null_context);
  EXPECT_EQ(started.second.get(), null_context);
  EXPECT_EQ(impl::AwaitCall(call, started, kNoLimit), null_context);
  EXPECT_EQ(reply->output.type, "untouched");

  // The reply is null here, which a call that never starts does not need.
  const auto snowball = impl::CallSendSnowball(impl::RpcAsyncStateWithEvent::Create(), nullptr, "x", kAsyncInput, {},
                                               {}, {}, nullptr, container_, kNoLimit);
  EXPECT_EQ(snowball.first, null_context);
  EXPECT_EQ(snowball.second.get(), null_context);
}

TEST_F(RpcAsyncCallsConcurrency, AServerThatDoesNotAnswerInTimeEndsTheTaskWith1460) {
  auto reply = std::make_shared<request_reply>();
  const auto call = impl::RpcAsyncStateWithEvent::Create();
  const impl::started_call started =
      impl::CallSendRequest(call, context_, "stall", kAsyncInput, {}, reply, container_, 200'000);
  EXPECT_EQ(started.first, 0u);
  // The waiting caller gets the time-out, while the task ends through the cancellation that
  // follows and so gives RPC_S_CALL_CANCELLED. The reply stays empty.
  EXPECT_EQ(impl::AwaitCall(call, started, 200'000), 1460u);
  EXPECT_EQ(started.second.get(), static_cast<p::DWORD>(p::RPC_S_CALL_CANCELLED)) << "cancelled abortively";
  EXPECT_EQ(reply->output, payload{});
  // A registered wait ends the call's task with 1460 by itself.
  const auto event = impl::CallSendEvent(impl::RpcAsyncStateWithEvent::Create(), "stalled event", context_, "stall",
                                         kAsyncInput, {}, container_, 200'000);
  EXPECT_EQ(event.second.get(), 1460u);
}

TEST_F(RpcAsyncCallsConcurrency, ATaskRunBeforeItsWaitFiredCancelsTheCall) {
  auto reply = std::make_shared<request_reply>();
  const auto call = impl::RpcAsyncStateWithEvent::Create();
  const impl::started_call started =
      impl::CallSendRequest(call, context_, "stall", kAsyncInput, {}, reply, container_, kNoLimit);
  EXPECT_EQ(started.first, 0u);
  // The handler is still held at the gate, so the task runs with its call unanswered and has to
  // cancel it.
  tasklib::task_container::cancel_and_wait(container_, kNoLimit);
  EXPECT_EQ(started.second.get(), static_cast<p::DWORD>(p::RPC_S_CALL_CANCELLED));
  // Without a limit this would hang if the cancelled task did not also release a caller that comes
  // to wait afterwards.
  EXPECT_EQ(impl::AwaitCall(call, started, kNoLimit), static_cast<p::DWORD>(p::RPC_S_CALL_CANCELLED))
      << "the waiting caller is released";
}

// The synchronous wrappers against a manager that opens contexts.
TEST_F(RpcAsyncCallsConcurrency, DisconnectClosesTheContextTheConnectWrapperGave) {
  // A context of its own, so that closing it leaves the fixture's context_ open.
  void* context = impl::Connect(impl::context_interface::e, Bind(L"async", object_), L"caller", 2);
  ASSERT_NE(context, nullptr);
  EXPECT_TRUE(impl::Disconnect(impl::context_interface::e, &context));
  EXPECT_EQ(context, nullptr);
}

}  // namespace
}  // namespace qel::event_routing::rpc
