/*
 * Checks the order of handlers, the shared holders, failures, monitoring ids and the listing of
 * snowball routing through its public methods. A fixture registers handlers that log each call,
 * and the tests compare that log, the holders and what monitors were given with the expected
 * values. Everything runs on the test's own thread, so results can be read as soon as
 * HandleSnowball returns.
 */
#include "event_routing/snowball_routing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "event_routing/monitor/message_counters.h"
#include "event_routing/testing/test_holders.h"
#include "log/testing/log_capture.h"

namespace qel::event_routing::impl {
namespace {

using serialization::const_holder_ptr;
using serialization::holder_ptr;

struct snowball_call {
  std::string who;
  // Compared by address only, to tell which holder a handler found; it does not keep the holder
  // alive.
  const serialization::IDataHolder* output_seen;
};

// The registered handlers capture this fixture's address, so it must stay where it was built while
// its cookies live.
struct snowball_fixture {
  // Built through make_shared because registering calls shared_from_this().
  std::shared_ptr<SnowballRoutingImpl> routing = std::make_shared<SnowballRoutingImpl>();
  std::vector<snowball_call> calls;
  // Declared last and so destroyed first: the registrations are released while the call log and
  // the routing still exist.
  std::vector<std::shared_ptr<tasklib::keep_registered>> cookies;

