/*
 * Checks the merging of cumulative events with a clock, a scheduler and a processor under the
 * test's control, so that no test waits for real time. A test calls the channel, looks at the run
 * the scheduler recorded, then has the fixture hand that run to the processor and execute it. The
 * recorder's list shows what arrived: the last call's data and parameters, with the number of
 * merged calls added.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "event_routing/event_routing.h"
#include "event_routing/testing/test_holders.h"
#include "event_routing/testing/test_task_services.h"
#include "tasklib/cancellation/this_task.h"
#include "tasklib/testing/recording_processor.h"
#include "tasklib/unbiased_clock.h"

namespace qel::event_routing::impl {
namespace {

using serialization::const_holder_ptr;

struct delivery {
  std::string data;
  routing_parameters parameters;
};

// A channel whose scheduler only records, with a handler that records every delivery of "c".
struct cumulative_fixture {
  // Set before the channel exists, because the channel reads this clock in its constructor.
  tasklib::testing::scoped_unbiased_clock clock{1'000'000};
  std::shared_ptr<tasklib::testing::recording_processor> processor =
      std::make_shared<tasklib::testing::recording_processor>();
  std::shared_ptr<testing::test_task_services> services = std::make_shared<testing::test_task_services>(processor);
  std::shared_ptr<EventRoutingImpl> channel = EventRoutingImpl::Create(services);
  std::vector<delivery> deliveries;
  // Declared last, so the registration ends before the list its handler writes to is destroyed.
  // The handler captures this, so the fixture must stay where it was built.
  std::shared_ptr<tasklib::keep_registered> cookie = channel->RegisterEventHandler(
      nullptr, "c",
      [this](const std::string&, const const_holder_ptr& data, const routing_parameters& parameters) {
        const std::string* value = serialization::data_cast<std::string>(data);
        deliveries.push_back({value ? *value : "", parameters});
        return true;
      },
      nullptr, "recorder");

  void call(const std::string& value, std::int64_t delay = 5'000) {
    // The value travels both as data and in the parameters, so a test can see that both come from
    // the same call.
    channel->BroadcastCumulativeEvent(delay, "c", testing::holder_with<std::string>(value), {{"call", {0, value}}},
                                      nullptr);
  }
  // The scheduler's time has come for everything it holds.
  void deliver() {
    services->submit_scheduled();
    // Also runs tasks submitted by the tasks it runs; a run scheduled meanwhile waits for the next
    // deliver().
    while (processor->run_next()) {
    }
  }
};

TEST(EventCumulative, CallsWithinTheDelayMergeIntoOneBroadcastOfTheLast) {
  cumulative_fixture f;
  f.call("1");
  f.call("2");
  f.call("3");
  const auto runs = f.services->runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].at, 1'000'000 + 50'000);  // 5 ms in 100-ns ticks
  EXPECT_EQ(runs[0].processor, f.processor);
  EXPECT_EQ(runs[0].task->get_name(), "Cumulative event c");
  EXPECT_TRUE(f.deliveries.empty());
  f.deliver();
  ASSERT_EQ(f.deliveries.size(), 1u);
  EXPECT_EQ(f.deliveries[0].data, "3");
  EXPECT_EQ(f.deliveries[0].parameters, (routing_parameters{{"call", {0, "3"}}, {"cumulative_event_count", {3, ""}}}));
}

// The delivery tells how many calls it stands for, whatever "cumulative_event_count" the last
// call itself carried.
TEST(EventCumulative, TheDeliveredCountReplacesTheOneTheSenderPassed) {
  const struct {
    int calls;
    routing_parameter_value passed;
  } cases[] = {
      {1, {7, "seven"}},
      {3, {1, ""}},
      {2, {0, "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.calls);
    cumulative_fixture f;
    for (int call = 0; call < c.calls; ++call)
      f.channel->BroadcastCumulativeEvent(5'000, "c", testing::holder_with<std::string>("v"),
                                          {{"cumulative_event_count", c.passed}, {"mine", {4, "kept"}}}, nullptr);
    f.deliver();
    ASSERT_EQ(f.deliveries.size(), 1u);
    EXPECT_EQ(f.deliveries[0].parameters,
              (routing_parameters{{"cumulative_event_count", {c.calls, ""}}, {"mine", {4, "kept"}}}));
  }
}

TEST(EventCumulative, CallDuringDeliveryStartsANewCycle) {
  cumulative_fixture f;
  bool called_inside = false;
  const auto inner = f.channel->RegisterEventHandler(
      nullptr, "c",
      [&](const std::string&, const const_holder_ptr&, const routing_parameters&) {
        if (!called_inside) {
          called_inside = true;
          f.call("4");  // the delivery is running
        }
        return true;
      },
      nullptr, "caller");
  f.call("1");
  f.call("2");
  f.deliver();
  // The call from inside the delivery found the slot for "c" already emptied, so it scheduled a
  // run of its own instead of joining the one in progress.
  ASSERT_EQ(f.services->runs().size(), 1u);
  f.deliver();
  ASSERT_EQ(f.deliveries.size(), 2u);
  EXPECT_EQ(f.deliveries[1].data, "4");
  EXPECT_EQ(f.deliveries[1].parameters.at("cumulative_event_count").number, 1);
}

TEST(EventCumulative, FailedSchedulingLetsTheNextCallScheduleAgain) {
  cumulative_fixture f;
  f.services->refuse_scheduling(true);
  // The refusal reaches the caller, and the entry holding "lost" is dropped. Hence the count of 1
  // below, not 2.
  EXPECT_THROW(f.call("lost"), exceptions::error);
  f.services->refuse_scheduling(false);
  f.call("next");
  ASSERT_EQ(f.services->runs().size(), 1u);
  f.deliver();
  ASSERT_EQ(f.deliveries.size(), 1u);
  EXPECT_EQ(f.deliveries[0].data, "next");
  EXPECT_EQ(f.deliveries[0].parameters.at("cumulative_event_count").number, 1);
}

TEST(EventCumulative, InfiniteDelayIsNeverDue) {
  cumulative_fixture f;
  f.call("x", tasklib::no_timeout);
  ASSERT_EQ(f.services->runs().size(), 1u);
  // The sum of the current ticks and an endless delay saturates instead of wrapping round to a
  // time in the past.
  EXPECT_EQ(f.services->runs()[0].at, tasklib::never_ticks);
}

TEST(EventCumulative, CloseCancelsAPendingDeliveryAndWaits) {
  cumulative_fixture f;
  f.call("pending");
  const auto runs = f.services->runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(f.channel->Close());
  EXPECT_TRUE(runs[0].task->get_ended_state()->is_ended());
  // The scheduler still holds the cancelled task and submits it here; its body must not run.
  f.deliver();
  EXPECT_TRUE(f.deliveries.empty());
}

}  // namespace
}  // namespace qel::event_routing::impl
