// Incoming calls with crafted wire values, sent in this process from one endpoint to another over
// local RPC: admission by the masks, the decoding of data and parameters, the sender's identity
// and token, the answers (an exception as remote_exception_data), the JSON routes, and a reply
// that comes after its caller gave up.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "event_routing/client.h"
#include "event_routing/remote/json_holders.h"
#include "event_routing/routing_errors.h"
#include "event_routing/rpc/endpoint/endpoint.h"
#include "event_routing/rpc/module_state.h"
#include "event_routing/rpc/testing/locked_list.h"
#include "event_routing/rpc/testing/module_fixture.h"
#include "event_routing/rpc/wire/call_args.h"
#include "event_routing/rpc/wire/client_calls.h"
#include "event_routing/rpc/wire/interfaces.h"
#include "event_routing/rpc/wire/wire_data.h"
#include "gate.h"
#include "log/testing/log_capture.h"
#include "platform/errhandlingapi.h"
#include "platform/processthreadsapi.h"
#include "platform/securitybaseapi.h"
#include "serialization/data_types.h"
#include "serialization/holders.h"

namespace qel::event_routing::rpc::incoming_tests {
namespace {

using platform::LONG;
using testing::event_recorder;
using testing::ModuleFixture;

// The literal is unsigned and above the largest positive 32-bit value, so the cast brings it to
// the signed type the calls return; as a LONG it is negative, and EXPECT_EQ compares like with
// like.
constexpr LONG kRemoteFailure = static_cast<LONG>(0x80004005u);
// The wire form of the int 5: its type name and four bytes, lowest first. The same layout gives
// {42, 0, 0, 0} for an answer of 42.
const payload kFive{"int32", {5, 0, 0, 0}};
const payload kUnknown{"struct nobody::knows_this", {1, 2, 3}};

payload payload_of(const serialization::const_holder_ptr& holder) {
  return impl::PayloadOf(holder ? holder->GetData() : nullptr);
}

serialization::holder_ptr int_data(int value) {
  serialization::holder_ptr holder;
  *serialization::make_data<int>(holder) = value;
  return holder;
}

// EXPECT_TRUE and not ASSERT_TRUE, since the fatal form needs a function that returns void; a
// failed conversion marks the test and the holder is still returned.
serialization::holder_ptr json_of(const serialization::const_holder_ptr& typed) {
  serialization::holder_ptr json;
  EXPECT_TRUE(DataToJsonHolder(typed, json));
  return json;
}

// What a local handler saw.
struct seen_call {
  std::string path;
  serialization::const_holder_ptr input;
  // Held by value, as the handler receives only a reference and the test reads the entry after the
  // call has ended.
  routing_parameters parameters;
};

using call_log = testing::locked_list<seen_call>;

// Both endpoints live in this process, so a call sent through context_ goes over RPC and comes
// back to handlers registered here. The helpers call the impl::Send functions directly and not the
// endpoint's own methods, which lets a test choose each wire value and see the raw result code.
class RpcIncomingConcurrency : public ModuleFixture {
 protected:
  void SetUp() override {
    ModuleFixture::SetUp();
    caller_ = Open(L"in_x");
    served_ = Open(L"in_y");
    // Without these two masks calls on "in." paths would be refused before any decoding. Events
    // have a mask list of their own; requests and snowballs share the other one.
    served_->AddAcceptedEventMask("in.*");
    served_->AddAcceptedRequestOrSnoowballMask("in.*");
    context_ = caller_->GetSecureContext(impl::FullDescrFromConnectionName(L"in_y"));
    ASSERT_NE(context_, nullptr);
  }
  void TearDown() override {
    // Handlers capture this fixture, so their registrations go before anything they use, and the
    // context goes while the module behind it is still up.
    registrations_.clear();
    context_.reset();
    ModuleFixture::TearDown();
  }

