/*
 * Exercises a monitor set while registrations are released and functions are called at the same
 * time. One test releases a cookie inside its own call, one releases it from a second thread while
 * the call is held open, and one mixes registering, notifying and releasing on four threads.
 * Latches fix the order of the steps, so the outcome does not hang on timing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "event_routing/monitor/monitor_handlers.h"
#include "event_routing/testing/release_watch.h"
#include "log/testing/log_capture.h"

namespace qel::event_routing {
namespace {

using text_monitors = MonitorHandlers<void(const std::string&)>;

TEST(MonitorHandlersConcurrency, ReleaseInsideOwnFunctionReturnsAtOnce) {
  log::test::log_capture capture;
  auto set = std::make_shared<text_monitors>();
  std::shared_ptr<tasklib::keep_registered> self;
  std::vector<std::string> calls;
  self = set->RegisterMonitorHandler([&](const std::string& path) {
    // Waiting for the call to end would deadlock here. Notify still holds a strong reference to
    // the function, so its captures stay usable on the next line.
    self.reset();
    calls.push_back("went on after release: " + path);
  });
  const auto snapshot = set->GetMonitors();
  set->Notify(snapshot, "m");
  set->Notify(set->GetMonitors(), "n");
  EXPECT_EQ(calls, (std::vector<std::string>{"went on after release: m"}));
  EXPECT_TRUE(capture.messages("error").empty());
}

TEST(MonitorHandlersConcurrency, ReleaseFromAnotherThreadWaitsForTheCall) {
  testing::release_watch watch;
  auto set = std::make_shared<text_monitors>();
  std::latch entered(1);
  std::latch finish(1);
  int calls = 0;
  auto cookie = set->RegisterMonitorHandler([&](const std::string&) {
    ++calls;
    entered.count_down();
    finish.wait();
    watch.add("call returned");
  });
  std::thread notifier([&] { set->Notify(set->GetMonitors(), "m"); });
  // Without this wait the release could come before the call had begun, and the function might
  // never run.
  entered.wait();
  std::thread releaser([&] {
    cookie.reset();
    watch.add("release returned");
  });
  // Checked while the function is still held at `finish`, so a release that did not wait would
  // show up here.
  EXPECT_TRUE(watch.await_waiting_or("release returned"));
  finish.count_down();
  releaser.join();
  notifier.join();
  EXPECT_EQ(watch.events(), (std::vector<std::string>{"call returned", "release returned"}));
  // Both threads are joined, so the plain int can be read; the released function adds nothing to
  // it.
  set->Notify(set->GetMonitors(), "after");
  EXPECT_EQ(calls, 1);
}

TEST(MonitorHandlersConcurrency, ParallelNotifiesAndRegistrations) {
  auto set = std::make_shared<text_monitors>();
  std::atomic<int> calls{0};
  const auto steady = set->RegisterMonitorHandler([&](const std::string&) { ++calls; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto transient = set->RegisterMonitorHandler([](const std::string&) {});
        set->Notify(set->GetMonitors(), "m");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // The steady function is registered before the threads start and is in every snapshot: 4 threads
  // times 200 rounds make 800 calls. Each transient cookie dies with its round, which leaves one
  // registration.
  EXPECT_EQ(calls.load(), 800);
  EXPECT_EQ(set->GetMonitors().size(), 1u);
}

}  // namespace
}  // namespace qel::event_routing
