/*
 * Drives the router through its public interface and checks who was asked, who claimed and what
 * reached the caller and the monitors. A fixture owns a fresh module with its router, builds
 * handlers that note their names when they run, and holds the registration cookies. A recorder
 * registered as a monitor keeps a copy of each notification, which is how the tests see phases,
 * handler lists and the parameters in use.
 */
#include "event_routing/request_routing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "event_routing/module.h"
#include "event_routing/routing_errors.h"
#include "event_routing/testing/test_holders.h"
#include "log/testing/log_capture.h"
#include "platform/processthreadsapi.h"
#include "serialization/holders.h"

namespace qel::event_routing::impl {
namespace {

using monitor::request_handling_phase;
using serialization::const_holder_ptr;
using serialization::holder_ptr;

// A module of the test's own, so that its routers start empty.
struct request_fixture {
  std::shared_ptr<ThisModule> module = std::make_shared<ThisModule>();
  std::shared_ptr<IRequestRouting> router = module->GetRequestRouting();
  // Declared after module and router, so the registrations are released while both still exist.
  std::vector<std::shared_ptr<tasklib::keep_registered>> cookies;
  std::vector<std::string> asked;  // descriptions, in the order the handlers ran

  // A handler that records itself and answers `answer`.
  request_handler handler(const std::string& name, bool answer) {
    // Captures the fixture by pointer, so a fixture must stay in place while its handlers can run.
    // The handler fills neither output nor error; its return value alone claims or declines.
    return [this, name, answer](const std::string&, const const_holder_ptr&, holder_ptr&, holder_ptr&,
                                const routing_parameters&) {
      asked.push_back(name);
      return answer;
    };
  }
  // The name doubles as the registered description, so entries in asked can be compared with the
  // descriptions in a monitor's record.
  void add(const std::string& path, std::int32_t priority, const std::string& name, bool answer) {
    cookies.push_back(router->RegisterRequestHandler(path, priority, handler(name, answer), name));
  }
  void add_fallback(const std::string& path, const std::string& name, bool answer) {
    cookies.push_back(router->RegisterRequestFallbackHandler(path, handler(name, answer), name));
  }
  void add_redirection(const std::string& path, const std::string& name, bool answer) {
    cookies.push_back(router->RegisterRequestRedirectionHandler(path, handler(name, answer), name));
  }
  bool send(const std::string& path, const routing_parameters& parameters = {}) {
    holder_ptr output;
    holder_ptr error;
    return router->HandleRequest(path, nullptr, output, error, parameters);
  }
};

// What one monitor call saw.
struct monitored {
  std::string path;
  routing_parameters parameters;
  monitor::request_handling_info_3 record;
  std::exception_ptr exception;
  std::string output;
};

// The callback from function() points back to this object, so a recorder has to be declared before
// the cookie that keeps the callback registered.
struct request_recorder {
  std::vector<monitored> calls;
  std::vector<std::string>* order = nullptr;  // "monitor" is appended when given

