/*
 * Checks how a channel delivers broadcasts, with the timing in the test's hands. Synchronous parts
 * run inside BroadcastEvent itself, while asynchronous parts become tasks in a recording processor
 * and run when a test pops them. The test services record the waits a broadcast asks for and let a
 * test answer them and move the steady clock, so time limits are checked without real delay. A
 * registration lasts as long as its cookie, so the cookies are kept in variables even where
 * nothing reads them.
 */
#include "event_routing/event_routing.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "event_routing/testing/test_holders.h"
#include "event_routing/testing/test_task_services.h"
#include "log/testing/log_capture.h"
#include "platform/errhandlingapi.h"
#include "tasklib/cancellation/this_task.h"
#include "tasklib/testing/recording_processor.h"

namespace qel::event_routing::impl {
namespace {

using serialization::const_holder_ptr;
using tasklib::testing::recording_processor;

std::string text_of(const const_holder_ptr& data) {
  const std::string* value = serialization::data_cast<std::string>(data);
  return value != nullptr ? *value : std::string("<none>");
}

// A channel over a recording processor: asynchronous parts run when the test says so.
struct recorded_channel {
  // The three members depend on their order: they are initialized as declared, and the services
  // need the processor just as the channel needs the services.
  std::shared_ptr<recording_processor> processor = std::make_shared<recording_processor>();
  std::shared_ptr<testing::test_task_services> services = std::make_shared<testing::test_task_services>(processor);
  std::shared_ptr<EventRoutingImpl> channel = EventRoutingImpl::Create(services);

  void broadcast(const std::string& path, const std::string& value, const routing_parameters& parameters = {}) {
    channel->BroadcastEvent(path, testing::holder_with<std::string>(value), parameters, nullptr);
  }
  void run_all() {
    while (processor->run_next()) {
    }
  }
};

// The number is a limit in milliseconds with two special values: -1 waits without limit and 0 does
// not wait. The text half of the parameter stays empty.
routing_parameters synchronous_with(std::int64_t number) { return {{"synchronous", {number, ""}}}; }

TEST(EventRouting, MultiPathBroadcastReachesEachHandlerOnceWithItsPaths) {
  recorded_channel c;
  std::vector<std::string> seen;
  const auto record = [&](const char* who) {
    // The returned lambda outlives the call that made it, so it copies the pointer who; a
    // reference to that parameter would dangle.
    return [&seen, who](const std::string& paths, const const_holder_ptr&, const routing_parameters&) {
      seen.push_back(std::string(who) + ":" + paths);
      return true;
    };
  };
  const auto any = c.channel->RegisterEventHandler(nullptr, "*", record("any"), nullptr, "any");
  const auto a = c.channel->RegisterEventHandler(nullptr, "a", record("a"), nullptr, "a");
  // The list holds two paths. "*" matches both and is called once with "a;b", while "a" is called
  // with its own match alone.
  c.broadcast("a;b", "x");
  // The deeper match first, then the root wildcard with both paths.
  EXPECT_EQ(seen, (std::vector<std::string>{"a:a", "any:a;b"}));
}

TEST(EventRouting, QueueKeepsBroadcastOrderThroughOneRunner) {
  recorded_channel c;
  std::vector<std::string> seen;
  const auto queue = c.channel->CreateTaskQueue();
  const auto cookie = c.channel->RegisterEventHandler(
      queue, "q", nullptr,
      [&](const std::string&, const const_holder_ptr& data, const routing_parameters&) {
        seen.push_back(text_of(data));
      },
      "queued");
  // All three broadcasts come before any task runs, so three parts are waiting in the queue when
  // the first runner starts.
  for (const char* value : {"1", "2", "3"}) c.broadcast("q", value);
  // The first runner drains the queue; runners started while it waited find nothing left.
  ASSERT_TRUE(c.processor->run_next());
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "3"}));
  // Runs the runners left over, which must neither repeat a part nor add one.
  c.run_all();
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "3"}));
}

