#include "tasklib/processors/task_processor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/testing/log_capture.h"
#include "mi/version_check.h"
#include "platform/errhandlingapi.h"
#include "platform/processthreadsapi.h"
#include "sandbox.h"
#include "tasklib/tasks/task.h"
#include "tasklib/tasks/task_container.h"
#include "tasklib/testing/diagnostic_recorder.h"
#include "tasklib/testing/pool_support.h"
#include "tasklib/testing/processor_probe.h"
#include "tasklib/threads/thread.h"

namespace qel::tasklib {
namespace task_processor_test {

using testing::gate;
using testing::make_task;
using testing::processor_probe;

constexpr std::int64_t kSecond = 1'000'000;
// The injected clock starts far from the real one, so that no real sample is later.
constexpr std::int64_t kClockStart = 1'000'000'000'000'000;

std::shared_ptr<task_ifc> as_task(const std::shared_ptr<basic_task>& task) {
  return std::shared_ptr<task_ifc>(task, static_cast<task_ifc*>(task.get()));
}

// A task that runs `body`; kept so that the test can wait for it.
template <typename F>
std::shared_ptr<basic_task> submit(task_processor& processor, const std::string& name, F body, bool urgent = false) {
  auto made = make_task<void>(name, std::move(body));
  processor.Submit(as_task(made), urgent);
  return made;
}

std::shared_ptr<task_processor> make_processor(std::shared_ptr<task_processor_thread_policy_ifc> policy,
                                               const std::string& name) {
  return std::make_shared<constructible_task_processor>(std::move(policy), name);
}

// What a stall check's test stands on: the diagnostics it raises recorded, the texts raised once
// per process allowed again, the injected clock at `start`, and the machine `idle_share` idle.
struct stall_scene {
  stall_scene(std::int64_t start, double idle_share) : clock(start), load(idle_share) {
    processor_probe::reset_stall_reports();
    load.settle(clock);
  }
  testing::diagnostic_recorder diagnostics;
  testing::scoped_unbiased_clock clock;
  testing::machine_load load;
};

// The fields of /proc/self/task/<tid>/stat after the name; field 19 is nice, 41 the policy.
std::vector<std::string> stat_fields(std::uint32_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(in, line);
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::vector<std::string> fields{"pid", "comm"};
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

bool running_as_root() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Uid:", 0) == 0) return std::istringstream(line.substr(4)) >> line && line == "0";
  return false;
}

// A processor of one worker that runs a blocker until the test opens `hold` (or the holder goes).
struct blocked_processor {
  explicit blocked_processor(const std::string& name)
      : processor(make_processor(std::make_shared<testing::quick_policy>(testing::numbers(1, 1)), name)) {
    blocker = submit(*processor, "blocker", [this] {
      held.open();
      hold.wait();
    });
    held.wait();
  }
  ~blocked_processor() { hold.open(); }
  gate hold, held;
  std::shared_ptr<task_processor> processor;
  std::shared_ptr<basic_task> blocker;
};

TEST(TaskProcessorConcurrency, UrgentTaskGoesAheadOfAnOlderOne) {
  blocked_processor blocked("qel-order");
  testing::order_recorder order;
  const auto normal = submit(*blocked.processor, "normal", [&] { order.add("normal"); });
  submit(
      *blocked.processor, "urgent", [&] { order.add("urgent"); }, true);
  ASSERT_TRUE(normal->wait(30 * kSecond));
  EXPECT_EQ(order.names(), (std::vector<std::string>{"urgent", "normal"}));
  EXPECT_FALSE(blocked.processor->Remove(as_task(blocked.blocker))) << "a worker took it";
}

// A worker gives every task it takes its thread: the ended state knows the worker's id and
// holds the worker's own handle while the task runs.
TEST(TaskProcessorConcurrency, ATakenTaskKnowsItsWorker) {
  const auto processor = make_processor(std::make_shared<testing::quick_policy>(testing::numbers(1, 1)), "qel-taken");
  std::shared_ptr<basic_task> task;
  gate known;
  bool same_handle = false;
  task = submit(*processor, "taken", [&] {
    known.wait();
    const auto worker = thread::find(platform::GetCurrentThreadId());
    same_handle = worker && task->get_ended_state()->get_thread_handle() == worker->thread_handle();
  });
  known.open();
  ASSERT_TRUE(task->wait(30 * kSecond));
  EXPECT_TRUE(same_handle);
  processor->CancelAll();
}

// Idle workers of this policy sleep until something wakes them; the first idle decision opens
// the gate.
class sleeping_policy final : public detail::thread_policy_base {
 public:
  sleeping_policy() : thread_policy_base({1, 1, no_timeout, 0, 0, 0, 120'000'000, 60'000'000}) {}
  std::int64_t idle_wait_timeout(std::int64_t) override { return no_timeout; }
  bool should_idle_thread_exit(task_processor_ifc*, thread*, std::int64_t, std::uint32_t, std::uint32_t) override {
    went_idle.open();
    return false;
  }
  gate went_idle;
};

TEST(TaskProcessorConcurrency, SubmitWakesAWorkerThatSleepsWithoutTimeOut) {
  const auto policy = std::make_shared<sleeping_policy>();
  const auto processor = make_processor(policy, "qel-wake");
  ASSERT_TRUE(submit(*processor, "first", [] {})->wait(30 * kSecond));
  ASSERT_TRUE(policy->went_idle.wait());
  EXPECT_EQ(processor_probe(*processor).idle(), 1u);
  EXPECT_TRUE(submit(*processor, "second", [] {})->wait(30 * kSecond)) << "the idle worker was woken";
  EXPECT_EQ(processor_probe(*processor).workers(), 1u);
  processor->CancelAll();
}

TEST(TaskProcessorConcurrency, SingleWorkerRunsTasksInSubmissionOrder) {
  blocked_processor blocked("qel-fifo");
  testing::order_recorder order;
  std::vector<std::string> expected;
  std::shared_ptr<basic_task> last;
  for (int i = 0; i < 50; ++i) {
    expected.push_back(std::to_string(i));
    last = submit(*blocked.processor, expected.back(), [&order, i] { order.add(std::to_string(i)); });
  }
  EXPECT_EQ(processor_probe(*blocked.processor).workers(), 1u);
  blocked.hold.open();
  ASSERT_TRUE(last->wait(30 * kSecond));
  EXPECT_EQ(order.names(), expected);
}

// A queued task that is cancelled leaves the queue, and gives back its room there: however long
// the oldest task waits, submitting and cancelling others does not grow the queue.
TEST(TaskProcessorConcurrency, CancelledQueuedTasksGiveBackTheirRoomWhileTheOldestWaits) {
  blocked_processor blocked("qel-holes");
  std::atomic<bool> oldest_ran{false};
  const auto oldest = submit(*blocked.processor, "oldest", [&] { oldest_ran.store(true); });
  processor_probe probe(*blocked.processor);
  std::size_t largest = 0;
  for (int cycle = 0; cycle < 20'000; ++cycle) {
    submit(*blocked.processor, "cancelled", [] {})->cancel();
    largest = std::max(largest, probe.queue_capacity());
  }
  EXPECT_EQ(probe.queued(), 1u) << "only the oldest is queued";
  EXPECT_LE(largest, 64u) << "room for a few entries, not one per cancelled task";
  blocked.hold.open();
  ASSERT_TRUE(oldest->wait(30 * kSecond));
  EXPECT_TRUE(oldest_ran.load());
}

TEST(TaskProcessorConcurrency, NoThirtyFirstWorkerThenOneMorePerMinuteOfStall) {
  stall_scene scene(kClockStart, 0.5);
  const auto processor = make_processor(std::make_shared<detail::std_priority_thread_policy>(), "qel-stuck");
  processor_probe probe(*processor);
  gate hold;
  testing::counter running(30);
  for (int i = 0; i < 30; ++i)
    submit(*processor, "busy", [&] {
      running.arrive();
      hold.wait();
    });
  ASSERT_TRUE(running.wait());
  for (int i = 0; i < 3; ++i) submit(*processor, "waiting", [&] { hold.wait(); });
  EXPECT_EQ(probe.workers(), 30u);
  scene.clock.advance_microseconds(181 * kSecond);
  processor->CheckProcessorState();
  EXPECT_EQ(probe.workers(), 31u) << "the queue's head waited 181 s";
  scene.clock.advance_microseconds(30 * kSecond);
  processor->CheckProcessorState();
  EXPECT_EQ(probe.workers(), 31u) << "within 60 s of the last one";
  scene.clock.advance_microseconds(30 * kSecond);
  processor->CheckProcessorState();
  EXPECT_EQ(probe.workers(), 32u);
  EXPECT_EQ(scene.diagnostics.causes(),
            std::vector<std::string>{"task_processor (qel-stuck): all threads are busy for long time."});
  hold.open();
  processor->CancelAll();
  EXPECT_TRUE(processor->WaitForThreads(30 * kSecond));
}

// A push into a queue that holds tasks, with no worker to wake or start, runs the state check:
// its debug line comes once per such push (a Submit finds the logger before the lock).
TEST(TaskProcessorConcurrency, APushBehindQueuedTasksLogsTheStateCheck) {
  log::test::log_capture capture;
  blocked_processor blocked("qel-checked");
  const auto count_checks = [&] {
    const auto debug = capture.messages("debug", "tasks");
    return std::count(debug.begin(), debug.end(), "Check task processor state started for qel-checked");
  };
  submit(*blocked.processor, "second", [] {});
  EXPECT_EQ(count_checks(), 0) << "pushed into an empty queue";
  submit(*blocked.processor, "third", [] {});
  submit(*blocked.processor, "fourth", [] {});
  EXPECT_EQ(count_checks(), 2);
}

TEST(TaskProcessorConcurrency, StallTextsOncePerProcessAndQuietWhenBusyOrResumed) {
  stall_scene scene(kClockStart + 1'000 * 10 * kSecond, 0.01);
  auto policy = std::make_shared<testing::quick_policy>(
      detail::thread_policy_numbers{1, 10, 10 * kSecond, 0, 0, 0, 120 * kSecond, no_timeout});
  policy->refuse_starts();
  const auto processor = make_processor(policy, "qel-stalled");
  processor_probe probe(*processor);
  const auto queued = submit(*processor, "queued", [] {});
  scene.clock.advance_microseconds(181 * kSecond);
  processor->CheckProcessorState();
  EXPECT_EQ(scene.diagnostics.causes(), std::vector<std::string>{}) << "the machine is less than 5% idle";
  scene.load.set(0.5);
  scene.clock.advance_microseconds(31 * kSecond);
  processor->NotifyResume();
  processor->CheckProcessorState();
  EXPECT_EQ(scene.diagnostics.causes(), std::vector<std::string>{}) << "within 180 s of a resume";
  EXPECT_EQ(probe.workers(), 0u);
  scene.clock.advance_microseconds(181 * kSecond);
  processor->CheckProcessorState();  // no worker at all: reported, and one is started
  ASSERT_TRUE(queued->wait(30 * kSecond));
  gate hold, held;
  const auto holding = submit(*processor, "holding", [&] {
    held.open();
    hold.wait();
  });
  ASSERT_TRUE(held.wait());
  submit(*processor, "waiting", [] {});
  probe.add_idle(0x7FFFFFF0);
  scene.clock.advance_microseconds(121 * kSecond);
  processor->CheckProcessorState();
  EXPECT_EQ(probe.idle(), 0u) << "the sleepers were woken and the list cleared";
  processor->CheckProcessorState();
  processor->CheckProcessorState();
  const auto second = make_processor(policy, "qel-stalled-2");
  submit(*second, "queued", [] {});
  scene.clock.advance_microseconds(181 * kSecond);
  second->CheckProcessorState();
  EXPECT_EQ(scene.diagnostics.causes(),
            (std::vector<std::string>{"task_processor (qel-stalled): no processor thread is created and running.",
                                      "task_processor (qel-stalled): waiting threads do not extract tasks.",
                                      "task_processor (qel-stalled): task not processed for long time."}));
  hold.open();
  // The task uses the gates until it ends, and they go with this scope.
  EXPECT_TRUE(holding->wait(30 * kSecond));
}

// The state check of a push behind queued tasks, with no worker to wake or start, is the stall
// check at the moment of that push: quiet within 180 s of the processor's start, then, at the
// first push after, the report and one more worker beyond the policy's limit.
TEST(TaskProcessorConcurrency, APushBehindAStalledHeadReportsTheStallAtThatPush) {
  stall_scene scene(kClockStart + 4'000 * 10 * kSecond, 0.5);
  blocked_processor blocked("qel-late-push");
  processor_probe probe(*blocked.processor);
  submit(*blocked.processor, "head", [] {});
  scene.clock.advance_microseconds(180 * kSecond);
  submit(*blocked.processor, "within the quiet time", [] {});
  EXPECT_EQ(scene.diagnostics.causes(), std::vector<std::string>{});
  EXPECT_EQ(probe.workers(), 1u);
  scene.clock.advance_microseconds(1);
  submit(*blocked.processor, "after it", [] {});
  EXPECT_EQ(scene.diagnostics.causes(),
            std::vector<std::string>{"task_processor (qel-late-push): all threads are busy for long time."});
  EXPECT_EQ(probe.workers(), 2u) << "one worker beyond the limit of one";
}

TEST(TaskProcessorConcurrency, SoftLimitMakesSubmitWaitAndAPopMakesRoom) {
  blocked_processor blocked("qel-full");
  task_processor& processor = *blocked.processor;
  processor_probe probe(processor);
  gate first_hold, first_held, second_held;
  submit(processor, "first", [&] {
    first_held.open();
    first_hold.wait();
  });
  submit(processor, "second", [&] { second_held.open(); });
  for (int i = 2; i < 16'385; ++i) submit(processor, "filler", [] {});
  EXPECT_EQ(probe.queued(), 16'385u);
  EXPECT_EQ(platform::WaitForSingleObject(probe.room_event(), 0), platform::WAIT_TIMEOUT);
  submit(processor, "one more", [] {});
  EXPECT_EQ(probe.queued(), 16'386u) << "queued after the wait, whatever the length";
  blocked.hold.open();
  ASSERT_TRUE(first_held.wait());
  EXPECT_EQ(probe.queued(), 16'385u);
  EXPECT_EQ(platform::WaitForSingleObject(probe.room_event(), 0), platform::WAIT_TIMEOUT);
  first_hold.open();
  ASSERT_TRUE(second_held.wait());
  EXPECT_EQ(platform::WaitForSingleObject(probe.room_event(), 30'000), platform::WAIT_OBJECT_0);
  processor.CancelAll();
}

// A thread whose work is cancelled submits one task: with 16,384 queued, or back at 16,384 after
// a removal, the submit does not wait and the task is queued; with 16,385 it waits for room,
// which the cancellation cuts short: the task is neither queued nor cancelled.
TEST(TaskProcessorConcurrency, ASubmitterWaitsForRoomAboveTheSoftLimitAndItsCancellationEndsTheWait) {
  const struct {
    std::size_t filled;
    bool remove_one;
    bool queued;
  } rows[] = {
      {16'384, false, true},
      {16'385, false, false},
      {16'385, true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.filled) + (row.remove_one ? ", one removed" : ""));
    blocked_processor blocked("qel-room");
    processor_probe probe(*blocked.processor);
    const auto first = submit(*blocked.processor, "filler", [] {});
    for (std::size_t i = 1; i < row.filled; ++i) submit(*blocked.processor, "filler", [] {});
    if (row.remove_one) {
      ASSERT_TRUE(blocked.processor->Remove(as_task(first)));
    }
    const std::size_t before = probe.queued();
    const auto late = make_task<void>("late", [] {});
    gate began, cancelled;
    std::atomic<bool> threw{false};
    const auto submitter = thread::create("qel-room-submitter", [&] {
      began.open();
      cancelled.wait();
      try {
        blocked.processor->Submit(as_task(late), false);
      } catch (const canceled_exception&) {
        threw = true;
      }
    });
    ASSERT_TRUE(began.wait());
    submitter->cancel();
    cancelled.open();
    ASSERT_TRUE(submitter->ended_state()->wait(30 * kSecond));
    EXPECT_EQ(threw.load(), !row.queued);
    EXPECT_EQ(probe.queued(), before + (row.queued ? 1 : 0));
    EXPECT_FALSE(late->is_cancelled());
  }
}

TEST(TaskProcessorConcurrency, LowAndBackgroundWorkersLowerThemselvesAroundEachTask) {
  struct seen {
    int priority = -99;
    platform::DWORD begin_error = 0;
    std::uint32_t tid = 0;
    std::vector<std::string> stat;
  };
  const auto look = [](seen& into) {
    into.tid = platform::GetCurrentThreadId();
    into.priority = platform::GetThreadPriority(platform::GetCurrentThread());
    into.stat = stat_fields(into.tid);
    if (!platform::SetThreadPriority(platform::GetCurrentThread(), platform::THREAD_MODE_BACKGROUND_BEGIN)) {
      into.begin_error = platform::GetLastError();
    } else {
      platform::SetThreadPriority(platform::GetCurrentThread(), platform::THREAD_MODE_BACKGROUND_END);
    }
  };
  seen low_seen, background_seen;
  const auto low = make_processor(std::make_shared<detail::low_priority_thread_policy>(), "qel-low");
  const auto background = make_processor(std::make_shared<detail::background_priority_thread_policy>(), "qel-bg");
  ASSERT_TRUE(submit(*low, "low", [&] { look(low_seen); })->wait(30 * kSecond));
  ASSERT_TRUE(submit(*background, "background", [&] { look(background_seen); })->wait(30 * kSecond));
  EXPECT_EQ(low_seen.priority, platform::THREAD_PRIORITY_BELOW_NORMAL);
  EXPECT_EQ(low_seen.begin_error, 0u);
  EXPECT_EQ(background_seen.priority, platform::THREAD_PRIORITY_NORMAL);
  EXPECT_EQ(background_seen.begin_error, 400u) << "in the background mode already";
  const platform::HANDLE after =
      platform::OpenThread(platform::THREAD_QUERY_INFORMATION, platform::FALSE, low_seen.tid);
  EXPECT_EQ(platform::GetThreadPriority(after), platform::THREAD_PRIORITY_NORMAL) << "back to normal after the task";
  platform::CloseHandle(after);
  if (running_as_root()) {
    ASSERT_GT(low_seen.stat.size(), 40u);
    EXPECT_EQ(low_seen.stat[18], "5") << "nice of below normal";
    EXPECT_EQ(background_seen.stat[40], "5") << "SCHED_IDLE";
  }
}

TEST(TaskProcessorConcurrency, CloseRunsWhatIsQueuedAndCancelsWhatComes) {
  const auto processor = make_processor(std::make_shared<testing::quick_policy>(testing::numbers(1, 0)), "qel-close");
  gate hold, held;
  std::atomic<int> ran{0};
  submit(*processor, "blocker", [&] {
    held.open();
    hold.wait();
  });
  ASSERT_TRUE(held.wait());
  const auto queued = submit(*processor, "queued", [&] { ++ran; });
  processor->Close();
  EXPECT_TRUE(processor->IsClosed());
  const auto late = submit(*processor, "late", [&] { ++ran; });
  EXPECT_TRUE(late->is_cancelled());
  EXPECT_TRUE(late->wait(0)) << "cancelled at once";
  hold.open();
  ASSERT_TRUE(queued->wait(30 * kSecond));
  EXPECT_EQ(ran.load(), 1);
  EXPECT_TRUE(processor->WaitForThreads(30 * kSecond)) << "workers end once the queue is empty";
}

TEST(TaskProcessorConcurrency, NineIdleWorkersStayForTheStandardPolicy) {
  testing::scoped_unbiased_clock clock(kClockStart + 2'000 * 10 * kSecond);
  auto policy = std::make_shared<testing::quick_policy>(testing::numbers(30, 10), 3);
  const auto processor = make_processor(policy, "qel-idle");
  processor_probe probe(*processor);
  gate hold;
  testing::counter running(12);
  for (int i = 0; i < 12; ++i)
    submit(*processor, "busy", [&] {
      running.arrive();
      hold.wait();
    });
  ASSERT_TRUE(running.wait());
  hold.open();
  ASSERT_TRUE(policy->wait_kept_workers(12)) << "none ends before it was idle for 10 s";
  clock.advance_microseconds(10 * kSecond);
  ASSERT_TRUE(policy->wait_exits());
  ASSERT_TRUE(policy->wait_kept(200));
  EXPECT_EQ(probe.workers(), 9u);
}

TEST(TaskProcessorConcurrency, NoIdleWorkerStaysForTheLowAndBackgroundPolicies) {
  testing::scoped_unbiased_clock clock(kClockStart + 3'000 * 10 * kSecond);
  const detail::thread_policy_numbers kinds[] = {
      {20, 0, 10 * kSecond, 0, -1, 0, no_timeout, 60 * kSecond},
      {20, 0, 10 * kSecond, 0, 0x10000, 0x20000, no_timeout, 60 * kSecond},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.task_priority);
    auto policy = std::make_shared<testing::quick_policy>(kind, 4);
    const auto processor = make_processor(policy, "qel-low-idle");
    gate hold;
    testing::counter running(4);
    for (int i = 0; i < 4; ++i)
      submit(*processor, "busy", [&] {
        running.arrive();
        hold.wait();
      });
    ASSERT_TRUE(running.wait());
    hold.open();
    ASSERT_TRUE(policy->wait_kept_workers(4));
    clock.advance_microseconds(10 * kSecond);
    ASSERT_TRUE(policy->wait_exits());
    EXPECT_TRUE(processor->WaitForThreads(30 * kSecond));
    EXPECT_EQ(processor_probe(*processor).workers(), 0u);
  }
}

TEST(TaskProcessorConcurrency, CancelAndWaitWaitsForTheRunningTasks) {
  const auto processor = make_processor(std::make_shared<detail::std_priority_thread_policy>(), "qel-cancel");
  gate started;
  const auto running = submit(*processor, "running", [&] {
    gate cancelled;
    auto cookie = this_task::register_cancellation_callback_without_cancelation_check([&] { cancelled.open(); });
    started.open();
    cancelled.wait();
  });
  ASSERT_TRUE(started.wait());
  EXPECT_TRUE(processor->CancelAndWait(no_timeout));
  EXPECT_TRUE(running->is_ended());
  EXPECT_TRUE(processor->IsClosed());

  const auto stubborn = make_processor(std::make_shared<detail::std_priority_thread_policy>(), "qel-stubborn");
  gate stubborn_started, release;
  const auto stubborn_task = submit(*stubborn, "stubborn", [&] {
    stubborn_started.open();
    release.wait();
  });
  ASSERT_TRUE(stubborn_started.wait());
  EXPECT_FALSE(stubborn->CancelAndWait(20'000)) << "the running task ignores its cancellation";
  release.open();
  // The task uses the gate until it ends, and the gate goes with this scope.
  EXPECT_TRUE(stubborn_task->wait(30 * kSecond));
}

// The last owner of a processor may be a task it runs: the processor then ends on its own
// worker, which must not touch it afterwards (AddressSanitizer sees a use after free).
TEST(TaskProcessorConcurrency, AProcessorReleasedByItsLastTaskEndsOnItsWorker) {
  auto processor = make_processor(std::make_shared<detail::std_priority_thread_policy>(), "qel-last-owner");
  const std::weak_ptr<task_processor> watched = processor;
  gate release;
  auto task = submit(*processor, "owner", [&release, owner = processor] { release.wait(); });
  const std::shared_ptr<ended_state_ifc> ended = task->get_ended_state();
  task.reset();
  processor.reset();
  EXPECT_FALSE(watched.expired()) << "the queued task holds it";
  release.open();
  ASSERT_TRUE(ended->wait(30 * kSecond));
  EXPECT_TRUE(thread::wait_for_all_threads(30 * kSecond));
  EXPECT_TRUE(watched.expired());
}

// A queued task that was executed already is skipped by the worker that takes it out of the
// queue, and may hold the processor's last reference (a canceller that runs the task itself
// marks it first): the processor then ends on that worker while it looks for a task.
TEST(TaskProcessorConcurrency, AProcessorReleasedByATaskItSkipsEndsOnItsWorker) {
  auto processor = make_processor(std::make_shared<testing::quick_policy>(testing::numbers(1, 1)), "qel-skip-owner");
  const std::weak_ptr<task_processor> watched = processor;
  gate held, hold;
  const auto blocker = submit(*processor, "blocker", [&] {
    held.open();
    hold.wait();
  });
  ASSERT_TRUE(held.wait());
  auto skipped = submit(*processor, "skipped", [owner = processor] {});
  ASSERT_TRUE(skipped->try_mark_executed());
  skipped.reset();
  processor.reset();
  EXPECT_FALSE(watched.expired()) << "the queued task holds it";
  hold.open();
  ASSERT_TRUE(blocker->get_ended_state()->wait(30 * kSecond));
  EXPECT_TRUE(thread::wait_for_all_threads(30 * kSecond));
  EXPECT_TRUE(watched.expired());
}

// The processor ends on one worker while another is still in a task: its destructor cancels
// that task and waits for its worker, which comes back to the processor (to report the task's
// end and ask for the next) before it leaves.
TEST(TaskProcessorConcurrency, AProcessorEndingOnOneWorkerWaitsForItsOtherWorker) {
  auto processor = make_processor(std::make_shared<testing::quick_policy>(testing::numbers(2, 2)), "qel-two-owner");
  const std::weak_ptr<task_processor> watched = processor;
  gate sleeping, release;
  bool cancelled = false;
  const auto sleeper = submit(*processor, "sleeper", [&] {
    sleeping.open();
    cancelled = get_this_task_cancellation()->sleep(30'000);
  });
  ASSERT_TRUE(sleeping.wait());
  auto owner = submit(*processor, "owner", [&release, held = processor] { release.wait(); });
  const std::shared_ptr<ended_state_ifc> owner_end = owner->get_ended_state();
  owner.reset();
  processor.reset();
  EXPECT_FALSE(watched.expired()) << "the running owner task holds it";
  release.open();
  ASSERT_TRUE(owner_end->wait(30 * kSecond));
  ASSERT_TRUE(sleeper->get_ended_state()->wait(30 * kSecond));
  EXPECT_TRUE(cancelled) << "the ending processor cancels the sleeper's worker";
  EXPECT_TRUE(thread::wait_for_all_threads(30 * kSecond));
  EXPECT_TRUE(watched.expired());
}

// While the process exits a processor's destructor does not wait for its workers: one that is
// still in a task when the processor goes must leave it alone afterwards (a child process,
// since exit processing cannot be undone; AddressSanitizer aborts it on a use after free).
TEST(TaskProcessorConcurrency, AProcessorDestroyedWhileTheProcessExitsLeavesItsBusyWorkerAlone) {
  int status = -1;
  const std::string output = qel::test::run_command(QEL_PROCESSOR_EXIT_PROBE, &status);
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "processor: gone\nworker: ended\n");
}

// The memory of a task that a worker ran and dropped goes back to the thread that submitted it,
// whose next task takes it: the worker drops the first task's ended state when it takes the
// second, whose body hands the worker's freed blocks on at once.
TEST(TaskProcessorConcurrency, ATaskBlockGoesBackToTheSubmittingThreadForItsNextTask) {
  // The submitter is a thread of its own, whose lists begin empty: the other tests of the
  // process may have filled the main thread's to their bound.
  std::thread([] {
    using body_task = detail::task_with_proc<void, std::function<void()>>;
    blocked_processor blocked("qel-blocks");
    auto first = detail::make_task_object<body_task>("first", std::function<void()>([] {}));
    const void* const first_address = first.get();
    blocked.processor->Submit(as_task(first), false);
    first.reset();  // only the queue holds it
    gate passed_on, second_may_end;
    auto second = detail::make_task_object<body_task>("second", std::function<void()>([&] {
                                                        detail::pass_on_freed_task_blocks();
                                                        passed_on.open();
                                                        second_may_end.wait();
                                                      }));
    blocked.processor->Submit(as_task(second), false);
    blocked.hold.open();
    ASSERT_TRUE(passed_on.wait());
    auto third = detail::make_task_object<body_task>("third", std::function<void()>([] {}));
    EXPECT_EQ(static_cast<const void*>(third.get()), first_address);
    second_may_end.open();
    EXPECT_TRUE(second->wait(30 * kSecond));
  }).join();
}

TEST(TaskProcessorConcurrency, CancelAllCancelsQueuedTasksInOrder) {
  blocked_processor blocked("qel-all");
  testing::order_recorder order;
  std::vector<std::shared_ptr<basic_task>> queued;
  for (const char* name : {"a", "b", "c"})
    queued.push_back(submit(*blocked.processor, name, [&order, name] {
      order.add(std::string(name) + (get_this_task_cancellation()->is_cancelled() ? " cancelled" : " ran"));
    }));
  blocked.processor->CancelAll();
  for (const auto& task : queued) EXPECT_TRUE(task->is_cancelled());
  for (const auto& task : queued) EXPECT_TRUE(task->is_ended()) << "run at once on the cancelling thread";
  EXPECT_EQ(order.names(), std::vector<std::string>{}) << "a cancelled task's function never runs";
  EXPECT_EQ(processor_probe(*blocked.processor).queued(), 0u);
  blocked.hold.open();
  EXPECT_TRUE(blocked.processor->WaitForThreads(30 * kSecond));
}

class old_policy final : public detail::thread_policy_base {
 public:
  old_policy() : thread_policy_base(testing::numbers(1, 1)) {}
  std::uint32_t InterfaceVersion(mi::interface_tag<task_processor_thread_policy_ifc>) const override { return 7; }
};

TEST(TaskProcessorConcurrency, PolicyOfAnotherVersionIsRefusedWhenAWorkerIsMade) {
  const auto processor = make_processor(std::make_shared<old_policy>(), "qel-old");
  const auto task = make_task<void>("refused", [] {});
  EXPECT_THROW(processor->Submit(as_task(task), false), WrongIfcVersion);
  EXPECT_EQ(processor_probe(*processor).queued(), 1u) << "a queued task stays queued";
  EXPECT_EQ(processor_probe(*processor).workers(), 0u);
}

class name_logger final : public mi::Exportable<performance_logger_ifc> {
 public:
  void task_finished(const std::string& name) override {
    names.add(name);
    heard.open();
  }
  void report_run(runnable_kind, const std::string&, const platform::FILETIME&, double, double, double,
                  const run_time_deltas*) override {}
  void storage_closing() override {}
  testing::order_recorder names;
  gate heard;
};

TEST(TaskProcessorConcurrency, PerformanceLoggerIsMadeOnceAndHearsFinishedTasks) {
  const auto processor = make_processor(std::make_shared<detail::std_priority_thread_policy>(), "qel-perf");
  const auto logger = std::make_shared<name_logger>();
  int made = 0;
  const auto factory = [&]() -> std::shared_ptr<performance_logger_ifc> {
    ++made;
    return logger;
  };
  EXPECT_EQ(processor->GetPerformanceLogger(factory), logger);
  EXPECT_EQ(processor->GetPerformanceLogger(factory), logger);
  EXPECT_EQ(made, 1);
  const auto empty_processor = make_processor(std::make_shared<detail::std_priority_thread_policy>(), "qel-perf-2");
  EXPECT_THROW(empty_processor->GetPerformanceLogger({}), std::bad_function_call);
  submit(*processor, "measured", [] {});
  ASSERT_TRUE(logger->heard.wait()) << "told after the task's end was signalled";
  processor->CancelAll();
  ASSERT_TRUE(processor->WaitForThreads(30 * kSecond));
  EXPECT_EQ(logger->names.names(), (std::vector<std::string>{"measured", ""}));
}

// A logger that holds the processor's last reference and drops it when it hears of a task: the
// processor then ends on its worker in the middle of the worker's loop, which must leave it
// alone afterwards (AddressSanitizer sees a use after free).
class releasing_logger final : public mi::Exportable<performance_logger_ifc> {
 public:
  void task_finished(const std::string& name) override {
    if (name.empty() || !held) return;
    std::shared_ptr<task_processor> last = std::move(held);
    last.reset();
    released.open();
  }
  void report_run(runnable_kind, const std::string&, const platform::FILETIME&, double, double, double,
                  const run_time_deltas*) override {}
  void storage_closing() override {}
  std::shared_ptr<task_processor> held;
  gate released;
};

TEST(TaskProcessorConcurrency, AProcessorReleasedByItsLoggerEndsOnItsWorker) {
  auto processor = make_processor(std::make_shared<detail::std_priority_thread_policy>(), "qel-logger-owner");
  const std::weak_ptr<task_processor> watched = processor;
  const auto logger = std::make_shared<releasing_logger>();
  processor->GetPerformanceLogger([&] { return logger; });
  logger->held = processor;
  submit(*processor, "last", [] {});
  processor.reset();
  ASSERT_TRUE(logger->released.wait());
  EXPECT_TRUE(thread::wait_for_all_threads(30 * kSecond));
  EXPECT_TRUE(watched.expired());
}

}  // namespace task_processor_test
}  // namespace qel::tasklib