  static std::vector<std::uint8_t> Bytes(const routing_parameters& parameters) {
    return GetModule()->RoutingParametersToBytes(parameters);
  }
  LONG Event(const std::string& path, const payload& data, const routing_parameters& parameters = {}) {
    return impl::SendEvent(context_->context_v1(), path, data, Bytes(parameters));
  }
  LONG Request(const std::string& path, const payload& input, request_reply& reply,
               const routing_parameters& parameters = {}) {
    return impl::SendRequest(context_->context_v1(), path, input, Bytes(parameters), reply);
  }
  // Snowballs travel over the context's third interface version, events and requests over the
  // first.
  LONG Snowball(const std::string& path, const payload& input, const payload& output, const payload& error,
                snowball_reply& reply, const routing_parameters& parameters = {}) {
    return impl::SendSnowball(context_->context_v3(), path, input, output, error, Bytes(parameters), reply);
  }
  // A request handler that records its calls and answers with `answer` (null: declines).
  void Answer(const std::string& path, std::function<serialization::holder_ptr()> answer) {
    // The registration is kept in registrations_, because dropping the returned pointer would end
    // it. `answer` is captured by value and may be empty.
    registrations_.push_back(RegisterRequestHandler(
        path, 0,
        [this, answer](const std::string& seen, const serialization::const_holder_ptr& input,
                       serialization::holder_ptr& output, serialization::holder_ptr&,
                       const routing_parameters& parameters) {
          // Logged before the decision to decline, so a declined request shows up in log_ as well.
          log_.add({seen, input, parameters});
          if (!answer) return false;
          output = answer();
          return true;
        },
        "test"));
  }

