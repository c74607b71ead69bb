/*
 * Pins down the routing map's rules on a single thread: which handlers a path reaches and in what
 * order, which wildcards are accepted, and what a released registration leaves behind. A
 * registration lives as long as the cookie returned by Register, so the tests end one by resetting
 * or dropping its cookie. Plan and Enumerate show the map's state without running handlers, while
 * Dispatch and Run make calls that the fixture's recorders note down. The last tests look at the
 * cookie itself: its description, its hold on the map, and its logging when unregistration fails.
 */
#include "event_routing/routing_map.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "event_routing/testing/test_routing.h"
#include "expect_error.h"
#include "log/testing/log_capture.h"

namespace qel::event_routing {
namespace {

using testing::test_routing;
using plan_t = std::vector<std::pair<std::int32_t, std::string>>;
using listing_t = std::vector<std::pair<std::string, std::string>>;

class RoutingMap : public ::testing::Test {
 protected:
  // Registers a handler that records its description; the description is the path itself.
  void add(const std::string& path) { cookies_.push_back(routing_->Register(path, recorder(path), path)); }
  // The handler keeps its own copy of the name but points back to the fixture, so it must not be
  // called after the test object is gone.
  testing::test_handler recorder(const std::string& name) {
    return [this, name](const std::string&) { calls_.push_back(name); };
  }