  request_monitor function() {
    return [this](const std::string& path, const const_holder_ptr&, const const_holder_ptr& output,
                  const const_holder_ptr&, const routing_parameters& parameters,
                  const monitor::request_handling_info_3& record, std::exception_ptr exception) {
      const std::string* text = serialization::data_cast<std::string>(output);
      // Path, parameters and record are copied, since the references belong to the running
      // request. Without string output an empty text is kept.
      calls.push_back({path, parameters, record, exception, text ? *text : std::string()});
      if (order != nullptr) order->push_back("monitor");
    };
  }
};

// Gives the message of the expected exception, or a marker text when the action ends without one,
// so that the comparison fails readably. Exceptions of other types pass through.
std::string not_processed_message(const std::function<void()>& action) {
  try {
    action();
  } catch (const request_was_not_processed& e) {
    return e.what();
  }
  return "<no request_was_not_processed>";
}

// With no handler registered, no stage finds anyone to ask, and the request fails in the final
// check.
TEST(RequestRouting, SettingsReadsAreNotProcessedAndKeepTheirDefault) {
  request_fixture f;
  request_recorder recorder;
  const auto monitor_cookie = f.router->RegisterMonitorHandler(recorder.function());
  const char* paths[] = {"app.settings.GetPropertyOrDefaultInt32", "app.settings.GetPropertyOrDefaultInt64",
                         "app.settings.GetPropertyOrDefaultString", "app.settings.GetPropertyOrDefaultStringVector",
                         "app.settings.GetPropertyOrDefaultBlob"};
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    recorder.calls.clear();
    // The parameter list at the end is empty although a monitor is registered: the message id is
    // added to the working copy, while the check reads the caller's map.
    EXPECT_EQ(not_processed_message([&] { f.send(path); }),
              std::string("Request '") + path + "' was not processed. Routing parameters: ");
    ASSERT_EQ(recorder.calls.size(), 1u);
    const monitor::request_handling_info_3& record = recorder.calls[0].record;
    // The phase is set before the check throws, so the monitor sees a finished request together
    // with an exception.
    EXPECT_EQ(record.phase, request_handling_phase::finished);
    EXPECT_FALSE(record.handledBy.has_value());
    EXPECT_TRUE(record.notHandledBy.empty());
    EXPECT_FALSE(record.activeHandler.has_value());
    EXPECT_TRUE(recorder.calls[0].exception != nullptr);
  }
}

// The phase a monitor sees when a handler of that stage throws: the stages the request passes.
TEST(RequestRouting, EachStageRunsInItsPhase) {
  struct stage_case {
    const char* name;
    int kind;  // 0 redirection, 1 ordinary, 2 fallback
    routing_parameters parameters;
    request_handling_phase expected;
  };
  // A throw leaves the phase where it was, which makes each stage visible from outside. The local
  // case throws in its first pass, so the later pass over all handlers is not reached.
  const stage_case cases[] = {
      {"redirection", 0, {}, request_handling_phase::redirection_handlers},
      {"ordinary", 1, {}, request_handling_phase::all_handlers},
      {"ordinary, local first", 1, {{"prefer_local_request_handlers", {}}}, request_handling_phase::local_handlers},
      {"fallback", 2, {}, request_handling_phase::fallback_handlers},
  };
  for (const stage_case& c : cases) {
    SCOPED_TRACE(c.name);
    request_fixture f;
    request_recorder recorder;
    const auto monitor_cookie = f.router->RegisterMonitorHandler(recorder.function());
    const request_handler thrower = [](const std::string&, const const_holder_ptr&, holder_ptr&, holder_ptr&,
                                       const routing_parameters&) -> bool { throw std::runtime_error("stage"); };
    std::shared_ptr<tasklib::keep_registered> cookie;
    if (c.kind == 0) cookie = f.router->RegisterRequestRedirectionHandler("app.settings.*", thrower, "t");
    if (c.kind == 1) cookie = f.router->RegisterRequestHandler("app.settings.*", 0, thrower, "t");
    if (c.kind == 2) cookie = f.router->RegisterRequestFallbackHandler("app.settings.*", thrower, "t");
    EXPECT_THROW(f.send("app.settings.GetPropertyOrDefaultInt32", c.parameters), std::runtime_error);
    ASSERT_EQ(recorder.calls.size(), 1u);
    EXPECT_EQ(recorder.calls[0].record.phase, c.expected);
  }
}

// Both handlers share one priority group, where "a.b" at level 2 is deeper than "a.*" and its
// claim ends the search.
TEST(RequestRouting, ExactHandlerBeatsWildcardAtEqualPriority) {
  request_fixture f;
  f.add("a.*", 0, "wild", true);
  f.add("a.b", 0, "exact", true);
  EXPECT_TRUE(f.send("a.b"));
  EXPECT_EQ(f.asked, std::vector<std::string>{"exact"});
}

// Priority is compared before depth: group 1 holds only "*", and its claim keeps group 0 from
// being asked.
TEST(RequestRouting, HigherPriorityWildcardAnswersBeforeExactHandler) {
  request_fixture f;
  f.add("a.b", 0, "exact", true);
  f.add("*", 1, "star", true);
  EXPECT_TRUE(f.send("a.b"));
  EXPECT_EQ(f.asked, std::vector<std::string>{"star"});
}

// The handlers share priority 0 and level 2, so both are asked and the second claim throws. The 2
// before each description in the message is that level.
TEST(RequestRouting, TwoClaimsAtOneLevelNameBothHandlers) {
  request_fixture f;
  f.add("a.b", 0, "first", true);
  f.add("a.b", 0, "second", true);
  try {
    f.send("a.b");
    FAIL() << "no multiple_request_handlers";
  } catch (const multiple_request_handlers& e) {
    EXPECT_STREQ(e.what(),
                 "Multiple handler registered for processing of a.b request. Handlers:\n  2-first\n  2-second.");
    EXPECT_EQ(e.path(), "a.b");
  }
}

// The first handler declines and the second claims at the same level, which is no clash. "a.*"
// lies at a shallower level and is not asked, so it is not listed as declining either.
TEST(RequestRouting, DecliningHandlerIsListedAsNotHandling) {
  request_fixture f;
  request_recorder recorder;
  const auto monitor_cookie = f.router->RegisterMonitorHandler(recorder.function());
  f.add("a.b", 0, "first", false);
  f.add("a.b", 0, "second", true);
  f.add("a.*", 0, "shallower", true);
  EXPECT_TRUE(f.send("a.b"));
  EXPECT_EQ(f.asked, (std::vector<std::string>{"first", "second"}));
  ASSERT_EQ(recorder.calls.size(), 1u);
  const monitor::request_handling_info_3& record = recorder.calls[0].record;
  ASSERT_EQ(record.notHandledBy.size(), 1u);
  EXPECT_EQ(record.notHandledBy[0].description, "first");
  EXPECT_EQ(record.notHandledBy[0].pathLevel, 2);
  ASSERT_TRUE(record.handledBy.has_value());
  EXPECT_EQ(record.handledBy->description, "second");
  EXPECT_EQ(record.handledBy->pathLevel, 2);
  EXPECT_EQ(record.phase, request_handling_phase::finished);
  // Measured, since a monitor watches: the request's and each handler's times.
  for (const double seconds :
       {record.durationSec, record.cpuSec, record.notHandledBy[0].durationSec, record.notHandledBy[0].cpuSec,
        record.handledBy->durationSec, record.handledBy->cpuSec}) {
    EXPECT_FALSE(std::isnan(seconds));
    EXPECT_GE(seconds, 0.0);
  }
}

// Two ordinary handlers like these would clash, but a redirection ends the request at the first
// claim, so neither the second redirection nor the later stages run.
TEST(RequestRouting, ClaimingRedirectionEndsTheRequest) {
  request_fixture f;
  f.add_redirection("a.b", "redirect 1", true);
  f.add_redirection("a.b", "redirect 2", true);
  f.add("a.b", 0, "ordinary", true);
  f.add_fallback("a.b", "fallback", true);
  EXPECT_TRUE(f.send("a.b"));
  EXPECT_EQ(f.asked, std::vector<std::string>{"redirect 1"});
}

TEST(RequestRouting, FallbacksAreAskedLevelByLevelAfterOrdinaryHandlers) {
  struct fallback_case {
    const char* name;
    bool ordinary_answers;
    std::vector<std::string> expected;
  };
  // Fallbacks are asked only when the ordinary handler declines. The wildcard is registered first,
  // yet the exact fallback at level 2 is asked before it and claims, so the wildcard does not run.
  const fallback_case cases[] = {
      {"ordinary claims", true, {"ordinary"}},
      {"ordinary declines", false, {"ordinary", "fallback exact"}},
  };
  for (const fallback_case& c : cases) {
    SCOPED_TRACE(c.name);
    request_fixture f;
    f.add("a.b", 0, "ordinary", c.ordinary_answers);
    f.add_fallback("a.*", "fallback wild", true);
    f.add_fallback("a.b", "fallback exact", true);
    EXPECT_TRUE(f.send("a.b"));
    EXPECT_EQ(f.asked, c.expected);
  }
  // Fallbacks do not stop at the first claim, so two claims at one level throw here too.
  request_fixture twice;
  twice.add_fallback("a.b", "one", true);
  twice.add_fallback("a.b", "two", true);
  EXPECT_THROW(twice.send("a.b"), multiple_request_handlers);
}

TEST(RequestRouting, SkippedFallbacksAndSuppressedError) {
  request_fixture f;
  std::vector<routing_parameters> seen;
  // Keeps a copy of the parameters instead of adding to asked, so an empty asked below means that
  // the fallback did not run.
  f.cookies.push_back(f.router->RegisterRequestHandler(
      "a.b", 0,
      [&](const std::string&, const const_holder_ptr&, holder_ptr&, holder_ptr&, const routing_parameters& p) {
        seen.push_back(p);
        return false;
      },
      "ordinary"));
  f.add_fallback("a.b", "fallback", true);
  // The entry counts by being present; its value is the default, shown as an empty text and the
  // number 0.
  EXPECT_EQ(not_processed_message([&] {
              f.send("a.b", {{"skip_request_fallbacsk", {}}});
            }),
            "Request 'a.b' was not processed. Routing parameters: skip_request_fallbacsk= text: '', number: 0");
  EXPECT_TRUE(f.asked.empty());
  EXPECT_FALSE(f.send("a.b", {{"skip_request_fallbacsk", {}}, {"supress_not_processed_exception", {}}}));
  EXPECT_TRUE(f.asked.empty());
  ASSERT_EQ(seen.size(), 2u);
  // The entry that suppresses the error is taken out before the handler runs, yet still has its
  // effect, because the check uses the caller's map.
  EXPECT_EQ(seen[1], (routing_parameters{{"skip_request_fallbacsk", {}}}));
}

TEST(RequestRouting, PreferLocalAsksWithTargetSessionNoneFirst) {
  struct local_case {
    const char* name;
    std::optional<std::int64_t> target_session;
    std::vector<std::optional<std::int64_t>> seen;
  };
  // Each list holds the target session seen in each call of the handler, nullopt for none. With 5,
  // the local pass shows -3 and the second pass shows 5 again. With -3 from the caller there is no
  // local pass, so the handler is called once.
  const local_case cases[] = {
      {"no target session", std::nullopt, {-3, std::nullopt}},
      {"target session 5", 5, {-3, 5}},
      {"target session -3", -3, {-3}},
  };
  for (const local_case& c : cases) {
    SCOPED_TRACE(c.name);
    request_fixture f;
    std::vector<std::optional<std::int64_t>> seen;
    bool saw_prefer_local = false;
    f.cookies.push_back(f.router->RegisterRequestHandler(
        "a.b", 0,
        [&](const std::string&, const const_holder_ptr&, holder_ptr&, holder_ptr&, const routing_parameters& p) {
          const auto found = p.find("target_session");
          seen.push_back(found == p.end() ? std::nullopt : std::optional(found->second.number));
          saw_prefer_local = saw_prefer_local || p.count("prefer_local_request_handlers") != 0;
          return false;
        },
        "declines"));
    routing_parameters parameters{{"prefer_local_request_handlers", {}}, {"supress_not_processed_exception", {}}};
    if (c.target_session) parameters["target_session"] = {*c.target_session, "kept"};
    const routing_parameters before = parameters;
    EXPECT_FALSE(f.send("a.b", parameters));
    EXPECT_EQ(seen, c.seen);
    // The entry is removed before the local pass, so neither pass shows it to the handler.
    EXPECT_FALSE(saw_prefer_local);
    EXPECT_EQ(parameters, before);  // the caller's map is never changed
  }
}

TEST(RequestRouting, OutputAndErrorAreResetBeforeTheFirstHandler) {
  request_fixture f;
  bool both_empty = false;
  f.cookies.push_back(f.router->RegisterRequestHandler(
      "a.b", 0,
      [&](const std::string&, const const_holder_ptr&, holder_ptr& output, holder_ptr& error,
          const routing_parameters&) {
        both_empty = !output && !error;
        return true;
      },
      "checks"));
  // Old content makes the reset visible: without the reset both_empty would stay false. The
  // handler claims but fills nothing, so both are still empty on return and the result is true all
  // the same.
  holder_ptr output = testing::holder_with<std::string>("old output");
  holder_ptr error = testing::holder_with<std::string>("old error");
  EXPECT_TRUE(f.router->HandleRequest("a.b", nullptr, output, error, {}));
  EXPECT_TRUE(both_empty);
  EXPECT_FALSE(output);
  EXPECT_FALSE(error);
}

TEST(RequestRouting, MonitoredRequestsCarryMessageIdsAndProcess) {
  request_fixture f;
  request_recorder recorder;
  const auto monitor_cookie = f.router->RegisterMonitorHandler(recorder.function());
  f.add("a.b", 0, "answers", true);
  f.send("a.b");
  f.send("a.b");
  f.send("a.b", {{"monitoring_message_id", {77, "given"}}});
  ASSERT_EQ(recorder.calls.size(), 3u);
  const auto& first = recorder.calls[0].parameters;
  const auto& second = recorder.calls[1].parameters;
  // Two monitored requests in a row get ids that differ by 1, provided that nothing else draws an
  // id between them.
  EXPECT_EQ(second.at("monitoring_message_id").number, first.at("monitoring_message_id").number + 1);
  EXPECT_EQ(first.at("monitoring_message_pid").number, static_cast<std::int64_t>(platform::GetCurrentProcessId()));
  EXPECT_EQ(first.at("monitoring_message_pid").text, "");
  // A request that brings its own id goes through unchanged, so no process id is added either.
  EXPECT_EQ(recorder.calls[2].parameters, (routing_parameters{{"monitoring_message_id", {77, "given"}}}));
}

TEST(RequestRouting, ThrowingHandlerReachesCallerAfterMonitors) {
  request_fixture f;
  std::vector<std::string> order;
  request_recorder recorder;
  recorder.order = &order;
  const auto monitor_cookie = f.router->RegisterMonitorHandler(recorder.function());
  f.cookies.push_back(f.router->RegisterRequestHandler(
      "a.b", 0,
      [&](const std::string&, const const_holder_ptr&, holder_ptr& output, holder_ptr&,
          const routing_parameters&) -> bool {
        output = testing::holder_with<std::string>("partial");
        order.push_back("handler");
        throw std::runtime_error("handler failed");
      },
      "thrower"));
  f.add("a.*", 0, "never", true);
  try {
    f.send("a.b");
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    // Added only once the exception has arrived, so the vector shows that the monitor ran between
    // the handler and the caller.
    order.push_back(std::string("caller: ") + e.what());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"handler", "monitor", "caller: handler failed"}));
  ASSERT_EQ(recorder.calls.size(), 1u);
  const monitored& call = recorder.calls[0];
  // The throw skips the steps that would mark the request as finished and clear the active
  // handler, so the record still points to the failing one.
  EXPECT_EQ(call.record.phase, request_handling_phase::all_handlers);
  ASSERT_TRUE(call.record.activeHandler.has_value());
  EXPECT_EQ(call.record.activeHandler->description, "thrower");
  EXPECT_EQ(call.output, "partial");
  ASSERT_TRUE(call.exception != nullptr);
  EXPECT_THROW(std::rethrow_exception(call.exception), std::runtime_error);
  // The handler on "a.*" did not run: an exception ends the walk, while a declined answer would
  // let it go on.
  EXPECT_EQ(f.asked, std::vector<std::string>{});
}