  std::shared_ptr<impl::RpcEndpoint> caller_;
  std::shared_ptr<impl::RpcEndpoint> served_;
  std::shared_ptr<impl::SecureContextWrapper> context_;
  std::vector<std::shared_ptr<tasklib::keep_registered>> registrations_;
  // Handlers add to it while serving and the test's thread reads it, hence the locked list;
  // items() gives the test a copy to look at.
  call_log log_;
};

TEST_F(RpcIncomingConcurrency, AnAnsweredRequestGivesItsOutputAndAnEmptyError) {
  Answer("in.answer", [] { return int_data(42); });
  request_reply reply;
  // Three planted parameters, each treated differently from what the sender wrote: 55 and
  // "elsewhere" must be overwritten by the serving side, 77 must survive.
  EXPECT_EQ(Request("in.answer", kFive, reply,
                    {{"rpc_sender_process", {55, ""}},
                     {"rpc_original_sender_process", {77, ""}},
                     {"rpc_receiver_endpoint_id", {0, "elsewhere"}}}),
            0);
  EXPECT_EQ(reply.output, (payload{"int32", {42, 0, 0, 0}}));
  // The handler never touched its error holder; a null holder comes back as an empty type name
  // with no bytes.
  EXPECT_EQ(reply.error, payload{});
  const std::vector<seen_call> calls = log_.items();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(*serialization::data_cast<int>(calls[0].input), 5);
  const routing_parameters& parameters = calls[0].parameters;
  // Caller and server share one process, so the true sender is the current process id.
  EXPECT_EQ(parameters.at("rpc_sender_process").number, platform::GetCurrentProcessId()) << "replaced";
  EXPECT_EQ(parameters.at("rpc_original_sender_process").number, 77) << "the first hop is kept";
  EXPECT_EQ(parameters.at("rpc_receiver_endpoint_id").text, "ncalrpc:[in_y]");
  EXPECT_EQ(parameters.at("rpc_receiver_endpoint_name").text, "in_y");
  EXPECT_EQ(parameters.at("endpoint_trust_level").number, 0);
  // Set because the request carried no "direct_rpc_call"; the next test shows what it does to
  // fallback handlers.
  EXPECT_EQ(parameters.at("skip_request_fallbacsk").number, 1);
  EXPECT_FALSE(parameters.contains("direct_rpc_call"));
}

TEST_F(RpcIncomingConcurrency, FallbacksRunOnlyForARequestSentThroughAnEndpoint) {
  // A plain int is enough: the handler runs while Request blocks, so the count is settled before
  // the test reads it.
  int fallbacks = 0;
  registrations_.push_back(GetModule()->GetRequestRouting()->RegisterRequestFallbackHandler(
      "in.fallback",
      [&](const std::string&, const serialization::const_holder_ptr&, serialization::holder_ptr& output,
          serialization::holder_ptr&, const routing_parameters&) {
        ++fallbacks;
        output = int_data(1);
        return true;
      },
      "test fallback"));
  request_reply reply;
  EXPECT_EQ(Request("in.fallback", {}, reply), 1) << "forwarded: no fallbacks";
  EXPECT_EQ(fallbacks, 0);
  // The same path and the same handler as above; only "direct_rpc_call" differs, and it turns the
  // result from 1 into 0.
  EXPECT_EQ(Request("in.fallback", {}, reply, {{"direct_rpc_call", {1, ""}}}), 0);
  EXPECT_EQ(fallbacks, 1);
  // Nobody at all: result 1, never the routing's exception.
  Answer("in.declined", nullptr);
  EXPECT_EQ(Request("in.declined", {}, reply, {{"direct_rpc_call", {1, ""}}}), 1);
  EXPECT_EQ(Request("in.nobody", {}, reply), 1);
  EXPECT_EQ(reply.output, payload{});
}

TEST_F(RpcIncomingConcurrency, UnknownTypesArriveAsUnknownDataButRefuseASnowball) {
  event_recorder events(DefaultChannel(), "in.unknown");
  EXPECT_EQ(Event("in.unknown", kUnknown), 0);
  // An event's call can return before its handlers have run, so the recorder is waited for before
  // its list is indexed.
  ASSERT_TRUE(events.wait_for(1));
  const auto* value = serialization::data_cast<serialization::unknown_data>(events.events()[0].data);
  ASSERT_NE(value, nullptr);
  // The original type name and the raw bytes are both preserved, so a handler can still inspect or
  // forward a value this process cannot decode.
  EXPECT_EQ(*value, (serialization::unknown_data{"struct nobody::knows_this", {1, 2, 3}}));

  Answer("in.unknown", [] { return int_data(1); });
  request_reply reply;
  EXPECT_EQ(Request("in.unknown", kUnknown, reply), 0);
  ASSERT_EQ(log_.items().size(), 1u);
  EXPECT_NE(serialization::data_cast<serialization::unknown_data>(log_.items()[0].input), nullptr);

  int snowballs = 0;
  registrations_.push_back(RegisterSnowballHandler(
      "in.unknown",
      [&](const std::string&, const serialization::const_holder_ptr&, serialization::holder_ptr&,
          serialization::holder_ptr&, const routing_parameters&) { ++snowballs; },
      "test"));
  snowball_reply answer;
  // The unknown value takes the place of input, output and error in turn, since a single one is
  // enough to refuse the whole call.
  EXPECT_EQ(Snowball("in.unknown", kUnknown, {}, {}, answer), 1);
  EXPECT_EQ(Snowball("in.unknown", kFive, kUnknown, {}, answer), 1);
  EXPECT_EQ(Snowball("in.unknown", kFive, {}, kUnknown, answer), 1);
  EXPECT_EQ(snowballs, 0) << "refused before any handler runs";
  // All values decode now, which shows that the refusals came from the unknown type and not from
  // the path or the handler.
  EXPECT_EQ(Snowball("in.unknown", kFive, kFive, {}, answer), 0);
  EXPECT_EQ(snowballs, 1);
  EXPECT_EQ(answer.new_output, kFive) << "the output that came with the call, left by the handler";
}

TEST_F(RpcIncomingConcurrency, AThrowingHandlerAnswersRemoteExceptionData) {
  log::test::log_capture log;
  registrations_.push_back(RegisterRequestHandler(
      "in.throw", 0,
      [](const std::string&, const serialization::const_holder_ptr&, serialization::holder_ptr&,
         serialization::holder_ptr&, const routing_parameters&) -> bool { throw exceptions::error(5, "x"); },
      "test"));
  registrations_.push_back(RegisterSnowballHandler(
      "in.throw",
      [](const std::string&, const serialization::const_holder_ptr&, serialization::holder_ptr&,
         serialization::holder_ptr&, const routing_parameters&) { throw std::runtime_error("y"); },
      "test"));
  struct outcome {
    payload output;
    payload error;
  };
  request_reply reply;
  snowball_reply answer;
  // The two calls share the failure code, so the details of the exception have to be read from the
  // error value.
  EXPECT_EQ(Request("in.throw", {}, reply), kRemoteFailure);
  // kFive goes in as the current output, yet the loop below expects an empty new output: a failed
  // snowball does not hand back the value it was sent.
  EXPECT_EQ(Snowball("in.throw", {}, kFive, {}, answer), kRemoteFailure);
  const outcome outcomes[] = {{reply.output, reply.error}, {answer.new_output, answer.new_error}};
  const char* types[] = {"class qel::exceptions::error", "class std::runtime_error"};
  const char* messages[] = {"x", "y"};
  // The code 5 comes from exceptions::error(5, "x"); a std::runtime_error has no code of its own
  // and is reported as 0.
  const std::int32_t codes[] = {5, 0};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(outcomes[i].output, payload{});
    EXPECT_EQ(outcomes[i].error.type, "struct qel::event_routing::remote_exception_data");
    serialization::holder_ptr holder;
    // The exception record is ordinary wire data, decoded by the same function as other values.
    // ASSERT stops here on failure, because the lines below dereference the result.
    ASSERT_TRUE(DataFromWire(holder, outcomes[i].error.type.c_str(), outcomes[i].error.bytes.data(),
                             static_cast<std::uint32_t>(outcomes[i].error.bytes.size()), false));
    const auto* record = serialization::data_cast<remote_exception_data>(holder);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->exceptionType, types[i]);
    EXPECT_EQ(record->message, messages[i]);
    EXPECT_EQ(record->code, codes[i]);
  }
  EXPECT_TRUE(log.contains("error", "qel::event_routing::rpc::RequestRoutingImpl: Request in.throw throws exception"));
  EXPECT_TRUE(
      log.contains("error", "qel::event_routing::rpc::SnowballRoutingImpl: Snowball in.throw throws exception"));
}

