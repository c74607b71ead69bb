/*
 * Runs the routing map under real threads and checks two promises: releasing a registration waits
 * for its handler's running call, and simultaneous registering, dispatching and releasing loses no
 * calls and leaves no entries behind. The first test forces its interleaving with two latches; the
 * second relies on volume and checks totals.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "event_routing/routing_map.h"
#include "event_routing/testing/release_watch.h"
#include "event_routing/testing/test_routing.h"

namespace qel::event_routing {
namespace {

TEST(RoutingMapConcurrency, ReleaseFromAnotherThreadWaitsForRunningCall) {
  testing::release_watch watch;
  auto routing = std::make_shared<testing::test_routing>();
  std::latch entered(1);
  std::latch finish(1);
  auto cookie = routing->Register(
      "a.b",
      [&](const std::string&) {
        entered.count_down();
        finish.wait();
        watch.add("call returned");
      },
      "blocking");
  std::thread dispatcher([&] { routing->Dispatch("a.b"); });
  // The release must start while the handler is running. Without this wait, reset() could win the
  // race and the dispatch would find no handler.
  entered.wait();
  std::thread releaser([&] {
    cookie.reset();
    watch.add("release returned");
  });
  EXPECT_TRUE(watch.await_waiting_or("release returned"));
  EXPECT_TRUE(routing->Plan("a.b").empty());  // gone for new lookups while the call runs
  finish.count_down();
  releaser.join();
  dispatcher.join();
  // The handler adds its entry before returning, so this order holds only if reset() blocks until
  // the call has ended.
  EXPECT_EQ(watch.events(), (std::vector<std::string>{"call returned", "release returned"}));
}

TEST(RoutingMapConcurrency, ConcurrentRegistrationsAndDispatchesStayConsistent) {
  auto routing = std::make_shared<testing::test_routing>();
  std::atomic<int> calls{0};
  auto keeper = routing->Register(
      "x.*", [&](const std::string&) { ++calls; }, "keeper");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto cookie = routing->Register(
            "x.y" + std::to_string(t), [](const std::string&) {}, "transient");
        // The path belongs to the next thread, wrapping from 3 to 0, so lookups meet handlers that
        // another thread is adding or releasing.
        routing->Dispatch("x.y" + std::to_string((t + 1) % 4));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 4 threads times 200 dispatches; each path matches "x.*" whether or not its transient handler
  // exists at that moment.
  EXPECT_EQ(calls.load(), 800);
  EXPECT_EQ(routing->Enumerate().size(), 1u);
}

}  // namespace
}  // namespace qel::event_routing
