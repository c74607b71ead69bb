#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "event_routing/event_routing.h"
#include "event_routing/testing/test_task_services.h"
#include "platform/processthreadsapi.h"
#include "tasklib/processors/task_processor.h"
#include "tasklib/testing/pool_support.h"
#include "tasklib/testing/quiet_processor.h"
#include "tasklib/threads/thread_policy.h"

namespace qel::event_routing::impl {
namespace {

using serialization::const_holder_ptr;

struct pooled_channel {
  std::shared_ptr<tasklib::task_processor> processor = std::make_shared<tasklib::constructible_task_processor>(
      std::make_shared<tasklib::detail::std_priority_thread_policy>(), "qel-events");
  std::shared_ptr<testing::test_task_services> services = std::make_shared<testing::test_task_services>(processor);
  std::shared_ptr<EventRoutingImpl> channel = EventRoutingImpl::Create(services);
  ~pooled_channel() {
    channel->Close();
    processor->CancelAndWait(tasklib::no_timeout);
  }
};

TEST(EventRoutingConcurrency, QueueRunsPartsOneAtATimeInBroadcastOrder) {
  pooled_channel c;
  constexpr int kEvents = 40;
  tasklib::testing::order_recorder order;
  tasklib::testing::counter done(kEvents);
  std::atomic<int> in_flight{0};
  std::atomic<int> most{0};
  const auto cookie = c.channel->RegisterEventHandler(
      c.channel->CreateTaskQueue(), "q", nullptr,
      [&](const std::string&, const const_holder_ptr&, const routing_parameters& parameters) {
        const int now = ++in_flight;
        if (now > most.load()) most.store(now);
        order.add(parameters.at("n").text);
        --in_flight;
        done.arrive();
      },
      "queued");
  std::vector<std::string> expected;
  for (int i = 0; i < kEvents; ++i) {
    expected.push_back(std::to_string(i));
    c.channel->BroadcastEvent("q", nullptr, {{"n", {0, expected.back()}}}, nullptr);
  }
  ASSERT_TRUE(done.wait());
  EXPECT_EQ(order.names(), expected);
  EXPECT_EQ(most.load(), 1);
}

TEST(EventRoutingConcurrency, SynchronousMinusOneReturnsAfterEveryAsyncPart) {
  pooled_channel c;
  tasklib::testing::order_recorder seen;
  const auto record = [&seen](const char* who) {
    return [&seen, who](const std::string&, const const_holder_ptr&, const routing_parameters&) { seen.add(who); };
  };
  const auto queued =
      c.channel->RegisterEventHandler(c.channel->CreateTaskQueue(), "s", nullptr, record("queued"), "queued");
  const auto direct = c.channel->RegisterEventHandler(nullptr, "s", nullptr, record("direct"), "direct");
  c.channel->BroadcastEvent("s", nullptr, {{"synchronous", {-1, ""}}}, nullptr);
  EXPECT_EQ(seen.names().size(), 2u);  // no latch: the broadcast itself waited
}

// Without services of its own a channel runs asynchronous parts on the tasks module's global
// processor and hands cumulative deliveries to its scheduler.
TEST(EventRoutingConcurrency, DefaultServicesAreTheTasksModules) {
  const auto channel = EventRoutingImpl::Create();
  tasklib::testing::counter done(2);
  std::atomic<int> on_caller_thread{0};
  std::vector<std::string> seen(2);
  const platform::DWORD caller = platform::GetCurrentThreadId();
  const auto cookie = channel->RegisterEventHandler(
      nullptr, "p", nullptr,
      [&](const std::string& path, const const_holder_ptr&, const routing_parameters& parameters) {
        if (platform::GetCurrentThreadId() == caller) ++on_caller_thread;
        seen[parameters.contains("cumulative_event_count") ? 1 : 0] = path;
        done.arrive();
      },
      "h");
  channel->BroadcastEvent("p", nullptr, {}, nullptr);
  channel->BroadcastCumulativeEvent(0, "p", nullptr, {}, nullptr);
  ASSERT_TRUE(done.wait());
  EXPECT_EQ(on_caller_thread.load(), 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"p", "p"}));
  channel->Close();
}

// A processor that gives each submitted task to the test at once, on the submitting thread, so
// that the test acts at the moment between the hand-over and the submitter's next step.
class handing_over_processor final : public tasklib::testing::quiet_processor,
                                     public std::enable_shared_from_this<handing_over_processor> {
 public:
  std::function<void(const std::shared_ptr<tasklib::task_ifc>&)> on_submit;

  void Submit(std::shared_ptr<tasklib::task_ifc> task, bool) override {
    task->attach_processor(shared_from_this());
    if (on_submit) on_submit(task);
  }
  // A queue's runner runs its parts here.
  void Execute(std::shared_ptr<tasklib::task_ifc> task, bool signal_end) override {
    task->attach_processor(shared_from_this());
    task->run(signal_end);
  }
  // What a worker does with the task.
  static void run(const std::shared_ptr<tasklib::task_ifc>& task) {
    if (!task->try_mark_executed()) return;
    task->run(false);
    task->get_ended_state()->signal();
  }
};

// The owner of a handler goes (its cookie released, then its object freed: a module ending at
// exit) just after the broadcast handed the asynchronous part's task to a worker, which runs it
// at once. The broadcast still held the handler's function then, so the part was called on the
// freed object.
TEST(EventRoutingConcurrency, AnAsyncPartWhoseOwnerWentAsItsTaskWasHandedOverIsNotCalled) {
  for (const bool queued : {false, true}) {
    SCOPED_TRACE(queued ? "with a task queue" : "on the processor");
    const auto processor = std::make_shared<handing_over_processor>();
    const auto channel = EventRoutingImpl::Create(std::make_shared<testing::test_task_services>(processor));
    bool owner_gone = false;
    int calls_after = 0;
    std::shared_ptr<tasklib::keep_registered> cookie = channel->RegisterEventHandler(
        queued ? channel->CreateTaskQueue() : nullptr, "gone", nullptr,
        [&](const std::string&, const const_holder_ptr&, const routing_parameters&) {
          if (owner_gone) ++calls_after;
        },
        "owner");
    int handed_over = 0;
    processor->on_submit = [&](const std::shared_ptr<tasklib::task_ifc>& task) {
      ++handed_over;
      cookie.reset();
      owner_gone = true;
      handing_over_processor::run(task);
    };
    channel->BroadcastEvent("gone", nullptr, {}, nullptr);
    EXPECT_EQ(handed_over, 1);
    EXPECT_EQ(calls_after, 0) << "the part ran after its registration went";
    channel->Close();
  }
}

}  // namespace
}  // namespace qel::event_routing::impl
