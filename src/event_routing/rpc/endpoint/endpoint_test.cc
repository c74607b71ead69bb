// The endpoint: its names, masks and default routing filter, the opening of its server endpoint
// (a name served here or by another process) and its shutdown.
#include "event_routing/rpc/endpoint/endpoint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "event_routing/rpc/endpoint/endpoint_descr.h"
#include "event_routing/rpc/testing/module_fixture.h"
#include "event_routing/rpc/wire/bindings.h"
#include "expect_error.h"
#include "gate.h"
#include "log/testing/log_capture.h"
#include "platform/testing/login_sessions.h"
#include "tasklib/cancellation/this_task.h"
#include "tasklib/tasks_module.h"

namespace qel::event_routing::rpc {
namespace {

using testing::guid_of;
using testing::ModuleFixture;

const platform::GUID kNamedObject = guid_of(L"a1b2c3d4-e5f6-4789-8abc-def012345678");

// Checks FullDescrForSession against the single-name functions, since both derive the same texts
// on separate paths, then parses the connection name back to see that nothing was lost on the way.
TEST(RpcEndpointNames, EachFieldForEachNamingAndObject) {
  // The description's fields, made into one in each case's run (a table of descriptions with
  // their own text gives g++ 12 a false "may be used uninitialized" in Release builds).
  struct descr_fields {
    const wchar_t* name;
    std::uint32_t naming;
    platform::GUID object_uuid;
  };
  struct name_case {
    const char* name;
    descr_fields fields;
    std::uint32_t session;
    std::wstring endpoint_name;
    std::wstring connection_name;
    std::wstring binding;
    std::wstring binding_without_object;
  };
  // Naming 2 reaches the default branch and yields an empty name, so its binding ends after the
  // protocol. Session 0 is an ordinary number here: per_session still appends it, giving X:0. With
  // an object, the UUID appears in the binding and the connection name but not in
  // binding_without_object.
  const name_case cases[] = {
      {"plain", {L"X", plain, {}}, 3, L"X", L"X", L"ncalrpc:[X]", L"ncalrpc:[X]"},
      {"per session", {L"X", per_session, {}}, 3, L"X:3", L"X:3", L"ncalrpc:[X:3]", L"ncalrpc:[X:3]"},
      {"per session 0", {L"X", per_session, {}}, 0, L"X:0", L"X:0", L"ncalrpc:[X:0]", L"ncalrpc:[X:0]"},
      {"unknown naming", {L"X", 2, {}}, 3, L"", L"", L"ncalrpc:", L"ncalrpc:"},
      {"object",
       {L"X", per_session, kNamedObject},
       3,
       L"X:3",
       L"binding_str=a1b2c3d4-e5f6-4789-8abc-def012345678@ncalrpc:[X:3]",
       L"a1b2c3d4-e5f6-4789-8abc-def012345678@ncalrpc:[X:3]",
       L"ncalrpc:[X:3]"},
  };
  for (const name_case& c : cases) {
    SCOPED_TRACE(c.name);
    const endpoint_descr descr{c.fields.name, c.fields.naming, c.fields.object_uuid};
    const full_endpoint_descr full = FullDescrForSession(descr, c.session);
    EXPECT_EQ(full.naming, static_cast<std::int32_t>(descr.naming));
    EXPECT_EQ(full.endpoint_name, c.endpoint_name);
    EXPECT_EQ(EndpointNameForSession(descr, c.session), c.endpoint_name);
    EXPECT_EQ(full.connection_name, c.connection_name);
    EXPECT_EQ(ConnectionNameForSession(descr, c.session), c.connection_name);
    EXPECT_EQ(full.binding, c.binding);
    EXPECT_EQ(BindingForSession(descr, c.session), c.binding);
    // The id is the full binding, object included, so two objects behind one endpoint name have
    // different ids.
    EXPECT_EQ(full.id, c.binding);
    EXPECT_EQ(full.binding_without_object, c.binding_without_object);
    // An empty endpoint name leaves nothing to parse back, so the round trip is skipped for the
    // unknown naming.
    if (c.endpoint_name.empty()) continue;
    // A peer's connection name already carries its session: parsed back as plain.
    const endpoint_descr parsed = impl::ParseConnectionName(c.connection_name);
    EXPECT_EQ(parsed.name, c.endpoint_name);
    EXPECT_EQ(parsed.naming, plain);
    // Compares the raw bytes of the whole GUID. Without an object both sides must be all zero.
    EXPECT_EQ(std::memcmp(&parsed.object_uuid, &descr.object_uuid, sizeof parsed.object_uuid), 0);
  }
}

TEST(RpcEndpointMasks, PrefixAndExactRecords) {
  struct mask_case {
    const char* mask;
    std::vector<const char*> matching;
    std::vector<const char*> other;
  };
  // A trailing star makes a prefix mask that ends at a dot: a.b* and a.b.* both take a.b.c and
  // refuse a.bc and a.b. Without a star the whole path must be equal, case included, and the empty
  // mask matches just the empty path.
  const mask_case cases[] = {
      {"*", {"", "a", "a.b.c"}, {}},
      {"a.b*", {"a.b.c", "a.b.", "a.b.c.d"}, {"a.bc", "a.b", "a"}},
      {"a.b.*", {"a.b.c"}, {"a.bc", "a.b"}},
      {"event_routing.*", {"event_routing.rpc.endpoint.created"}, {"event_routing", "app.event_routing.x"}},
      {"a.b", {"a.b"}, {"a.b.c", "a.bc", "A.B"}},
      {"", {""}, {"a"}},
  };
  for (const mask_case& c : cases) {
    SCOPED_TRACE(c.mask);
    // A list of one record, so that a match or a miss can come from this mask alone.
    const std::vector<impl::mask_record> list{impl::MaskRecordOf(c.mask)};
    for (const char* path : c.matching) EXPECT_TRUE(impl::PathMatches(list, path)) << path;
    for (const char* path : c.other) EXPECT_FALSE(impl::PathMatches(list, path)) << path;
  }
  // The stored text gains the dot, which is what keeps a.bc out. The lone star is stored as a
  // prefix of length zero and so matches any path.
  EXPECT_EQ(impl::MaskRecordOf("a.b*").text, "a.b.");
  EXPECT_TRUE(impl::MaskRecordOf("*").prefix);
  EXPECT_EQ(impl::MaskRecordOf("*").text, "");
  EXPECT_FALSE(impl::PathMatches({}, "a")) << "an empty list matches nothing";
}

// Sessions 3 (active) and 4 (online) as systemd-logind records them; 9 has no record.
TEST(RpcEndpointFilter, TheDefaultFilter) {
  const std::string folder = qel::test::sandbox_path("sessions");
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/3") << "UID=1000\nSTATE=active\n";
  std::ofstream(folder + "/4") << "UID=1000\nSTATE=online\n";
  // Stays in scope until the test ends, because the filter calls below depend on these session
  // records.
  const platform::testing::login_sessions_scope sessions(folder);
  struct filter_case {
    const char* name;
    routing_parameters parameters;
    std::uint32_t session;
    bool passes;
  };
  // Builds parameters whose target is given by the number, with the text left empty.
  auto target = [](std::int64_t number) { return routing_parameters{{"target_session", {number, ""}}}; };
  // The session column is the endpoint's own session. A sender endpoint name blocks the event even
  // when its text is empty and the target is any session (-2). Target -1 passes just for session
  // 3, whose record says active. The last target, 0x100000005, keeps 5 in its low 32 bits and
  // therefore reaches session 5.
  const filter_case cases[] = {
      {"no target", {}, 7, true},
      {"came from another process", {{"rpc_sender_endpoint_name", {0, "peer"}}}, 7, false},
      {"came from another process, any session",
       {{"rpc_sender_endpoint_name", {0, ""}}, {"target_session", {-2, ""}}},
       7,
       false},
      {"kept local", target(-3), 7, false},
      {"any session", target(-2), 7, true},
      {"active session, active", target(-1), 3, true},
      {"active session, online", target(-1), 4, false},
      {"active session, no record", target(-1), 9, false},
      {"active session, session 0", target(-1), 0, false},
      {"that session", target(5), 5, true},
      {"another session", target(5), 6, false},
      {"low 32 bits", target(0x100000005LL), 5, true},
  };
  for (const filter_case& c : cases) {
    SCOPED_TRACE(c.name);
    // The outcome must not depend on the type of the notification, so each case runs for all
    // three.
    for (const notification_type type :
         {notification_type::event, notification_type::request, notification_type::snowball})
      EXPECT_EQ(impl::DefaultRoutingFilter(type, c.parameters, c.session), c.passes);
  }
}

class RpcEndpoint : public ModuleFixture {};
class RpcEndpointConcurrency : public ModuleFixture {};

TEST_F(RpcEndpoint, ResendingMasksRestrictAtOnce) {
  const std::shared_ptr<impl::RpcEndpoint> endpoint = Open(L"resending");
  endpoint->AddAcceptedRequestOrSnoowballMask("app.*");
  EXPECT_TRUE(endpoint->IsEventResendingAllowed("event_routing.x")) << "the accepted masks, while unrestricted";
  EXPECT_TRUE(endpoint->IsRequestOrSnowballResendingAllowed("app.x"));
  // The first resending mask ends the unrestricted state for requests and snowballs as well as for
  // events, although it is added for events alone. That is why app.x is refused until it gets a
  // mask of its own.
  endpoint->AddAllowedEventResendingMask("app.events*");
  EXPECT_FALSE(endpoint->IsEventResendingAllowed("event_routing.x"));
  EXPECT_TRUE(endpoint->IsEventResendingAllowed("app.events.x"));
  EXPECT_FALSE(endpoint->IsRequestOrSnowballResendingAllowed("app.x")) << "restricted, and no mask of its own";
  endpoint->AddAllowedRequestOrSnowballResendingMask("app.x");
  EXPECT_TRUE(endpoint->IsRequestOrSnowballResendingAllowed("app.x"));
  // Clearing empties both lists but does not return to the unrestricted state: afterwards nothing
  // may be resent, while the accepted masks stay as they were.
  endpoint->ClearAllowedResendingMasks();
  EXPECT_FALSE(endpoint->IsEventResendingAllowed("app.events.x"));
  EXPECT_FALSE(endpoint->IsRequestOrSnowballResendingAllowed("app.x"));
  EXPECT_TRUE(endpoint->IsRequestOrSnowballAccepted("app.x")) << "accepting is not resending";
}

TEST_F(RpcEndpoint, MaskOperationsAreTraced) {
  // Must exist before the endpoint is opened, because the constructor's own trace is among the
  // expected messages.
  log::test::log_capture log;
  const std::shared_ptr<impl::RpcEndpoint> endpoint = Open(L"traced");
  endpoint->AddAcceptedRequestOrSnoowballMask("app.*");
  endpoint->ClearAllowedResendingMasks();
  const std::vector<std::string> debug = log.messages("debug", "event_r_rpc");
  auto has = [&](const std::string& text) { return std::find(debug.begin(), debug.end(), text) != debug.end(); };
  const std::string prefix = "qel::event_routing::rpc::impl::RpcEndpoint::";
  EXPECT_TRUE(has(prefix + "RpcEndpoint(\"ncalrpc:[traced]\")"));
  // The test never adds this mask itself; it comes from opening the endpoint.
  EXPECT_TRUE(has(prefix + "AddAcceptedEventMask(this=\"ncalrpc:[traced]\",\"event_routing.*\")"));
  EXPECT_TRUE(has(prefix + "AddAcceptedRequestOrSnoowballMask(this=\"ncalrpc:[traced]\",\"app.*\")"));
  EXPECT_TRUE(has(prefix + "ClearAllowedResendingMasks(this=\"ncalrpc:[traced]\")"));
}

// The hook takes a plain function pointer, which can carry no state, so the recorded pauses live
// in globals behind this lock.
std::mutex pauses_lock;
std::vector<std::int64_t> pauses;
void record_pause(std::int64_t microseconds) {
  std::lock_guard guard(pauses_lock);
  pauses.push_back(microseconds);
}

// Replaces the wait between registration attempts for its lifetime. The list is emptied before the
// hook is set, so pauses of an earlier test are not counted.
class PauseRecorder {
 public:
  PauseRecorder() {
    std::lock_guard guard(pauses_lock);
    pauses.clear();
    impl::testing::set_open_server_pause(&record_pause);
  }
  ~PauseRecorder() { impl::testing::set_open_server_pause(nullptr); }
  std::vector<std::int64_t> recorded() {
    // Returns a copy made under the lock, so the caller can compare it without holding the lock.
    std::lock_guard guard(pauses_lock);
    return pauses;
  }
};

// Eleven registrations, 500 ms apart (the pauses recorded instead of waited), then the error.
TEST_F(RpcEndpoint, ANameAnotherProcessServesGives1740AfterAboutFiveSeconds) {
  testing::peer_process& peer = Peer();
  // The other process has to hold the name before Open tries it, otherwise the registration here
  // would succeed.
  ASSERT_EQ(peer.ask("hold busy"), "status 0");
  PauseRecorder recorder;
  const auto error = qel::test::error_of([&] { Open(L"busy"); });
  EXPECT_EQ(error.code(), 1740);
  EXPECT_STREQ(error.what(),
               "Cannot register RPC server - 'busy' endpoint is already registered by some other application.");
  // Ten pauses lie between eleven attempts: 10 times 500,000 microseconds is 5 seconds. There is
  // none after the last attempt.
  EXPECT_EQ(recorder.recorded(), std::vector<std::int64_t>(10, 500'000));
  // A failed opening must leave no endpoint behind in the module.
  EXPECT_EQ(module_->FindEndpoint(plain_descr(L"busy")), nullptr);

  // A malformed name fails with its own code and the general message, not the one about another
  // application.
  const auto refused = qel::test::error_of([&] { Open(L"a/b"); });
  EXPECT_EQ(refused.code(), platform::RPC_S_INVALID_ENDPOINT_FORMAT);
  EXPECT_STREQ(refused.what(), "Cannot register RPC server a/b");
}

// The second finds the name registered by this process and claims it (interface B procedure 1).
TEST_F(RpcEndpoint, ASecondEndpointOfOneNameInOneProcessOpens) {
  PauseRecorder recorder;
  const std::shared_ptr<impl::RpcEndpoint> first = Open(L"same");
  // The first opening does not enter the name among those served; the second one does, as checked
  // below.
  EXPECT_FALSE(impl::GetModuleState()->IsServedName(L"same"));
  // The lookup by plain description must find the first endpoint. The second is then created with
  // the same name but with an object UUID, so that it is a separate endpoint. A failed lookup
  // gives null and stops the test at the assertion.
  const std::shared_ptr<impl::RpcEndpoint> second =
      module_->FindEndpoint(plain_descr(L"same")) == first
          ? std::dynamic_pointer_cast<impl::RpcEndpoint>(
                module_->CreateEndpoint(plain_descr(L"same", kNamedObject), 0, 0, 0, {}, {}))
          : nullptr;
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(impl::GetModuleState()->IsServedName(L"same"));
  EXPECT_TRUE(recorder.recorded().empty()) << "no pause";
  EXPECT_NE(Open(L"same"), nullptr) << "and a third, through the names served";
}

// Shutdown gives the endpoint's tasks their time (injected in place of 5 s), then cancels them.
TEST_F(RpcEndpointConcurrency, ShutdownWaitsForItsTasksThenCancelsASlowOne) {
  // In microseconds, so 0.3 seconds.
  constexpr std::int64_t kGrace = 300'000;
  impl::testing::set_shutdown_grace(kGrace);
  const std::shared_ptr<impl::RpcEndpoint> endpoint = Open(L"shutting");
  std::atomic<bool> cancelled{false};
  qel::test::gate running;
  auto slow = [&cancelled, &running] {
    // Opened from inside the task, so that Shutdown is not called before the task has really
    // started; otherwise the cancellation could meet a task that never ran.
    running.open();
    try {
      // Two minutes, far beyond the grace, so within the test's time limit only a cancellation can
      // end the sleep.
      tasklib::CancellableSleep(120'000'000);
    } catch (const tasklib::canceled_exception&) {
      cancelled = true;
      // Thrown on, so that the procedure ends by cancellation and not by a normal return.
      throw;
    }
  };
  auto task = std::make_shared<tasklib::detail::task_with_proc<void, decltype(slow)>>("slow", slow);
  // The endpoint's container has to be set before the task is submitted: it is what ties the task
  // to this endpoint and lets Shutdown find it.
  task->set_task_container(endpoint->GetTaskContainer()->get_low_level_container());
  tasklib::get_global_task_processor()->Submit(task, false);
  running.pass();
  const auto started = std::chrono::steady_clock::now();
  endpoint->Shutdown();
  const auto took = std::chrono::steady_clock::now() - started;
  impl::testing::set_shutdown_grace(-1);
  EXPECT_TRUE(cancelled.load());
  // The lower bound shows that the task got its full grace before it was cancelled, the upper one
  // that Shutdown did not wait for the sleep to run out.
  EXPECT_GE(took, std::chrono::microseconds(kGrace));
  EXPECT_LT(took, std::chrono::seconds(60)) << "not the task's two minutes";
  // A wait of zero succeeds only if the task is already over, so Shutdown did not return while it
  // was still running.
  EXPECT_TRUE(task->wait(0));
}

}  // namespace
}  // namespace qel::event_routing::rpc