TEST(EventRouting, SynchronousNumberDecidesTheWait) {
  struct test_case {
    const char* name;
    std::int64_t number;
    std::vector<std::int64_t> expected_waits;
  };
  // 0xFFFFFFFF arrives as the positive 64-bit number 4294967295. Its low 32 bits read as a signed
  // number are -1, so it must give the same two unlimited waits as the first case.
  const std::vector<test_case> cases = {
      {"-1 waits for every part without limit", -1, {tasklib::no_timeout, tasklib::no_timeout}},
      {"0 only starts them", 0, {}},
      {"all bits of 32 set is -1 too", 0xFFFFFFFF, {tasklib::no_timeout, tasklib::no_timeout}},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    recorded_channel c;
    // Answers each wait with "ended" without running anything, so the broadcast returns while both
    // tasks are still in the processor to be counted below.
    c.services->set_waiter([](const auto&, std::int64_t) { return true; });
    const auto queue = c.channel->CreateTaskQueue();
    const auto async = [](const std::string&, const const_holder_ptr&, const routing_parameters&) {};
    const auto queued = c.channel->RegisterEventHandler(queue, "s", nullptr, async, "queued");
    const auto direct = c.channel->RegisterEventHandler(nullptr, "s", nullptr, async, "direct");
    c.broadcast("s", "v", synchronous_with(t.number));
    // One wait is expected for each of the two parts, or none when the number is 0.
    EXPECT_EQ(c.services->waits(), t.expected_waits);
    // Both parts went straight to the global processor, the queue's as well.
    EXPECT_EQ(dynamic_cast<tasklib::task_queue&>(*queue).pop_next(), nullptr);
    ASSERT_EQ(c.processor->queued(), 2u);
    c.run_all();
  }
}