// A monitor that throws while a handler's exception is on its way is logged and the handler's
// exception goes on; on the normal path the monitor's exception reaches the caller.
TEST(RequestRouting, ThrowingMonitorIsLoggedOnlyWhileAHandlerFails) {
  struct monitor_case {
    const char* name;
    bool handler_throws;
    const char* reaching_caller;
    bool logged;
  };
  // In the first case two exceptions compete: the handler's reaches the caller and the monitor's
  // becomes one error entry. In the second the handler claims, yet the caller gets the monitor's
  // exception and nothing is logged.
  const monitor_case cases[] = {
      {"handler throws", true, "handler failed", true},
      {"handler answers", false, "monitor failed", false},
  };
  for (const monitor_case& c : cases) {
    SCOPED_TRACE(c.name);
    log::test::log_capture capture;
    request_fixture f;
    const auto monitor_cookie = f.router->RegisterMonitorHandler(
        [](const std::string&, const const_holder_ptr&, const const_holder_ptr&, const const_holder_ptr&,
           const routing_parameters&, const monitor::request_handling_info_3&,
           std::exception_ptr) { throw std::logic_error("monitor failed"); });
    const bool handler_throws = c.handler_throws;
    f.cookies.push_back(f.router->RegisterRequestHandler(
        "a.b", 0,
        [handler_throws](const std::string&, const const_holder_ptr&, holder_ptr&, holder_ptr&,
                         const routing_parameters&) -> bool {
          if (handler_throws) throw std::runtime_error("handler failed");
          return true;
        },
        "handler"));
    try {
      f.send("a.b");
      // Does not leave the test as FAIL() would, so the log check and the remaining case still
      // run.
      ADD_FAILURE() << "nothing reached the caller";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.reaching_caller);
    }
    EXPECT_EQ(capture.messages("error", "event_rout").size(), c.logged ? 1u : 0u);
  }
}

