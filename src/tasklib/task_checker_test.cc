/*
 * Drives the checker's loop with an injected clock and injected machine answers. The replaced
 * sleep advances the clock instead of waiting, so minutes of checker time pass at once, and it
 * ends the loop by throwing canceled_exception. The last test instead lets a real module run its
 * own checker thread and uses two gates to keep that thread and the test in step.
 */
#include "tasklib/task_checker.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "log/testing/log_capture.h"
#include "platform/processthreadsapi.h"
#include "tasklib/cancellation/cancellation.h"
#include "tasklib/cancellation/this_task.h"
#include "tasklib/scheduler/task_scheduler.h"
#include "tasklib/tasks_module.h"
#include "tasklib/testing/diagnostic_recorder.h"
#include "tasklib/testing/make_task.h"
#include "tasklib/testing/pool_support.h"
#include "tasklib/testing/recording_processor.h"
#include "tasklib/testing/scheduler_probe.h"
#include "tasklib/threads/thread.h"
#include "tasklib/unbiased_clock.h"

namespace qel::tasklib {
namespace task_checker_test {

using testing::scoped_task_checker_answers;
using testing::task_checker_answers;

constexpr std::int64_t kStart = 3'000'000'000'000'000;  // ticks of the injected clock
constexpr std::int64_t kSecondTicks = 10'000'000;

// The defaults hold nothing back: no debugger, all readings succeed, and the last wake-up lies
// 1'000 s before kStart, so only the quiet start delays the examination.
struct machine {
  bool debugger = false;
  bool has_tick_count = true;
  platform::NTSTATUS power_status = 0;
  std::int64_t wake_second = -1'000;  // seconds after kStart, on the machine's tick clock
};

// Runs the checker on the calling thread for `passes` passes against the machine; which passes
// (counted from 1) examined. Other threads that reach the hooks sleep as usual.
std::vector<int> examined_passes(const machine& m, int passes, std::function<void()> also = {}) {
  testing::scoped_unbiased_clock clock(kStart);
  // The answers serve the whole process, so another module's checker may call them too. Only the
  // calling thread may count passes and move the clock.
  const platform::DWORD caller = platform::GetCurrentThreadId();
  int pass = 0;
  task_checker_answers answers;
  answers.sleep = [&](std::int64_t microseconds) {
    if (platform::GetCurrentThreadId() != caller) return CancellableSleep(microseconds);
    EXPECT_EQ(microseconds, 180'000'000);
    // Throws on the sleep after the last wanted pass, so that pass has already had its chance to
    // examine. With 4 passes the fifth sleep throws.
    if (pass == passes) throw canceled_exception();
    ++pass;
    // Pass n therefore decides at kStart plus n times 180 s: 180, 360, 540 and 720 s for four
    // passes.
    clock.advance_microseconds(microseconds);
  };
  answers.debugger_present = [&] { return m.debugger; };
  // The machine's uptime runs with the injected clock, from an uptime of one day at kStart.
  answers.tick_count = [&](std::uint64_t& milliseconds) {
    // A clock tick is 100 ns, so 10'000 make a millisecond. At the second pass 3'600'000'000 ticks
    // have gone by, which gives 86'400'000 + 360'000 ms.
    milliseconds = static_cast<std::uint64_t>(86'400'000 + (clock.ticks() - kStart) / 10'000);
    return m.has_tick_count;
  };
  answers.last_wake_time = [&](std::uint64_t& wake) {
    wake = static_cast<std::uint64_t>((86'400 + m.wake_second) * kSecondTicks);
    return m.power_status;
  };
  const scoped_task_checker_answers scoped(std::move(answers));
  std::vector<int> examined;
  EXPECT_THROW(detail::run_task_checker([&] {
                 // Recorded before `also` runs, so a pass whose check throws still counts as
                 // examined.
                 examined.push_back(pass);
                 if (also) also();
               }),
               canceled_exception);
  return examined;
}

TEST(TaskChecker, ExaminesFromItsSecondPassOnlyWhenTheMachineAllows) {
  struct case_t {
    const char* name;
    machine m;
    std::vector<int> expected;
  };
  // The wake-up cases follow from passes at 180, 360, 540 and 720 s. A wake-up at 400 s leaves 140
  // s at the third pass and 320 s at the fourth, so only the fourth examines. Waking at 181 s
  // leaves 179 s at the second pass, and waking at 180 s leaves exactly the 180 s required.
  const case_t cases[] = {
      {"awake throughout: first at 360 s, then every 180 s", {}, {2, 3, 4}},
      {"debugger attached", {true, true, 0, -1'000}, {}},
      {"GetTickCount64 missing", {false, false, 0, -1'000}, {}},
      {"no last wake time", {false, true, static_cast<platform::NTSTATUS>(0xC000000D), -1'000}, {}},
      {"woke at 400 s: quiet until 180 s later", {false, true, 0, 400}, {4}},
      {"woke 179 s before the second pass", {false, true, 0, 181}, {3, 4}},
      {"woke 180 s before the second pass", {false, true, 0, 180}, {2, 3, 4}},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(examined_passes(c.m, 4), c.expected);
  }
}

TEST(TaskChecker, ExceptionsOfTheChecksAreSwallowed) {
  int calls = 0;
  // Alternates the two exception types, so the four examining passes meet each of them twice and
  // the loop must outlive both.
  const auto failing = [&] {
    if (++calls % 2 == 0) throw canceled_exception();
    throw std::runtime_error("check failed");
  };
  EXPECT_EQ(examined_passes({}, 5, failing), (std::vector<int>{2, 3, 4, 5}));
  EXPECT_EQ(calls, 4);
}

// The ids of the library's threads named "task checker" that run now.
std::set<std::uint32_t> running_checkers() {
  std::set<std::uint32_t> ids;
  // Works on a copy of the thread list. An entry whose thread object is already gone fails to lock
  // and is skipped.
  for (const auto& entry : thread::ClassData::instance().copy())
    if (const auto object = entry.object.lock(); object && object->name() == "task checker")
      ids.insert(entry.thread_id);
  return ids;
}

// A module's checker examines its global processor and its scheduler: at 360 s the processor's
// state check runs and the scheduler's dead thread is reported and replaced.
TEST(TaskCheckerConcurrency, ModuleCheckerChecksTheGlobalProcessorAndTheScheduler) {
  get_tasks_core_module();  // the process's own module, whose checker must keep to itself
  // Taken before the module under test exists, so the checkers found here belong to others and
  // keep their usual sleep.
  const std::set<std::uint32_t> others = running_checkers();
  testing::scoped_unbiased_clock clock(kStart);
  testing::gate ready;
  testing::gate third_pass;
  int passes = 0;
  task_checker_answers answers;
  answers.sleep = [&](std::int64_t microseconds) {
    if (others.count(platform::GetCurrentThreadId()) != 0) return CancellableSleep(microseconds);
    // The first sleep holds the checker back until the scheduler's thread is dead. The second
    // brings the clock to 360 s, where the examination happens. Reaching the third means that
    // examination has returned, so the test may look at its results.
    if (++passes == 1) {
      EXPECT_TRUE(ready.wait()) << "the first pass waits for the scheduler's dead thread";
    }
    if (passes > 2) {
      third_pass.open();
      // Parks the checker until the module's destruction cancels it, so no further pass disturbs
      // the results.
      return CancellableSleep(no_timeout);
    }
    clock.advance_microseconds(microseconds);
  };
  answers.debugger_present = [] { return false; };
  // A fixed uptime of one day with a wake time of 0 keeps the wake-up rule satisfied, which leaves
  // only the quiet start to delay the examination.
  answers.tick_count = [](std::uint64_t& milliseconds) {
    milliseconds = 86'400'000;
    return true;
  };
  answers.last_wake_time = [](std::uint64_t& wake) {
    wake = 0;
    return 0;
  };
  const scoped_task_checker_answers scoped(std::move(answers));
  log::test::log_capture capture;
  testing::diagnostic_recorder recorder;
  {
    const auto module = std::make_shared<detail::tasks_module_impl>();
    auto& scheduler = dynamic_cast<task_scheduler&>(*module->scheduler());
    scheduler.ScheduleTask(testing::make_task<void>("waits", [] {}), std::make_shared<testing::recording_processor>(),
                           std::make_shared<basic_single_run_sch_params>(
                               unbiased_clock::time_point(unbiased_clock::duration(never_ticks))),
                           0);
    // Must come before the gate opens, or the checker could examine a thread that is still alive.
    testing::scheduler_probe(scheduler).end_thread();
    ready.open();
    ASSERT_TRUE(third_pass.wait());
    EXPECT_TRUE(capture.contains("debug", "Check task processor state started for global_task_proc"));
    EXPECT_EQ(recorder.causes(), std::vector<std::string>{"task_scheduler: scheduler thread is ended."});
    EXPECT_FALSE(testing::scheduler_probe(scheduler).scheduler_thread()->is_ended());
  }
  // Read only after the block has destroyed the module, since `passes` is a plain int that the
  // checker thread writes. Two sleeps moved the clock and the third lasted until cancellation.
  EXPECT_EQ(passes, 3) << "the module's destruction ended its checker";
}

}  // namespace task_checker_test
}  // namespace qel::tasklib