TEST(EventRouting, SynchronousLimitIsOneDeadlineOnTheSteadyClock) {
  recorded_channel c;
  int answered = 0;
  // The first part ends after 100 ms; the second is still running when the rest has passed.
  c.services->set_waiter([&](const auto&, std::int64_t microseconds) {
    ++answered;
    // Moves the clock by hand: 100'000 microseconds in the first wait, then the whole remainder it
    // was offered in the second. Returning false there means that the part had not ended in time.
    c.services->advance_steady(std::chrono::microseconds(answered == 1 ? 100'000 : microseconds));
    return answered == 1;
  });
  const auto async = [](const std::string&, const const_holder_ptr&, const routing_parameters&) {};
  std::vector<std::shared_ptr<tasklib::keep_registered>> cookies;
  for (const char* name : {"one", "two", "three"})
    cookies.push_back(c.channel->RegisterEventHandler(nullptr, "s", nullptr, async, name));
  c.broadcast("s", "v", synchronous_with(250));
  // 250 ms is 250'000 microseconds for the first wait. After 100'000 have passed, the second is
  // offered 150'000 and uses them up, so the third part gets no wait at all. A limit counted
  // afresh for each part would show 250'000 again.
  EXPECT_EQ(c.services->waits(), (std::vector<std::int64_t>{250'000, 150'000}));
  c.run_all();
}

TEST(EventRouting, SyncFalseSuppressesThatBroadcastsAsyncPart) {
  recorded_channel c;
  std::vector<std::string> seen;
  const auto cookie = c.channel->RegisterEventHandler(
      nullptr, "f",
      [](const std::string&, const const_holder_ptr& data, const routing_parameters&) {
        // The result decides about this one broadcast: false for "skip" keeps its asynchronous
        // part from running, and the later "go" is not affected.
        return text_of(data) != "skip";
      },
      [&](const std::string&, const const_holder_ptr& data, const routing_parameters&) {
        seen.push_back(text_of(data));
      },
      "filter");
  c.broadcast("f", "skip");
  c.broadcast("f", "go");
  c.run_all();
  EXPECT_EQ(seen, (std::vector<std::string>{"go"}));
}

TEST(EventRouting, EmptyPathListsReachNobodyButAreCounted) {
  // Declared outside the block because the report is written when the channel is destroyed at the
  // end of the block, and the capture must still exist then.
  log::test::log_capture capture;
  int calls = 0;
  {
    recorded_channel c;
    const auto any = c.channel->RegisterEventHandler(
        nullptr, "*",
        [&](const std::string&, const const_holder_ptr&, const routing_parameters&) {
          ++calls;
          return true;
        },
        nullptr, "any");
    // None of the three strings names a path, so even "*" is not called. They are counted under
    // the strings as given, which makes three different paths in the report.
    c.broadcast("", "v");
    c.broadcast(";", "v");
    c.broadcast(";;", "v");
  }
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(capture.contains("debug", "Total event count: 3\n\tPath count: 3\n\tTop 3 paths:"));
}

// The vectored handler is a plain function without a context argument, so its count has to live in
// a global.
int g_dump_requests = 0;
platform::LONG count_dump_requests(platform::EXCEPTION_POINTERS* pointers) {
  if (pointers->ExceptionRecord->ExceptionCode == exceptions::exception_dump_code) ++g_dump_requests;
  return platform::EXCEPTION_CONTINUE_EXECUTION;
}

// A throwing synchronous part does not reach the broadcaster. It is logged for both broadcasts but
// requests a dump once, and like a false result it keeps the asynchronous part from running.
TEST(EventRouting, ThrowingSyncPartLogsEachTimeAndAsksForOneDump) {
  log::test::log_capture capture;
  recorded_channel c;
  int async_calls = 0;
  const auto cookie = c.channel->RegisterEventHandler(
      nullptr, "t.*",
      [](const std::string&, const const_holder_ptr&, const routing_parameters&) -> bool {
        throw std::runtime_error("sync part failed");
      },
      [&](const std::string&, const const_holder_ptr&, const routing_parameters&) { ++async_calls; },
      "thrower-of-dump-test");
  g_dump_requests = 0;
  // The non-zero first argument puts this handler at the front of the list. It is installed just
  // around the two broadcasts, so exceptions elsewhere in the test are not counted.
  void* handler = platform::AddVectoredExceptionHandler(1, &count_dump_requests);
  c.broadcast("t.x", "1");
  c.broadcast("t.x", "2");
  platform::RemoveVectoredExceptionHandler(handler);
  EXPECT_EQ(g_dump_requests, 1);
  int logged = 0;
  for (const auto& message : capture.messages("error", "event_rout")) {
    // Both fragments must be in the same message. It names the broadcast path t.x, not the
    // registered pattern t.*.
    if (message.find("Synchronous part of handler for t.x, level=1, description=thrower-of-dump-test throws "
                     "exception!") != std::string::npos &&
        message.find("sync part failed") != std::string::npos)
      ++logged;
  }
  EXPECT_EQ(logged, 2);
  c.run_all();
  EXPECT_EQ(async_calls, 0);
}

TEST(EventRouting, ListsHandlersAndUnregistersWithTheCookie) {
  recorded_channel c;
  auto one = c.channel->RegisterEventHandler(nullptr, "a.b", nullptr, nullptr, "one");
  const auto two = c.channel->RegisterEventHandler(nullptr, "a.*", nullptr, nullptr, "two");
  // The pattern registered second is expected first, so the listing does not follow the order of
  // registration.
  EXPECT_EQ(c.channel->EnumerateHandlers(), (handler_listing{{"a.*", "two"}, {"a.b", "one"}}));
  EXPECT_EQ(dynamic_cast<KeepRegisteredWithDescr&>(*one).description, "a.b, one");
  one.reset();
  EXPECT_EQ(c.channel->EnumerateHandlers(), (handler_listing{{"a.*", "two"}}));
  // A wildcard is accepted as the last element, as in "a.*", but one in the middle of a path is
  // refused with an exception at registration.
  EXPECT_THROW(c.channel->RegisterEventHandler(nullptr, "a.*.b", nullptr, nullptr, "bad"), exceptions::error);
}

// A delivery as the channel closes (an RPC connection's thread at exit): the runner of the
// handler's queue is cancelled before it runs, so the asynchronous part stays queued. It must go,
// with its data, when the queue's owner lets the queue go; the data would otherwise keep its
// type's registration in use, and releasing that registration at exit would wait for ever.
TEST(EventRouting, AnAsyncPartLeftInItsQueueGoesWithTheQueue) {
  recorded_channel c;
  auto queue = c.channel->CreateTaskQueue();
  int async_calls = 0;
  auto cookie = c.channel->RegisterEventHandler(
      queue, "q", nullptr,
      [&](const std::string&, const const_holder_ptr&, const routing_parameters&) { ++async_calls; }, "queued");
  // Closing comes before the broadcast, so the part still enters the queue but its runner is
  // cancelled.
  c.channel->Close();
  // A holder of no registration, so that a kept one does not hold this program's exit.
  serialization::holder_ptr data = testing::holder_without_data();
  // A weak pointer watches the data without keeping it alive.
  const std::weak_ptr<serialization::IDataHolder> data_seen = data;
  c.channel->BroadcastEvent("q", data, {}, nullptr);
  // Gives up the test's own reference, so that from here on the queued part is what keeps the data
  // alive.
  data.reset();
  c.run_all();  // the cancelled runner is dropped as a worker drops it
  ASSERT_FALSE(data_seen.expired()) << "the part is queued";
  // The registration was given the queue as well, so both the cookie and the test's pointer are
  // released before the data is expected to be gone.
  cookie.reset();
  queue.reset();
  EXPECT_TRUE(data_seen.expired()) << "the queued part and its queue keep each other";
  EXPECT_EQ(async_calls, 0);
}

}  // namespace
}  // namespace qel::event_routing::impl