  std::shared_ptr<test_routing> routing_ = std::make_shared<test_routing>();
  // Holds the registrations made by add() until the test ends; a dropped cookie would remove its
  // handler at once.
  std::vector<std::shared_ptr<tasklib::keep_registered>> cookies_;
  std::vector<std::string> calls_;
};

TEST_F(RoutingMap, DispatchVisitsDeepestLevelFirst) {
  for (const char* path : {"a", "a.*", "a.b", "a.b.*", "*", "a..b", ""}) add(path);
  struct dispatch_case {
    std::string path;
    plan_t expected;
  };
  // The number in a plan is the depth of the node holding the handler, and a wildcard counts for
  // the node above it: "a.*" sits at level 1, "*" at 0. A wildcard reaches paths any number of
  // levels below its node but not the node's own path, so "a" is served by "a" and "*" but not by
  // "a.*". An empty piece counts as a level: "a..b" is at 3 and "" at 1.
  const std::vector<dispatch_case> cases = {
      {"a.b", {{2, "a.b"}, {1, "a.*"}, {0, "*"}}},
      {"a.b.c", {{2, "a.b.*"}, {1, "a.*"}, {0, "*"}}},
      {"a.b.c.d", {{2, "a.b.*"}, {1, "a.*"}, {0, "*"}}},
      {"x", {{0, "*"}}},
      {"a.c", {{1, "a.*"}, {0, "*"}}},
      {"a", {{1, "a"}, {0, "*"}}},
      {"a..b", {{3, "a..b"}, {1, "a.*"}, {0, "*"}}},
      {"", {{1, ""}, {0, "*"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("path '" + c.path + "'");
    EXPECT_EQ(routing_->Plan(c.path), c.expected);
  }
}

TEST_F(RoutingMap, HandlersOfOnePathRunInRegistrationOrder) {
  auto first = routing_->Register("p", recorder("first"), "first");
  auto second = routing_->Register("p", recorder("second"), "second");
  EXPECT_EQ(routing_->Plan("p"), (plan_t{{1, "first"}, {1, "second"}}));
  first.reset();
  // Registering again puts the handler at the end of the path's list, so "second" now runs before
  // "first".
  first = routing_->Register("p", recorder("first"), "first");
  routing_->Dispatch("p");
  EXPECT_EQ(calls_, (std::vector<std::string>{"second", "first"}));
}

TEST_F(RoutingMap, MisplacedWildcardIsRefusedAndRegistersNothing) {
  add("a.b");
  add("a.*");
  const listing_t before = routing_->Enumerate();
  // In each path the asterisk is either not the last piece ("a.*.b", "*.a") or shares its piece
  // with other characters ("a.b*", "a.**", "a*.*").
  for (const char* path : {"a.*.b", "a.b*", "*.a", "a.**", "a*.*"}) {
    SCOPED_TRACE(path);
    const auto error = qel::test::error_of([&] { add(path); });
    EXPECT_STREQ(error.what(), "Wildcards are not supported except '*' as a last subnode.");
    EXPECT_EQ(error.code(), -1);
    EXPECT_EQ(routing_->Enumerate(), before);
  }
  // A lone "*" is its own last piece, so it is accepted and lands on the root at level 0.
  add("*");
  EXPECT_EQ(routing_->Plan("q"), (plan_t{{0, "*"}}));
}

TEST_F(RoutingMap, ListingIsDepthFirstWithWildcardsBeforeChildren) {
  for (const char* path : {"", "*", "a.b", "a.*"}) add(path);
  // The root's wildcard comes first, then its children with "" ahead of "a"; within "a" the
  // wildcard precedes "b", although "a.b" was registered earlier.
  const listing_t expected = {{"*", "*"}, {"", ""}, {"a.*", "a.*"}, {"a.b", "a.b"}};
  EXPECT_EQ(routing_->Enumerate(), expected);
}

TEST_F(RoutingMap, ReleasedRegistrationIsSkippedByEarlierLookup) {
  add("a");
  auto doomed = routing_->Register("a", recorder("doomed"), "doomed");
  // This lookup still contains both handlers. The release happens between lookup and run, so Run
  // has to notice that "doomed" is gone.
  const auto collected = routing_->Collect("a");
  doomed.reset();
  test_routing::Run(collected, "a");
  EXPECT_EQ(calls_, (std::vector<std::string>{"a"}));
  EXPECT_EQ(routing_->Plan("a"), (plan_t{{1, "a"}}));
}

TEST_F(RoutingMap, ReleaseInsideOwnCallReturnsAtOnce) {
  log::test::log_capture capture;
  // Declared before the registration so that the handler can capture it by reference and drop its
  // own cookie.
  std::shared_ptr<tasklib::keep_registered> self;
  bool went_on = false;
  self = routing_->Register(
      "a",
      [&](const std::string&) {
        // A release normally waits for the running call to end. Here that call is the caller
        // itself, so waiting would never finish.
        self.reset();
        went_on = true;
      },
      "self");
  routing_->Dispatch("a");
  EXPECT_TRUE(went_on);
  EXPECT_TRUE(routing_->Plan("a").empty());
  EXPECT_TRUE(capture.messages("", "event_rout").empty());
}

// Nodes stayed for ever once made, so paths registered once each (a peer's resend masks) grew
// the tree without end. A node goes with the last registration at or below it.
TEST_F(RoutingMap, NodesLeftEmptyGoWithTheirLastRegistration) {
  auto deep = routing_->Register("a.b.c", recorder("deep"), "deep");
  auto below_b = routing_->Register("a.b.*", recorder("below b"), "below b");
  auto side = routing_->Register("a.x", recorder("side"), "side");
  auto everything = routing_->Register("*", recorder("everything"), "everything");
  // "a.b.*" adds no node because its handler is kept at b, and "*" belongs to the root, which is
  // not counted.
  ASSERT_EQ(routing_->NodeCount(), 4u) << "a, b, c and x";
  deep.reset();
  EXPECT_EQ(routing_->NodeCount(), 3u) << "c went; b still holds a wildcard handler";
  EXPECT_EQ(routing_->Plan("a.b.c"), (plan_t{{2, "below b"}, {0, "everything"}}));
  below_b.reset();
  EXPECT_EQ(routing_->NodeCount(), 2u) << "b went; a leads to x";
  side.reset();
  EXPECT_EQ(routing_->NodeCount(), 0u);
  EXPECT_EQ(routing_->Plan("a.x"), (plan_t{{0, "everything"}})) << "the root's own handlers stay";
  everything.reset();

  // The returned cookie is a temporary that dies at the end of the statement, so each path is
  // released before the next is registered.
  for (int n = 0; n < 1000; ++n) routing_->Register("peer.mask." + std::to_string(n), recorder("x"), "x");
  EXPECT_EQ(routing_->NodeCount(), 0u) << "a thousand paths, each released at once";
  add("again.here");
  EXPECT_EQ(routing_->NodeCount(), 2u);
  EXPECT_EQ(routing_->Plan("again.here"), (plan_t{{2, "again.here"}}));
}

TEST_F(RoutingMap, CookieDescribesItsRegistration) {
  const auto cookie = routing_->Register("a.b", recorder("h"), "handler h");
  const auto* described = dynamic_cast<const impl::KeepRegisteredWithDescr*>(cookie.get());
  ASSERT_NE(described, nullptr);
  EXPECT_EQ(described->description, "a.b, handler h");
}

TEST_F(RoutingMap, CookieKeepsItsRoutingObjectAlive) {
  // A weak pointer adds no ownership, so once the fixture drops its own pointer only the cookie
  // can keep the object alive.
  std::weak_ptr<test_routing> weak = routing_;
  const auto cookie = routing_->Register("a", recorder("h"), "h");
  routing_.reset();
  EXPECT_FALSE(weak.expired());
}

// An owner whose unregistration fails, so that the cookie's report can be seen.
struct failing_owner {
  bool fatal = false;
  void Unregister(int) {
    if (fatal) throw exceptions::fatal("fatal unregistration");
    throw exceptions::error("failed unregistration");
  }
};

TEST_F(RoutingMap, FailedUnregistrationIsLoggedNotThrown) {
  log::test::log_capture capture;
  for (const bool fatal : {false, true}) {
    auto owner = std::make_shared<failing_owner>();
    owner->fatal = fatal;
    // The temporary is the only owner of the cookie, so reset() runs its destructor on the spot.
    // An exception escaping from there would end the test program.
    std::make_shared<impl::KeepRegistered<failing_owner, int>>("d", owner, 0).reset();
  }
  const auto errors = capture.messages("error", "event_rout");
  const auto fatals = capture.messages("fatal", "event_rout");
  ASSERT_EQ(errors.size(), 1u);
  ASSERT_EQ(fatals.size(), 1u);
  EXPECT_NE(errors[0].find("failed unregistration"), std::string::npos) << errors[0];
  // The log entry also names the destructor, which tells a reader of the log where the failure
  // arose.
  EXPECT_NE(errors[0].find("~KeepRegistered"), std::string::npos) << errors[0];
  EXPECT_NE(fatals[0].find("fatal unregistration"), std::string::npos) << fatals[0];
}

}  // namespace
}  // namespace qel::event_routing