  // A handler that records itself and the output it found, then stores `leave` (when given).
  void add(const std::string& path, const std::string& who, holder_ptr leave = nullptr, bool throws = false) {
    cookies.push_back(routing->RegisterSnowballHandler(
        path,
        [this, who, leave, throws](const std::string&, const const_holder_ptr&, holder_ptr& output, holder_ptr&,
                                   const routing_parameters&) {
          // Logged before the throw, so a failing handler still shows up in order().
          calls.push_back({who, output.get()});
          if (throws) throw std::runtime_error(who + " failed");
          if (leave) output = leave;
        },
        who));
  }
  std::vector<std::string> order() const {
    std::vector<std::string> names;
    for (const auto& call : calls) names.push_back(call.who);
    return names;
  }
};

// A plain path matches only itself, and a trailing star needs something below it: "a.b.c" reaches
// "a.b.*" but not "a.b", "a.b" does not reach "a.b.*", and "a" is reached by none of the three
// messages.
TEST(SnowballRouting, RollsFromTheMostSpecificToTheRoot) {
  struct test_case {
    const char* path;
    std::vector<std::string> expected;
  };
  for (const test_case& t :
       {test_case{"a.b", {"a.b", "a.*", "*"}}, test_case{"a.b.c", {"a.b.*", "a.*", "*"}}, test_case{"x", {"*"}}}) {
    SCOPED_TRACE(t.path);
    snowball_fixture f;
    // The most general path is registered first, so the expected order cannot be mere registration
    // order.
    for (const char* path : {"*", "a.*", "a.b", "a.b.*", "a"}) f.add(path, path);
    holder_ptr output, error;
    f.routing->HandleSnowball(t.path, nullptr, output, error, {});
    EXPECT_EQ(f.order(), t.expected);
  }
}

// Two handlers on one path run in registration order. The first finds the caller's seed and
// replaces it, the second finds the replacement, and the caller's own variable ends up holding it,
// since output is passed by reference throughout.
TEST(SnowballRouting, HandlersShareTheOutputAndASeedReachesTheFirst) {
  snowball_fixture f;
  const holder_ptr seed = testing::holder_with<std::string>("seed");
  const holder_ptr first_answer = testing::holder_with<std::string>("first");
  f.add("a.b", "first", first_answer);
  f.add("a.b", "second");
  holder_ptr output = seed, error;
  f.routing->HandleSnowball("a.b", nullptr, output, error, {});
  ASSERT_EQ(f.calls.size(), 2u);
  EXPECT_EQ(f.calls[0].output_seen, seed.get());
  EXPECT_EQ(f.calls[1].output_seen, first_answer.get());
  EXPECT_EQ(output, first_answer);
}

// Both holders are seeded, so a reset on entry would show even though no handler matches.
TEST(SnowballRouting, NoHandlerLeavesTheHoldersUntouched) {
  snowball_fixture f;
  f.add("other", "other");
  const holder_ptr seed = testing::holder_with<std::string>("seed");
  const holder_ptr seeded_error = testing::holder_with<std::string>("error");
  holder_ptr output = seed, error = seeded_error;
  f.routing->HandleSnowball("a.b", nullptr, output, error, {});
  EXPECT_TRUE(f.calls.empty());
  EXPECT_EQ(output, seed);
  EXPECT_EQ(error, seeded_error);
}

// Holds copies, because monitors get references to parameters and a record that live only as long
// as the HandleSnowball call.
struct snowball_seen {
  routing_parameters parameters;
  monitor::snowball_handling_info_3 record;
  std::exception_ptr exception;
};

// The second of three handlers throws. The sender gets that exception, the third handler never
// runs, and the monitors are still told. The second monitor throws as well, but its error goes to
// the log because a handler failure is already on its way to the sender.
TEST(SnowballRouting, ThrowingHandlerEndsTheSnowballAndAThrowingMonitorIsOnlyLogged) {
  log::test::log_capture capture;
  snowball_fixture f;
  f.add("a", "first");
  f.add("a", "second", nullptr, true);
  f.add("a", "third");
  std::vector<snowball_seen> seen;
  const auto recording = f.routing->RegisterMonitorHandler(
      [&](const std::string&, const const_holder_ptr&, const const_holder_ptr&, const const_holder_ptr&,
          const routing_parameters& parameters, const monitor::snowball_handling_info_3& record,
          std::exception_ptr exception) {
        seen.push_back({parameters, record, exception});
      });
  const auto throwing = f.routing->RegisterMonitorHandler(
      [](const std::string&, const const_holder_ptr&, const const_holder_ptr&, const const_holder_ptr&,
         const routing_parameters&, const monitor::snowball_handling_info_3&,
         std::exception_ptr) { throw std::logic_error("monitor failed"); });
  holder_ptr output, error;
  try {
    f.routing->HandleSnowball("a", nullptr, output, error, {});
    ADD_FAILURE() << "the handler's exception did not reach the sender";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "second failed");
  }
  EXPECT_EQ(f.order(), (std::vector<std::string>{"first", "second"}));
  ASSERT_EQ(seen.size(), 1u);
  const auto& record = seen[0].record;
  ASSERT_EQ(record.handledBy.size(), 1u);
  EXPECT_EQ(record.handledBy[0].description, "first");
  // The path "a" has one segment: its group key is -1, and the record stores the negated key, 1.
  EXPECT_EQ(record.handledBy[0].pathLevel, 1);
  EXPECT_FALSE(std::isnan(record.handledBy[0].durationSec));
  ASSERT_TRUE(record.activeHandler.has_value());
  EXPECT_EQ(record.activeHandler->description, "second");
  // The failing handler is timed too, in the catch block before the rethrow.
  EXPECT_FALSE(std::isnan(record.activeHandler->durationSec));
  EXPECT_TRUE(seen[0].exception);
  bool logged = false;
  for (const auto& message : capture.messages("error", "event_rout"))
    logged = logged || message.find("monitor failed") != std::string::npos;
  EXPECT_TRUE(logged);
}

// Counterpart of the test above: with no handler failure to protect, the monitor's exception goes
// to the sender, although the handler has already finished.
TEST(SnowballRouting, ThrowingMonitorWithoutHandlerFailureReachesTheSender) {
  snowball_fixture f;
  f.add("a", "first");
  const auto throwing = f.routing->RegisterMonitorHandler(
      [](const std::string&, const const_holder_ptr&, const const_holder_ptr&, const const_holder_ptr&,
         const routing_parameters&, const monitor::snowball_handling_info_3&,
         std::exception_ptr) { throw std::logic_error("monitor failed"); });
  holder_ptr output, error;
  EXPECT_THROW(f.routing->HandleSnowball("a", nullptr, output, error, {}), std::logic_error);
}

// No handler is registered, yet monitors are notified and ids drawn. If the draw below returns 41,
// the two unnumbered snowballs get 42 and 43; the event and request draws between them do not
// shift the sequence, and the last snowball keeps its given 9.
TEST(SnowballRouting, MonitoredSnowballsFollowTheirOwnCounter) {
  snowball_fixture f;
  std::vector<std::int64_t> ids;
  const auto recording = f.routing->RegisterMonitorHandler(
      [&](const std::string&, const const_holder_ptr&, const const_holder_ptr&, const const_holder_ptr&,
          const routing_parameters& parameters, const monitor::snowball_handling_info_3&,
          std::exception_ptr) { ids.push_back(parameters.at("monitoring_message_id").number); });
  // This draw uses up a number itself, hence the expected before + 1 for the first snowball.
  const std::uint32_t before = event_routing::detail::NextSnowballMessageId();
  holder_ptr output, error;
  f.routing->HandleSnowball("a", nullptr, output, error, {});
  event_routing::detail::NextEventMessageId();
  event_routing::detail::NextRequestMessageId();
  f.routing->HandleSnowball("a", nullptr, output, error, {});
  f.routing->HandleSnowball("a", nullptr, output, error, {{"monitoring_message_id", {9, ""}}});
  EXPECT_EQ(ids, (std::vector<std::int64_t>{before + 1, before + 2, 9}));
}

TEST(SnowballRouting, ListsAndUnregisters) {
  snowball_fixture f;
  f.add("a.b", "one");
  f.add("*", "any");
  // The listing puts "*" ahead of "a.b" although it was registered second.
  EXPECT_EQ(f.routing->EnumerateHandlers(), (handler_listing{{"*", "any"}, {"a.b", "one"}}));
  EXPECT_EQ(dynamic_cast<KeepRegisteredWithDescr&>(*f.cookies[0]).description, "a.b, one");
  // Dropping the cookies is what unregisters the handlers; the routing object itself lives on.
  f.cookies.clear();
  EXPECT_TRUE(f.routing->EnumerateHandlers().empty());
  EXPECT_EQ(f.routing->GetInterfaceVersion(), 4u);
}

}  // namespace
}  // namespace qel::event_routing::impl
