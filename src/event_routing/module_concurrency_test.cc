/*
 * Runs the module from several threads: creators racing for one channel name, requests sent while
 * a handler is registered and released, and a request that has to wait for a registration in
 * progress. The first two tests start their threads together on a latch and check totals or
 * identities after joining, so that they hold for whatever order the threads ran in. The third
 * forces one particular order with a latch, flags and an observer of lock waits.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "event_routing/module.h"
#include "event_routing/routing_errors.h"
#include "root/recursive_shared_mutex.h"

namespace qel::event_routing::impl {
namespace {

using serialization::const_holder_ptr;
using serialization::holder_ptr;

TEST(EventRoutingModuleConcurrency, RacingCreatorsPublishOneChannelPerName) {
  ThisModule module;
  constexpr int thread_count = 16;
  // Sized before the threads start, so each one writes its own element and no lock is needed.
  std::vector<std::shared_ptr<IEventRouting>> got(thread_count);
  std::latch start(thread_count);
  std::vector<std::thread> threads;
  for (int i = 0; i < thread_count; ++i) {
    threads.emplace_back([&, i] {
      // No thread goes on until all 16 have arrived, which makes them likely to collide in the
      // channel list.
      start.arrive_and_wait();
      // Half the threads also ask for a name of their own, so that the list is replaced often.
      if (i % 2 == 1) module.GetNamedEventRouting("own " + std::to_string(i));
      got[i] = module.GetNamedEventRouting("race");
    });
  }
  for (std::thread& thread : threads) thread.join();
  // The set holds pointers, so a size of 1 means that all the threads got the same channel.
  const std::set<std::shared_ptr<IEventRouting>> distinct(got.begin(), got.end());
  EXPECT_EQ(distinct.size(), 1u);
  EXPECT_EQ(module.GetNamedEventRouting("race"), got[0]);
  // Odd threads made "own 1" to "own 15"; each of these names must give a stable channel too.
  for (int i = 1; i < thread_count; i += 2) {
    SCOPED_TRACE(i);
    const auto own = module.GetNamedEventRouting("own " + std::to_string(i));
    EXPECT_EQ(module.GetNamedEventRouting("own " + std::to_string(i)), own);
  }
}

// Senders on several threads while another thread registers and releases a handler: every
// request is either answered or reported as not processed, never lost or doubled.
TEST(RequestRoutingConcurrency, RequestsWhileHandlersComeAndGo) {
  auto module = std::make_shared<ThisModule>();
  const std::shared_ptr<IRequestRouting> router = module->GetRequestRouting();
  std::atomic<int> answered{0};
  std::atomic<int> not_processed{0};
  std::atomic<int> announced{0};
  // The router announces a registration as an event on the default channel, so this listener
  // should count one call per round.
  const auto listener = module->GetEventRouting()->RegisterEventHandler(
      nullptr, "event_routing.request_handler.registered",
      [&](const std::string&, const const_holder_ptr&, const routing_parameters&) {
        ++announced;
        return false;
      },
      nullptr, "listener");
  constexpr int senders = 4;
  constexpr int rounds = 50;
  // One place more than there are senders, for the thread that registers.
  std::latch start(senders + 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < senders; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int r = 0; r < rounds; ++r) {
        holder_ptr output;
        holder_ptr error;
        try {
          router->HandleRequest("c.d", nullptr, output, error, {});
          ++answered;
        } catch (const request_was_not_processed&) {
          // No handler was registered at that moment, which is as valid as an answer. Another kind
          // of exception would leave the thread function and end the process.
          ++not_processed;
        }
      }
    });
  }
  threads.emplace_back([&] {
    start.arrive_and_wait();
    for (int r = 0; r < rounds; ++r) {
      auto cookie = router->RegisterRequestHandler(
          "c.*", 0,
          [](const std::string&, const const_holder_ptr&, holder_ptr&, holder_ptr&, const routing_parameters&) {
            return true;
          },
          "comes and goes");
      // Ends the registration, so that the path has no handler until the next round.
      cookie.reset();
    }
  });
  for (std::thread& thread : threads) thread.join();
  // 4 senders with 50 rounds each give 200 outcomes, however they divide between the two counters.
  EXPECT_EQ(answered + not_processed, senders * rounds);
  EXPECT_EQ(announced.load(), rounds);
}

// Kept outside the test so that the observer lambda can set it without a capture.
std::atomic<bool> sender_waits{false};

// A request from another thread waits while a registration announces itself under the routing
// lock; the registering thread itself is not held up.
TEST(RequestRoutingConcurrency, RequestFromAnotherThreadWaitsForTheRegistration) {
  auto module = std::make_shared<ThisModule>();
  const std::shared_ptr<IRequestRouting> router = module->GetRequestRouting();
  std::atomic<bool> announcement_returned{false};
  std::atomic<bool> sender_done{false};
  std::atomic<bool> answered_after_registration{false};
  // Holds the sender back until the registering thread is inside the listener.
  std::latch announced(1);
  std::thread sender;
  // Cleared before the observer is installed, or a repeated run would start with the flag still
  // true and skip the wait.
  sender_waits = false;
  threading::testing::set_wait_observer([](threading::testing::wait_reason reason) {
    if (reason == threading::testing::wait_reason::writer_release) sender_waits = true;
  });
  const auto listener = module->GetEventRouting()->RegisterEventHandler(
      nullptr, "event_routing.request_handler.registered",
      [&](const std::string&, const const_holder_ptr&, const routing_parameters&) {
        // The latch has a count of one, so this listener may run only once: a second handler
        // registration in this test would take it below zero.
        announced.count_down();
        // Until the sender waits for the lock (or, when it does not wait, has finished: then the
        // test fails below instead of hanging).
        while (!sender_waits.load() && !sender_done.load()) std::this_thread::yield();
        // Set after the wait, so a handler that reads true ran after the sender had been seen
        // waiting.
        announcement_returned = true;
        return false;
      },
      nullptr, "listener");
  sender = std::thread([&] {
    announced.wait();
    holder_ptr output;
    holder_ptr error;
    router->HandleRequest("w.x", nullptr, output, error, {});
    sender_done = true;
  });
  const auto cookie = router->RegisterRequestHandler(
      "w.x", 0,
      [&](const std::string&, const const_holder_ptr&, holder_ptr&, holder_ptr&, const routing_parameters&) {
        // Runs for the sender's request. False here would mean that the request got through before
        // the announcement was over.
        answered_after_registration = announcement_returned.load();
        return true;
      },
      "registered");
  sender.join();
  // Removed only after the join, when the sender can no longer be waiting for the lock.
  threading::testing::set_wait_observer(nullptr);
  EXPECT_TRUE(answered_after_registration.load());
}

}  // namespace
}  // namespace qel::event_routing::impl