TEST(RequestRouting, RegistrationBroadcastsThePathAsStringData) {
  request_fixture f;
  std::vector<std::string> announced;
  // Set by a request that the listener sends during the registration. That request suppresses the
  // not-processed error, so a handler not yet in the map would give false here and not an
  // exception.
  bool nested_request_answered = false;
  const auto event_cookie = f.module->GetEventRouting()->RegisterEventHandler(
      nullptr, "event_routing.request_handler.registered",
      [&](const std::string&, const const_holder_ptr& data, const routing_parameters& parameters) {
        const std::string* path = serialization::data_cast<std::string>(data);
        // The suffix would show up if the event carried routing parameters, and the marker if its
        // data were not a string.
        announced.push_back(path ? *path + (parameters.empty() ? "" : " with parameters") : "<not string data>");
        // The registering thread holds the routing lock; its own request goes through and already
        // finds the new handler.
        nested_request_answered = f.send("x.y", {{"supress_not_processed_exception", {}}});
        return false;
      },
      nullptr, "listener");
  f.add("x.y", 0, "announced", true);
  f.add_fallback("x.z", "fallback", true);
  // Only the ordinary registration is announced; the fallback on "x.z" sends no event.
  EXPECT_EQ(announced, std::vector<std::string>{"x.y"});
  EXPECT_TRUE(nested_request_answered);
  EXPECT_EQ(f.asked, std::vector<std::string>{"announced"});
}

// Each map gets one handler on its own path, so an entry from the fallback or redirection map
// would stand out in the listing.
TEST(RequestRouting, EnumerationListsOrdinaryHandlersOnly) {
  request_fixture f;
  f.add("a.b", 0, "ordinary", true);
  f.add_fallback("c.d", "fallback", true);
  f.add_redirection("e.f", "redirect", true);
  EXPECT_EQ(f.router->EnumerateHandlers(), (handler_listing{{"a.b", "ordinary"}}));
}

}  // namespace
}  // namespace qel::event_routing::impl