TEST_F(RpcIncomingConcurrency, EventsPassTheAcceptedMasks) {
  // Opened without adding a mask, so what it accepts is only what an endpoint accepts by default.
  const std::shared_ptr<impl::RpcEndpoint> masked = Open(L"in_z");
  const auto to_masked = caller_->GetSecureContext(impl::FullDescrFromConnectionName(L"in_z"));
  ASSERT_NE(to_masked, nullptr);
  event_recorder without_data(DefaultChannel(), "in.nodata");
  event_recorder routing(DefaultChannel(), "event_routing.incoming_test");
  EXPECT_EQ(Event("in.nodata", {}), 0);
  ASSERT_TRUE(without_data.wait_for(1));
  EXPECT_FALSE(without_data.events()[0].has_data) << "no data: a null holder";
  // Every endpoint accepts "event_routing.*"; nothing else without a mask.
  EXPECT_EQ(impl::SendEvent(to_masked->context_v1(), "event_routing.incoming_test", {}, {}), 0);
  // A recorder for this path is listening in the process, and the same event went through to it by
  // way of in_y, so the refusal can only come from the masks of in_z.
  EXPECT_EQ(impl::SendEvent(to_masked->context_v1(), "in.nodata", {}, {}), results::refused);
  ASSERT_TRUE(routing.wait_for(1));
  EXPECT_EQ(without_data.events().size(), 1u);
}

// Refused requests and snowballs get well-formed empty out values: an allocated empty type
// name, no data, length 0.
TEST_F(RpcIncomingConcurrency, AMaskedOutCallIsRefusedWithEmptyOutValues) {
  const std::shared_ptr<impl::RpcEndpoint> masked = Open(L"in_z");
  const auto to_masked = caller_->GetSecureContext(impl::FullDescrFromConnectionName(L"in_z"));
  ASSERT_NE(to_masked, nullptr);
  // The handler's path is itself a pattern that covers "in.masked", so a call let through by
  // mistake would be answered and logged; the empty log at the end shows that none was.
  Answer("in.*", [] { return int_data(1); });
  // The arguments are built and the procedure called by hand, because a request_reply does not
  // tell an allocated empty type name from a null one, and that difference is what the stub's
  // freeing depends on.
  std::vector<platform::rpc_arg> request =
      impl::RequestArgs(true, to_masked->context_v1(), "in.masked", kFive, Bytes({}));
  EXPECT_EQ(platform::RpcCallProcedure(nullptr, &kInterfaceA, procs::a_request, request), results::refused);
  std::vector<platform::rpc_arg> snowball =
      impl::SnowballArgs(true, to_masked->context_v3(), "in.masked", kFive, kFive, kFive, Bytes({}));
  EXPECT_EQ(platform::RpcCallProcedure(nullptr, &kInterfaceC, procs::c_snowball, snowball), results::refused);
  // Each out value takes three neighbouring arguments: the type name at `type`, the bytes at `type
  // + 1` and the length at `type + 2`.
  for (const unsigned type : {params::request_output_type, params::request_error_type}) {
    SCOPED_TRACE(type);
    EXPECT_FALSE(request[type].null);
    EXPECT_EQ(request[type].bytes, "");
    EXPECT_TRUE(request[type + 1].null);
    EXPECT_EQ(request[type + 2].number, 0);
  }
  for (const unsigned type : {params::snowball_new_output_type, params::snowball_new_error_type}) {
    SCOPED_TRACE(type);
    EXPECT_FALSE(snowball[type].null);
    EXPECT_TRUE(snowball[type + 1].null);
  }
  EXPECT_TRUE(log_.items().empty());
}

