/*
 * Checks the lifetime library in two ways. Exit order is tested by running a separate probe
 * program and comparing what it prints, since destruction after main cannot be observed from
 * inside the dying process. Creation races, object states, callback order and the at-exit list are
 * tested in this process. The creation race tests share one construction counter and reset it
 * before they start. Each singleton test uses its own longevity, which gives it a separate
 * template instantiation and so untouched static storage.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lifetime/callback_list.h"
#include "lifetime/singleton.h"
#include "sandbox.h"

namespace qel::lifetime {
namespace {

// Status starts at -1, so a command that never reports one fails the check. The check is
// non-fatal: the output is still returned and compared by the caller.
std::string run_probe(const std::string& scenario) {
  int status = -1;
  // Appended, not `std::string(...) + " " + ...`, which g++ 12 misreads as out of bounds.
  std::string command = QEL_EXIT_ORDER_PROBE;
  command += ' ';
  command += scenario;
  std::string output = test::run_command(command, &status);
  EXPECT_EQ(status, 0) << output;
  return output;
}

// Five levels reach the store because 301001 is used twice but filed once: 301001, 201014, 201005,
// 201001 and 200999. The last line appears because the probe asks again for object 2, which this
// scenario has already destroyed.
TEST(AtExitOrder, FollowsTheLongevityTableHighestFirstNewestAmongEquals) {
  // The probe creates 10, 301001 (#2), 200999, 201014, 301001 (#5), 201001, 100000, a throwing
  // action of 201005 and 200, then returns from main.
  EXPECT_EQ(run_probe("table"),
            "levels handed to the store: 5\n"
            "main returned\n"
            "destroyed 5 (301001)\n"
            "destroyed 2 (301001)\n"
            "destroyed 4 (201014)\n"
            "throwing action (201005)\n"
            "diagnostic: Atexit action throws exception!\n"
            "destroyed 6 (201001)\n"
            "destroyed 3 (200999)\n"
            "destroyed 7 (100000)\n"
            "destroyed 8 (200)\n"
            "destroyed 1 (10)\n"
            "after-main list done\n"
            "after teardown: Object was already destroyed\n");
}

// The threshold is inclusive: a run down to 100000 destroys 100000 itself and leaves 99999.
TEST(AtExitOrder, ModuleUnloadLeavesEverythingBelow100000ForTheEnd) {
  EXPECT_EQ(run_probe("unload"),
            "destroyed 4 (201001)\n"
            "destroyed 2 (100000)\n"
            "unloaded\n"
            "main returned\n"
            "destroyed 3 (99999)\n"
            "destroyed 1 (10)\n"
            "after-main list done\n"
            // A singleton first asked for after the after-main list still dies in the exit handlers.
            "recreated\n"
            "destroyed 2 (301001)\n");
}

// The next node is chosen afresh after each action. While 1000 runs, only 500 is left; the pushed
// 2000 outranks it and so goes first.
TEST(AtExitOrder, NodePushedByAnActionWithAHigherLongevityRunsNext) {
  EXPECT_EQ(run_probe("pushed"),
            "main returned\n"
            "destroyed 2 (1500)\n"
            "action 1000\n"
            "action 2000 pushed by 1000\n"
            "destroyed 1 (500)\n"
            "after-main list done\n"
            "recreated\n"
            "destroyed 2 (301001)\n");
}

// Action 3 runs, action 2 throws, and action 1 is dropped, so its line must not appear.
TEST(AfterMainList, RunsNewestFirstAndStopsWithTheNestedFailure) {
  const std::string output = run_probe("after-main");
  // Cuts off the singleton lines that the probe prints after the list is done; without the marker
  // the whole output would be compared and fail.
  EXPECT_EQ(output.substr(0, output.find("after-main list done")),
            "main returned\n"
            "after-main 3\n"
            "qel::main::impl::at_exit_action_node::action_failed_exception::action_failed_exception: "
            "atexit action throws exception! / inner\n");
}

// The probe catches the fatal exception and prints it, so the process still ends with status 0 as
// run_probe requires.
TEST(GuardedStaticHolder, FailsFatallyAfterItsStaticDestructor) {
  EXPECT_EQ(run_probe("guarded"),
            "main returned\n"
            "after-main list done\n"
            "recreated\n"
            "destroyed 2 (301001)\n"
            "holder after destruction: Singleton already destroyed 0xc0000005\n");
}

// ---- singleton creation ----

std::atomic<int> constructions{0};

struct slow_object {
  slow_object() {
    ++constructions;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // lets the other threads queue up
  }
  int value = 42;
};

// The sleep before the throw gives the other threads time to start waiting, so the failure has to
// reach them through the monitor.
struct failing_object {
  failing_object() {
    ++constructions;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    throw std::runtime_error("creation failed");
  }
};

// Starts the threads together and waits for them.
void race(int threads, const std::function<void(int)>& body) {
  std::vector<std::thread> started;
  // Holds the threads back until all have been started, so that the time spent starting them does
  // not spread out their calls.
  std::atomic<bool> go{false};
  for (int i = 0; i < threads; ++i)
    started.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      body(i);
    });
  go.store(true);
  // Joining before the return keeps the body and the caller's locals, which the threads use by
  // reference, alive long enough.
  for (auto& t : started) t.join();
}

TEST(SingletonConcurrency, SixteenThreadsGetTheOneObjectCreatedOnce) {
  constructions = 0;
  using singleton = basic_singleton<slow_object, const_longevity_traits<77>>;
  std::vector<slow_object*> seen(16, nullptr);
  // Each thread writes only its own element, so the vector needs no lock.
  race(16, [&](int i) { seen[i] = &singleton::instance(); });
  EXPECT_EQ(constructions.load(), 1);
  for (slow_object* object : seen) EXPECT_EQ(object, seen[0]);
  EXPECT_EQ(seen[0]->value, 42);
  EXPECT_TRUE(singleton::is_alive());
}

// The creating thread gets the exception as it propagates out of the creation; the others get it
// from get_object, which rethrows the stored copy. Both paths must yield the same type and text,
// giving 16 failures from one construction.
TEST(SingletonConcurrency, EveryWaiterGetsTheCreationsExceptionAndItIsNotRetried) {
  constructions = 0;
  using singleton = basic_singleton<failing_object, const_longevity_traits<78>>;
  std::atomic<int> failures{0};
  race(16, [&](int) {
    try {
      singleton::instance();
    } catch (const std::runtime_error& e) {
      if (std::string(e.what()) == "creation failed") ++failures;
    }
  });
  EXPECT_EQ(failures.load(), 16);
  // A request after the race also rethrows the stored error, and the counter staying at 1 shows
  // that no second construction was tried.
  EXPECT_THROW(singleton::instance(), std::runtime_error);
  EXPECT_EQ(constructions.load(), 1);
  EXPECT_FALSE(singleton::is_alive());
}

TEST(Singleton, NotAliveBeforeFirstUse) {
  using singleton = basic_singleton<slow_object, const_longevity_traits<79>>;
  // Longevity 79 makes this a different singleton from the one with 77, so the result does not
  // depend on which test runs first.
  EXPECT_FALSE(singleton::is_alive());
}

TEST(LifetimeObject, ReportsDestroyedFailedAndCreationErrors) {
  // All fields are null here. A null object is reported as destroyed, even though nothing was ever
  // created.
  impl::lifetime_object object{};
  EXPECT_THROW(object.get_object(), object_already_destroyed);
  // The sentinel without a stored error gives the general creation error; once an error is stored
  // below, that one is thrown instead.
  object.object.store(impl::sentinel);
  try {
    object.get_object();
    FAIL();
  } catch (const object_creation_error& e) {
    EXPECT_STREQ(e.what(), "Object creation failed");
  }
  impl::store_creation_error(object, std::make_exception_ptr(std::logic_error("stored")));
  EXPECT_THROW(object.get_object(), std::logic_error);
  // The release also frees the stored error and sets the object to null, which is why the next
  // request reports destruction and no longer the failure.
  EXPECT_EQ(object.release_for_destruction(), nullptr);  // a failed object has nothing to destroy
  EXPECT_THROW(object.get_object(), object_already_destroyed);
}

// ---- prioritized callbacks ----

TEST(PrioritizedCallbacks, DescendingPriorityNewestFirstAmongEquals) {
  prioritized_callbacks<int> list;
  struct case_t {
    int payload;
    std::uint32_t priority;
  };
  for (case_t c : {case_t{1, 999}, case_t{2, 1014}, case_t{3, 999}, case_t{4, 5000}, case_t{5, 0}})
    list.add(c.payload, c.priority);
  std::vector<int> order;
  while (auto e = list.take_first()) order.push_back(e->payload);
  // Payload 4 has priority 5000 and 2 has 1014; 3 and 1 share 999, with 3 added later; 5 has 0.
  EXPECT_EQ(order, (std::vector<int>{4, 2, 3, 1, 5}));
  EXPECT_EQ(list.done_count(), 5u);
}

}  // namespace
}  // namespace qel::lifetime

namespace qel::lifetime {
namespace {

TEST(AtExitListConcurrency, NodesPushedFromThreadsDuringRunsAreAllRunOnce) {
  // A band of longevities above everything else in this process, so the runs leave the test
  // program's own singletons alone.
  constexpr std::uint32_t band = 4'000'000'000u;
  std::atomic<int> ran{0};
  std::atomic<bool> pushing{true};
  std::vector<std::thread> pushers;
  for (int t = 0; t < 8; ++t)
    pushers.emplace_back([&, t] {
      // Thread t uses band + t * 1000 + n, so no two nodes share a longevity. The highest is band
      // + 7249, which still fits in 32 bits.
      for (int n = 0; n < 250; ++n)
        create_at_exit_action_node(band + static_cast<std::uint32_t>(t * 1000 + n), [&] { ++ran; });
    });
  std::thread runner([&] {
    while (pushing.load()) impl::at_exit_actions::execute(band);
  });
  // The pushers finish before the flag is cleared, so the runner keeps competing with them for as
  // long as they push.
  for (auto& t : pushers) t.join();
  pushing.store(false);
  runner.join();
  // Picks up nodes pushed after the runner's last pass. The actions refer to the local counter, so
  // none may stay in the list when the test returns.
  impl::at_exit_actions::execute(band);
  EXPECT_EQ(ran.load(), 8 * 250);
  EXPECT_TRUE(impl::at_exit_actions::terminating());
}

}  // namespace
}  // namespace qel::lifetime