// The token handed to handlers is a handle of this process while the call is served, and no
// longer; a value that came with the message never reaches them. The layer never reuses handle
// values, so a late use fails with 6 and reaches no other object.
TEST_F(RpcIncomingConcurrency, TheImpersonationTokenLivesAsLongAsTheCall) {
  std::int64_t token_value = 0;
  platform::DWORD during = 0;
  registrations_.push_back(RegisterRequestHandler(
      "in.token", 0,
      [&](const std::string&, const serialization::const_holder_ptr&, serialization::holder_ptr&,
          serialization::holder_ptr&, const routing_parameters& parameters) {
        // The handle travels as a plain number in the parameters and is cast back for use; holding
        // the number does not keep the handle open.
        token_value = parameters.at("rpc_impersonation_token").number;
        std::uint8_t buffer[256];
        platform::DWORD needed = 0;
        // The query is meant to fail, and the error tells the cases apart: 5 (access denied) means
        // a live handle without query rights, 6 (invalid handle) a closed one. 256 bytes are ample
        // for a user SID, so a short buffer cannot be the cause.
        if (!platform::GetTokenInformation(reinterpret_cast<platform::HANDLE>(token_value), platform::TokenUser, buffer,
                                           sizeof buffer, &needed))
          during = platform::GetLastError();
        return true;
      },
      "test"));
  request_reply reply;
  EXPECT_EQ(Request("in.token", {}, reply, {{"rpc_impersonation_token", {1234, ""}}}), 0);
  EXPECT_NE(token_value, 1234) << "the planted value is gone";
  EXPECT_NE(token_value, 0);
  EXPECT_EQ(during, 5u) << "a live handle, opened for impersonation only";
  std::uint8_t buffer[256];
  platform::DWORD needed = 0;
  EXPECT_FALSE(platform::GetTokenInformation(reinterpret_cast<platform::HANDLE>(token_value), platform::TokenUser,
                                             buffer, sizeof buffer, &needed));
  EXPECT_EQ(platform::GetLastError(), 6u) << "closed when the call ended";

  // An event's asynchronous part that runs after the call finds a dead value.
  qel::test::gate call_returned;
  // The last error belongs to a thread, so the handler reads it on its own thread and passes the
  // value through the promise.
  std::promise<platform::DWORD> late;
  registrations_.push_back(RegisterEventHandler(
      DefaultChannel(), nullptr, "in.late_token", nullptr,
      [&](const std::string&, const serialization::const_holder_ptr&, const routing_parameters& parameters) {
        // Holds the handler until Event has returned. This works only because the handler runs
        // apart from the serving call; if it ran inside, Event would wait for the gate and the
        // gate for Event.
        call_returned.pass();
        std::uint8_t bytes[256];
        platform::DWORD size = 0;
        platform::GetTokenInformation(
            reinterpret_cast<platform::HANDLE>(parameters.at("rpc_impersonation_token").number), platform::TokenUser,
            bytes, sizeof bytes, &size);
        late.set_value(platform::GetLastError());
      },
      "test"));
  std::future<platform::DWORD> late_error = late.get_future();
  EXPECT_EQ(Event("in.late_token", {}), 0);
  call_returned.open();
  // The limit turns a lost event into a test failure; a bare get() would block forever.
  ASSERT_EQ(late_error.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(late_error.get(), 6u);
}

TEST_F(RpcIncomingConcurrency, AReplyAfterItsCallerTimedOutWritesNowhere) {
  qel::test::gate go_on;
  std::promise<void> answered;
  registrations_.push_back(RegisterRequestHandler(
      "in.late", 0,
      [&](const std::string&, const serialization::const_holder_ptr&, serialization::holder_ptr& output,
          serialization::holder_ptr&, const routing_parameters&) {
        // The gate opens only after the caller has thrown, so the answer cannot win the race
        // against the timeout.
        go_on.pass();
        output = serialization::MakeWStringData(std::wstring(65536, L'l'));
        answered.set_value();
        return true;
      },
      "test"));
  serialization::holder_ptr output;
  serialization::holder_ptr error;
  // Sent through the endpoint's own method and not the Request helper: it is the one that fills
  // the caller's holders and throws send_timed_out, here after the 100 ms given in the parameters.
  EXPECT_THROW(caller_->SendRequest(endpoint_descr{L"in_y", plain, {}}, 0, "in.late", nullptr, output, error,
                                    {{"rpc_call_timeout_ms", {100, ""}}}),
               send_timed_out);
  go_on.open();
  answered.get_future().wait();
  // The late reply arrives in the call's own storage; the caller's holders stay as they were.
  EXPECT_TRUE(caller_->GetTaskContainer()->get_low_level_container()->wait_all(20'000'000, 0));
  EXPECT_EQ(output, nullptr);
  EXPECT_EQ(error, nullptr);
}

// What a serving routine did with its reference to one endpoint, from the hooks of
// ReleaseAfterServing and Close: it may be parked under its hold until the test lets it go.
class release_watch {
 public:
  // One shared instance, because the hooks are plain function pointers and cannot carry an object
  // along.
  static release_watch& instance() {
    static release_watch watch;
    return watch;
  }
  static void seen(const void* object, bool held) { instance().note_release(object, held); }
  // Only the fact that Close has begun to wait matters; the count it passes is ignored.
  static void close_waits(std::size_t) { instance().note(instance().close_waits_); }

  // From now on the release of `object` is watched (and parked when `park` says), afresh.
  void watch(const void* object, bool park) {
    std::lock_guard guard(lock_);
    // The pointer is only compared, never dereferenced, so it may outlive the endpoint it names.
    watched_ = object;
    park_ = park;
    // The instance outlives a test, so flags left by an earlier one, such as let_go_ from its
    // TearDown, would otherwise satisfy the waits of the next at once.
    came_ = held_ = close_waits_ = closed_ = let_go_ = false;
  }
  // Whether the watched reference came to ReleaseAfterServing in time; `held` as it came.
  bool came(bool& held) {
    std::unique_lock guard(lock_);
    // The predicate is checked before sleeping, so a release that came earlier is not missed. On a
    // timeout `held` is left as the caller set it.
    if (!changed_.wait_for(guard, kLimit, [&] { return came_; })) return false;
    held = held_;
    return true;
  }
  // Once Close waits or returned (or the time passed): whether it returned.
  bool closed_before_the_release_went_on() {
    std::unique_lock guard(lock_);
    changed_.wait_for(guard, kLimit, [&] { return close_waits_ || closed_; });
    // False while Close is still waiting, true if it got through although the routine is parked.
    return closed_;
  }
  void note_closed() { note(closed_); }
  void let_go() { note(let_go_); }

 private:
  // Bounds each wait, including that of the parked routine, so a signal that never comes ends in a
  // failed check and not in a hang.
  static constexpr auto kLimit = std::chrono::seconds(20);
  void note_release(const void* object, bool held) {
    std::unique_lock guard(lock_);
    // Endpoints other than the watched one pass straight through, and so does everything before
    // the first watch().
    if (object == nullptr || object != watched_) return;
    came_ = true;
    held_ = held;
    changed_.notify_all();
    // Parks the serving thread inside the hook, before its release goes on. The wait gives up
    // lock_ meanwhile, which is what allows let_go() and the other notes to get in.
    if (park_ && held) changed_.wait_for(guard, kLimit, [&] { return let_go_; });
  }
  // Takes lock_ itself, and the mutex is not recursive, so callers must not hold it. The flag is
  // passed by reference and touched only under the lock.
  void note(bool& flag) {
    std::lock_guard guard(lock_);
    flag = true;
    changed_.notify_all();
  }

  std::mutex lock_;
  std::condition_variable changed_;
  const void* watched_ = nullptr;  // the fields guarded by lock_
  bool park_ = false, came_ = false, held_ = false, close_waits_ = false, closed_ = false, let_go_ = false;
};

// A request whose handler waits at `go_on`, from another thread; the served endpoint's last
// reference is then the routine's.
class RpcIncomingReleaseConcurrency : public RpcIncomingConcurrency {
 protected:
  void SetUp() override {
    RpcIncomingConcurrency::SetUp();
    impl::testing::set_release_after_serving(&release_watch::seen);
    impl::testing::set_close_waits_for_holds(&release_watch::close_waits);
    registrations_.push_back(RegisterRequestHandler(
        "in.last", 0,
        [this](const std::string&, const serialization::const_holder_ptr&, serialization::holder_ptr& output,
               serialization::holder_ptr&, const routing_parameters&) {
          entered_.open();
          go_on_.pass();
          output = int_data(1);
          return true;
        },
        "test"));
    // Request blocks until the handler is done, so it needs a thread of its own while the test
    // arranges the release.
    answered_ = std::async(std::launch::async, [this] {
      request_reply reply;
      return Request("in.last", kFive, reply);
    });
    // Once the handler has been entered, the serving routine holds its reference to the endpoint.
    // Dropping served_ earlier could end the endpoint before the call reached it.
    entered_.pass();
    // A weak reference, so the test can ask whether the endpoint has ended without keeping it
    // alive.
    watched_ = served_;
  }
  void TearDown() override {
    // A test stopped by an ASSERT may leave the routine parked or the handler at its gate. Both
    // are released first, then the request is waited for, and only then are the hooks removed and
    // the module torn down.
    release_watch::instance().let_go();
    go_on_.open();
    // A future whose get() was called is no longer valid, and waiting on it is undefined; the
    // first test below consumes it, the second does not.
    if (answered_.valid()) answered_.wait();
    impl::testing::set_release_after_serving(nullptr);
    impl::testing::set_close_waits_for_holds(nullptr);
    RpcIncomingConcurrency::TearDown();
  }
  // The test lets go of the endpoint; the routine's reference is watched.
  void LetGoOfTheServedEndpoint(bool park) {
    // The watch has to start before the reset: afterwards served_ is null and there is no address
    // to watch. The handler is still at go_on_, so the routine's release cannot have happened yet.
    release_watch::instance().watch(served_.get(), park);
    served_.reset();
  }

  qel::test::gate entered_;
  qel::test::gate go_on_;
  std::future<LONG> answered_;
  std::weak_ptr<impl::RpcEndpoint> watched_;
};

// At exit the log and the other modules go right after Close: an endpoint whose last reference a
// serving routine let go ends while Close waits for it, not after.
TEST_F(RpcIncomingReleaseConcurrency, AnEndpointThatItsRoutineLetsGoLastHasEndedWhenCloseReturns) {
  LetGoOfTheServedEndpoint(true);
  // The handler finishes, and its routine runs on to the release hook, where it parks with the
  // hold taken.
  go_on_.open();
  bool held = false;
  ASSERT_TRUE(release_watch::instance().came(held)) << "the routine did not let its endpoint go as serving does";
  EXPECT_TRUE(held);
  std::atomic<bool> ended_by_close{false};
  // Close blocks until the hold is gone, so it runs on a second thread while this one observes it
  // and lets the routine continue.
  std::thread closer([&] {
    impl::GetModuleState()->Close();
    // Read directly after Close returns, so an endpoint that ends even slightly later is caught.
    ended_by_close.store(watched_.expired());
    release_watch::instance().note_closed();
  });
  EXPECT_FALSE(release_watch::instance().closed_before_the_release_went_on()) << "Close did not wait";
  // Must come before join(): the closer waits for the routine, and the routine waits for this.
  release_watch::instance().let_go();
  closer.join();
  EXPECT_TRUE(ended_by_close.load());
  // The caller still gets its normal answer, although the endpoint was released and the module
  // closed around it.
  EXPECT_EQ(answered_.get(), 0);
}

// Once the module has closed, what the routine lets go of is kept: it would end after the modules
// it reaches.
TEST_F(RpcIncomingReleaseConcurrency, AnEndpointThatItsRoutineLetsGoAfterCloseIsKept) {
  // Close returns here while the handler is still at its gate: a routine in the middle of a
  // handler has not taken the hold that Close waits for.
  impl::GetModuleState()->Close();
  // Taken as a baseline, since earlier tests in the process may have left kept objects; only
  // growth is checked.
  const std::size_t kept_before = impl::testing::KeptAfterClose();
  LetGoOfTheServedEndpoint(false);
  go_on_.open();
  // Starts as the opposite of the expected value, so the check below passes only if the hook
  // really reported false.
  bool held = true;
  ASSERT_TRUE(release_watch::instance().came(held)) << "the routine did not let its endpoint go as serving does";
  EXPECT_FALSE(held);
  EXPECT_FALSE(watched_.expired());
  EXPECT_GT(impl::testing::KeptAfterClose(), kept_before);
}

TEST_F(RpcIncomingConcurrency, JsonMarkedDataTurnsBackIntoTypedDataUnlessTheEndpointKeepsJson) {
  event_recorder events(DefaultChannel(), "in.json");
  // The int 5 in JSON form and then in wire form, as a sender that converted its data would
  // transmit it.
  const payload json_five = payload_of(json_of(int_data(5)));
  EXPECT_EQ(Event("in.json", json_five, {{"custom_as_json", {1, ""}}}), 0);
  ASSERT_TRUE(events.wait_for(1));
  // data_cast gives null for a holder of another type, so a non-null result proves that the JSON
  // became an int.
  EXPECT_NE(serialization::data_cast<int>(events.events()[0].data), nullptr) << "typed again";
  EXPECT_FALSE(events.events()[0].parameters.contains("custom_as_json"));

  Answer("in.json", [] { return int_data(42); });
  request_reply reply;
  EXPECT_EQ(Request("in.json", json_five, reply, {{"custom_as_json", {1, ""}}}), 0);
  EXPECT_NE(serialization::data_cast<int>(log_.items()[0].input), nullptr);
  EXPECT_EQ(reply.output.type, "json") << "the answer goes back as JSON";
  serialization::holder_ptr answer;
  ASSERT_TRUE(DataFromWire(answer, reply.output.type.c_str(), reply.output.bytes.data(),
                           static_cast<std::uint32_t>(reply.output.bytes.size()), false));
  serialization::holder_ptr typed;
  // The answer is converted back to compare its value, which keeps the test independent of the
  // exact JSON text.
  ASSERT_TRUE(DataFromJsonHolder(answer, typed, false));
  EXPECT_EQ(*serialization::data_cast<int>(typed), 42);

  // Not JSON at all: the event is dropped; the request goes on as it came.
  EXPECT_EQ(Event("in.json", kFive, {{"custom_as_json", {1, ""}}}), 0);
  EXPECT_EQ(Request("in.json", kFive, reply, {{"custom_as_json", {1, ""}}}), 0);
  EXPECT_EQ(*serialization::data_cast<int>(log_.items()[1].input), 5);
  // The mark is removed only together with a successful conversion, so a handler that finds it
  // knows the data was left alone.
  EXPECT_TRUE(log_.items()[1].parameters.contains("custom_as_json"));
  EXPECT_EQ(Event("in.json", {}, {{"custom_as_json", {1, ""}}}), 0) << "no data goes on without data";
  ASSERT_TRUE(events.wait_for(2));
  // Three events were sent and two arrived. The second has no data, so it is the last one sent,
  // and the undecodable event in between never reached the recorder.
  EXPECT_EQ(events.events().size(), 2u);
  EXPECT_FALSE(events.events()[1].has_data);

  // A snowball: all three values turned into typed data, its answer back into JSON.
  registrations_.push_back(RegisterSnowballHandler(
      "in.json",
      [](const std::string&, const serialization::const_holder_ptr& input, serialization::holder_ptr& output,
         serialization::holder_ptr&, const routing_parameters&) {
        // Adds 5 and 5 as ints. Both casts are dereferenced unchecked, so the handler relies on
        // input and output having been converted before it runs; the error was sent empty, which
        // counts as converted.
        output = int_data(*serialization::data_cast<int>(input) + *serialization::data_cast<int>(output));
      },
      "test"));
  snowball_reply rolled;
  EXPECT_EQ(Snowball("in.json", json_five, json_five, {}, rolled, {{"custom_as_json", {1, ""}}}), 0);
  EXPECT_EQ(rolled.new_output.type, "json");
}

TEST_F(RpcIncomingConcurrency, AnEndpointThatWantsJsonKeepsItAndTheMark) {
  // The flag is given when the endpoint opens and is the only relevant difference from served_,
  // which turns the same payload into an int.
  const std::shared_ptr<impl::RpcEndpoint> keeper = Open(L"in_json", endpoint_flags::ReceiveCustomAsJson);
  keeper->AddAcceptedEventMask("kept.*");
  // A context leads to one endpoint, so the fixture's own, bound to in_y, cannot be used here.
  const auto to_keeper = caller_->GetSecureContext(impl::FullDescrFromConnectionName(L"in_json"));
  ASSERT_NE(to_keeper, nullptr);
  event_recorder events(DefaultChannel(), "kept.json");
  const payload json_five = payload_of(json_of(int_data(5)));
  EXPECT_EQ(impl::SendEvent(to_keeper->context_v1(), "kept.json", json_five, Bytes({{"custom_as_json", {1, ""}}})), 0);
  ASSERT_TRUE(events.wait_for(1));
  EXPECT_NE(serialization::GetJsonValue(events.events()[0].data), nullptr);
  // Data and mark stay together, so the receiver can tell converted data from a value that was
  // JSON from the start.
  EXPECT_TRUE(events.events()[0].parameters.contains("custom_as_json"));
}

}  // namespace
}  // namespace qel::event_routing::rpc::incoming_tests
