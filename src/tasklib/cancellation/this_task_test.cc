/*
 * Checks a thread's stack of cancellation entries and the sleeps, waits and callback registrations
 * built on it. scoped_push puts entries on the calling thread's stack for a scope, and worker_run
 * stacks a sleeper below a task so that cancelling the task wakes the sleeper. CancellableSleep
 * and wait_for_handles then find those entries through the registry, and the sleeper records the
 * millisecond time-outs that reach it. The stack belongs to the thread and outlives a test, so a
 * test has to leave it empty for the next one.
 */
#include "tasklib/cancellation/this_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/handleapi.h"
#include "platform/synchapi.h"
#include "platform/winerror.h"
#include "sandbox.h"
#include "tasklib/cancellation/this_task_cancellation.h"
#include "tasklib/handle_holders.h"
#include "tasklib/testing/registry_override.h"

namespace qel::tasklib {
namespace {

using platform::HANDLE;
using platform::INFINITE;

// Asks again on every call instead of keeping the pointer, so that a registry put in place by
// testing::scoped_registry is the one the helpers use.
this_task_cancellation_ifc* registry() { return get_this_task_cancellation(); }

// Puts an entry on the calling thread's stack for the lifetime of the scope.
class scoped_push {
 public:
  // The push and the later pop act on the calling thread's own stack, so the scope must end on the
  // thread that began it.
  explicit scoped_push(cancellation_ifc* entry) : entry_(entry) { registry()->push(entry); }
  // A copy would pop the same entry a second time.
  scoped_push(const scoped_push&) = delete;
  scoped_push& operator=(const scoped_push&) = delete;
  ~scoped_push() { registry()->pop(entry_); }

 private:
  // Not owned: the entry must outlive the scope, which is why the tests declare their entries
  // before the pushes.
  cancellation_ifc* entry_;
};

// The event is manual-reset (the second argument is TRUE), so a wait does not use up its signal:
// one signalled event can satisfy several waits in a test.
std::shared_ptr<wrappers::basic_handle> new_event(bool signalled) {
  return wrappers::make_shared_handle(
      platform::CreateEventW(nullptr, platform::TRUE, signalled ? platform::TRUE : platform::FALSE, nullptr));
}

// The worker side of a thread for these tests: a cancellation source that sleeps and waits so
// that wake() (an auto-reset event every wait includes) ends the wait, and records the time-outs
// it was asked for.
class test_sleeper final : public cancellation_base, public sleep_ifc_2 {
 public:
  // Auto-reset and not signalled at first. A wake() that comes before the wait is remembered and
  // ends the next wait at once; that wait uses it up, and two wakes before one wait count as one.
  test_sleeper() : wake_event_(platform::CreateEventW(nullptr, platform::FALSE, platform::FALSE, nullptr)) {}

  // The void* carries no type, so each answer is first cast to exactly the interface asked for:
  // with two bases, the sleeper part and the cancellation part lie at different addresses.
  void* query_interface(const interface_id& iid) override {
    if (iid == sleep_ifc_2::id) return static_cast<sleep_ifc_2*>(this);
    if (iid == sleep_ifc::id) return static_cast<sleep_ifc*>(this);
    return cancellation_base::query_interface(iid);
  }

  // Time-out and wake are not told apart: the result says only whether the thread's work is
  // cancelled after the wait.
  bool sleep(std::uint32_t milliseconds) override {
    record(milliseconds);
    platform::WaitForSingleObject(wake_event_.get(), milliseconds);
    return registry()->is_cancelled();
  }

  void wake() override { platform::SetEvent(wake_event_.get()); }

  // The wake event goes last, so the caller's handles keep their indexes and win when both are
  // signalled, because the lowest index is reported. WaitForMultipleObjects takes at most 64
  // handles, which leaves 63 for the caller.
  int wait_for_handles(const HANDLE* handles, std::uint32_t count, std::uint32_t milliseconds) override {
    record(milliseconds);
    std::vector<HANDLE> all(handles, handles + count);
    all.push_back(wake_event_.get());
    const auto result = platform::WaitForMultipleObjects(count + 1, all.data(), platform::FALSE, milliseconds);
    // With two handles the wake event has index 2. It must be dealt with here, since
    // wait_result_index(WAIT_OBJECT_0 + 2, 2) would count it as out of range and give wait_failed.
    if (result == platform::WAIT_OBJECT_0 + count) return registry()->is_cancelled() ? wait_cancelled : wait_woken;
    return detail::wait_result_index(result, count);
  }

  std::vector<std::uint32_t> timeouts() {
    std::lock_guard guard(lock_);
    return timeouts_;
  }

 private:
  // Called before the wait begins, so a time-out is on record even while the thread is still
  // blocked.
  void record(std::uint32_t milliseconds) {
    std::lock_guard guard(lock_);
    timeouts_.push_back(milliseconds);
  }

  wrappers::basic_handle wake_event_;
  std::mutex lock_;
  std::vector<std::uint32_t> timeouts_;
};

// A task running on a worker: the sleeper at the bottom of the stack, the task above it, and the
// callback with which every run wakes the worker when its task is cancelled.
struct worker_run {
  // The member order matters. Sleeper and task exist before they are pushed, and destruction runs
  // backwards: the callback registration goes first, then the task and the sleeper are popped, and
  // only then are the two objects destroyed.
  test_sleeper sleeper;
  cancellation_base task;
  scoped_push worker_entry{&sleeper};
  scoped_push task_entry{&task};
  // Without this callback a cancelled task would leave the worker blocked until its time-out. With
  // it, cancel() sets the wake event, the wait returns, and is_cancelled() then reports the
  // reason.
  std::shared_ptr<keep_registered> wake_on_cancel = register_cancellation_callback(&task, [this] { sleeper.wake(); });
};

// A thread that has pushed nothing gets neutral answers rather than failures: null entries, not
// cancelled, and sleeps that run without throwing.
TEST(ThisTask, ThreadWithoutStack) {
  auto* r = query<this_task_cancellation_ifc_3>(registry());
  ASSERT_NE(r, nullptr);
  cancellation_base elsewhere;
  EXPECT_FALSE(r->has_any());
  EXPECT_EQ(r->outermost(), nullptr);
  EXPECT_EQ(r->innermost(), nullptr);
  EXPECT_FALSE(r->is_cancelled());
  EXPECT_EQ(r->get_sleeper(), nullptr);
  EXPECT_FALSE(r->contains(&elsewhere));
  // There is no entry to cancel, so this has to be harmless; the calls after it still find the
  // thread not cancelled.
  r->cancel_innermost();
  EXPECT_FALSE(r->sleep(0));
  EXPECT_NO_THROW(CancellableSleep(1000));
}

// Each answer is compared with a static_cast from the newest kind, so a query that returned the
// address of the wrong base would show up.
TEST(ThisTask, RegistryAnswersForEveryKind) {
  auto* r = registry();
  auto* newest = query<this_task_cancellation_ifc_3>(r);
  ASSERT_NE(newest, nullptr);
  EXPECT_EQ(query<this_task_cancellation_ifc_2>(r), static_cast<this_task_cancellation_ifc_2*>(newest));
  EXPECT_EQ(query<this_task_cancellation_ifc>(r), static_cast<this_task_cancellation_ifc*>(newest));
  EXPECT_EQ(query<versioned_ifc>(r), static_cast<versioned_ifc*>(newest));
  EXPECT_EQ(query<sleep_ifc>(r), nullptr);
}

// The outermost entry stays the same while the innermost follows each push and pop, and a popped
// entry is no longer found by contains().
TEST(ThisTask, StackOrderAcrossNestedWork) {
  auto* r = query<this_task_cancellation_ifc_3>(registry());
  cancellation_base worker, task, nested;
  {
    scoped_push outer(&worker);
    {
      scoped_push middle(&task);
      {
        scoped_push inner(&nested);
        EXPECT_EQ(r->outermost(), &worker);
        EXPECT_EQ(r->innermost(), &nested);
        EXPECT_TRUE(r->contains(&task));
      }
      EXPECT_EQ(r->outermost(), &worker);
      EXPECT_EQ(r->innermost(), &task);
      EXPECT_FALSE(r->contains(&nested));
    }
    EXPECT_EQ(r->innermost(), &worker);
    EXPECT_TRUE(r->has_any());
  }
  EXPECT_FALSE(r->has_any());
  EXPECT_EQ(r->innermost(), nullptr);
}

// Nested work may push a second sleeper: the one nearest the bottom of the stack (the worker
// thread's) is the thread's sleeper, and a sleep goes to it.
TEST(ThisTask, TheSleeperNearestTheBottomServes) {
  auto* r = query<this_task_cancellation_ifc_3>(registry());
  cancellation_base plain, task;
  test_sleeper bottom, top;
  // An entry that cannot sleep lies at the very bottom, so the search has to pass over it to reach
  // the first sleeper.
  scoped_push first(&plain);
  scoped_push worker(&bottom);
  scoped_push running(&task);
  scoped_push nested(&top);
  EXPECT_EQ(r->get_sleeper(), static_cast<sleep_ifc*>(&bottom));
  // Waking beforehand makes the sleep return at once; 7000 microseconds arrive at the sleeper as 7
  // milliseconds.
  bottom.wake();
  CancellableSleep(7000);
  EXPECT_EQ(bottom.timeouts(), std::vector<std::uint32_t>{7});
  EXPECT_TRUE(top.timeouts().empty());
}

TEST(ThisTask, AnyCancelledEntryCancelsTheWork) {
  auto* r = registry();
  cancellation_base worker, task;
  scoped_push outer(&worker);
  scoped_push inner(&task);
  EXPECT_FALSE(r->is_cancelled());
  // Only the top entry is cancelled, yet the registry reports the whole stack as cancelled.
  r->cancel_innermost();
  EXPECT_TRUE(task.is_cancelled());
  EXPECT_FALSE(worker.is_cancelled());
  EXPECT_TRUE(r->is_cancelled());

  cancellation_base other_task;
  // A fresh entry on top must not hide the cancelled one beneath it.
  scoped_push third(&other_task);
  EXPECT_TRUE(r->is_cancelled()) << "an entry below the top is cancelled";
}

TEST(ThisTask, CallbackIsRegisteredWithEveryEntryUntilItsCookieGoes) {
  cancellation_base worker, task;
  int runs = 0;
  {
    scoped_push outer(&worker);
    scoped_push inner(&task);
    // The callback is added to both entries, so it runs once for each entry cancelled: two
    // cancellations give two runs.
    auto cookie = this_task::register_cancellation_callback([&] { ++runs; });
    task.cancel();
    EXPECT_EQ(runs, 1);
    worker.cancel();
    EXPECT_EQ(runs, 2);
  }
  // New entries are needed because the first two are cancelled, and registering in cancelled work
  // throws.
  cancellation_base later_worker, later_task;
  scoped_push outer(&later_worker);
  scoped_push inner(&later_task);
  auto cookie = this_task::register_cancellation_callback([&] { ++runs; });
  // Dropping the cookie removes the callback from both entries, so the two cancellations below
  // leave the count at 2.
  cookie.reset();
  later_task.cancel();
  later_worker.cancel();
  EXPECT_EQ(runs, 2);
}

TEST(ThisTask, RegistrationInCancelledWorkThrowsAndLeavesNoCallback) {
  cancellation_base worker, task;
  scoped_push outer(&worker);
  scoped_push inner(&task);
  task.cancel();
  int runs = 0;
  // The callback is added first and the cancellation check comes after. The cancelled task runs it
  // at once (runs is 1), then the throw takes it off the worker too.
  EXPECT_THROW(this_task::register_cancellation_callback([&] { ++runs; }), canceled_exception);
  EXPECT_EQ(runs, 1) << "the cancelled entry runs a late callback at once";
  worker.cancel();
  EXPECT_EQ(runs, 1) << "the callback was removed from the entry that was not cancelled yet";

  // Both entries are cancelled by now and each runs the late callback at once, so the count goes
  // from 1 to 3; this variant returns a cookie instead of throwing.
  auto cookie = this_task::register_cancellation_callback_without_cancelation_check([&] { ++runs; });
  EXPECT_NE(cookie, nullptr);
  EXPECT_EQ(runs, 3);
}

TEST(ThisTask, CancellableSleepConvertsTheDuration) {
  struct row {
    std::int64_t microseconds;
    std::uint32_t milliseconds;
  };
  // Microseconds are cut down to whole milliseconds, so 999 gives 0 and 2'500'999 gives 2500.
  // Negative durations give 0. A count that does not fit 32 bits becomes INFINITE; plain
  // truncation would turn 0x1'0000'0000 milliseconds into 0.
  const row rows[] = {{0, 0},
                      {-1, 0},
                      {INT64_MIN, 0},
                      {999, 0},
                      {1000, 1},
                      {2'500'999, 2500},
                      {no_timeout, INFINITE},
                      {0xFFFFFFFFLL * 1000, 0xFFFFFFFF},
                      {0x1'0000'0000LL * 1000, INFINITE}};
  // One worker serves all the rows, so its time-outs pile up and the last one belongs to the
  // current row.
  worker_run run;
  for (const row& r : rows) {
    SCOPED_TRACE(r.microseconds);
    run.sleeper.wake();  // the sleep returns at once and only records what it was asked for
    EXPECT_NO_THROW(CancellableSleep(r.microseconds));
    ASSERT_FALSE(run.sleeper.timeouts().empty());
    EXPECT_EQ(run.sleeper.timeouts().back(), r.milliseconds);
  }
}

TEST(ThisTask, CancellableSleepInCancelledWorkThrowsWithoutSleeping) {
  for (std::int64_t duration : {std::int64_t{0}, std::int64_t{-5}, no_timeout}) {
    SCOPED_TRACE(duration);
    // A fresh worker for each duration, since a cancelled task stays cancelled. The cancellation
    // also sets the wake event, so a sleep begun by mistake would end and be recorded rather than
    // hang the test.
    worker_run run;
    run.task.cancel();
    EXPECT_THROW(CancellableSleep(duration), canceled_exception);
    EXPECT_TRUE(run.sleeper.timeouts().empty());
  }
}

TEST(ThisTask, CancellableSleepWithoutSleeperIsAPlainSleep) {
  cancellation_base task;
  scoped_push entry(&task);
  EXPECT_NO_THROW(CancellableSleep(1000));
  // Even a sleep of zero length checks for cancellation.
  task.cancel();
  EXPECT_THROW(CancellableSleep(0), canceled_exception);
}

TEST(ThisTask, WaitForHandlesWithoutSleeper) {
  auto unset = new_event(false), set = new_event(true), other_set = new_event(true);
  const HANDLE bad = reinterpret_cast<HANDLE>(std::uintptr_t{0x7FFF0});
  struct row {
    const char* name;
    std::vector<HANDLE> handles;
    std::int64_t microseconds;
    int result;
  };
  // A bad handle fails the whole wait although the first handle is signalled, and an empty list
  // fails instead of timing out. 20'000 microseconds is a real wait of 20 milliseconds.
  const row rows[] = {
      {"lowest signalled", {unset->get(), set->get(), other_set->get()}, no_timeout, 1},
      {"nothing signalled, no wait", {unset->get()}, 0, wait_timed_out},
      {"nothing signalled in time", {unset->get()}, 20'000, wait_timed_out},
      {"not a handle", {set->get(), bad}, 0, wait_failed},
      {"no handles", {}, 0, wait_failed},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(wait_for_handles(r.microseconds, r.handles), r.result);
  }
}

TEST(ThisTask, WaitResultsMapToIndexTimeOutAndFailure) {
  struct row {
    std::uint32_t result;
    int index;
  };
  // With three handles the valid offsets are 0 to 2 in both ranges, so offset 3 is a failure. An
  // abandoned mutex counts as a signalled handle: WAIT_ABANDONED + 2 gives index 2.
  const row rows[] = {
      {platform::WAIT_OBJECT_0, 0},
      {platform::WAIT_OBJECT_0 + 2, 2},
      {platform::WAIT_OBJECT_0 + 3, wait_failed},
      {platform::WAIT_ABANDONED, 0},
      {platform::WAIT_ABANDONED + 2, 2},
      {platform::WAIT_ABANDONED + 3, wait_failed},
      {platform::WAIT_TIMEOUT, wait_timed_out},
      {platform::WAIT_FAILED, wait_failed},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.result);
    EXPECT_EQ(detail::wait_result_index(r.result, 3), r.index);
  }
}

TEST(ThisTask, WaitForHandlesOnAWorker) {
  auto unset = new_event(false), set = new_event(true);
  worker_run run;
  const HANDLE handles[] = {unset->get(), set->get()};
  // Index 1 is the caller's own numbering, unchanged by the wake event added to the wait.
  EXPECT_EQ(wait_for_handles(no_timeout, handles), 1);
  EXPECT_EQ(wait_for_handles(5'000, std::span(handles, 1)), wait_timed_out);
  // The task is not cancelled, so this wake is reported as wait_woken and no exception is thrown.
  run.sleeper.wake();
  EXPECT_EQ(wait_for_handles(no_timeout, std::span(handles, 1)), wait_woken);
  // One time-out for each of the three waits, in call order; 5'000 microseconds became 5
  // milliseconds.
  EXPECT_EQ(run.sleeper.timeouts(), (std::vector<std::uint32_t>{INFINITE, 5, INFINITE}));
  run.task.cancel();
  EXPECT_THROW(wait_for_handles(no_timeout, std::span(handles, 1)), canceled_exception);
}

// A registry of an older kind (as another module might supply) that knows no sleepers.
class old_registry final : public this_task_cancellation_ifc {
 public:
  // Answers only for the oldest kind and the versioned base, so a query for a newer kind gives
  // null and callers must do without get_sleeper().
  void* query_interface(const interface_id& iid) override {
    if (iid == this_task_cancellation_ifc::id) return static_cast<this_task_cancellation_ifc*>(this);
    if (iid == versioned_ifc::id) return static_cast<versioned_ifc*>(this);
    return nullptr;
  }
  void push(cancellation_ifc* e) override { local_.push(e); }
  void pop(cancellation_ifc* e) override { local_.pop(e); }
  cancellation_ifc* outermost() override { return local_.outermost(); }
  cancellation_ifc* innermost() override { return local_.innermost(); }
  bool has_any() override { return local_.has_any(); }
  bool is_cancelled() override { return local_.is_cancelled(); }
  void cancel_innermost() override { local_.cancel_innermost(); }
  void add_callback_to_all(cancellation_callback* c) override { local_.add_callback_to_all(c); }
  void remove_callback_from_all(cancellation_callback* c) override { local_.remove_callback_from_all(c); }
  bool sleep(std::uint32_t ms) override { return local_.sleep(ms); }

 private:
  // The real implementation does the work, so only the kinds offered differ from the usual
  // registry.
  cancelation_ifc_impl::this_task_cancellation local_;
};

TEST(ThisTask, RegistryOfAnOlderKindWaitsWithoutTheSleeper) {
  old_registry old;
  // Must come before worker_run: its pushes, and its pops at the end of the test, then reach the
  // same registry.
  testing::scoped_registry use_old(&old);
  auto unset = new_event(false), set = new_event(true);
  worker_run run;
  const HANDLE handles[] = {unset->get(), set->get()};
  EXPECT_EQ(wait_for_handles(no_timeout, handles), 1);
  EXPECT_EQ(wait_for_handles(0, std::span(handles, 1)), wait_timed_out);
  // The sleeper is on the stack but cannot be asked for through this registry, so both waits went
  // past it.
  EXPECT_TRUE(run.sleeper.timeouts().empty());
}

// The registry is chosen once per process, so a probe program shows the choice.
TEST(ThisTask, RegistryOfALoadedTasksModuleIsShared) {
  struct row {
    std::string arguments;
    std::string output;
  };
  const row rows[] = {{"", "local\n"}, {QEL_FAKE_TASKS_DLL, "exported\n"}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.arguments);
    // Starts at a failing value, so a status that was not filled in cannot pass as success.
    int status = -1;
    EXPECT_EQ(test::run_command(std::string(QEL_SHARED_REGISTRY_PROBE) + " " + r.arguments, &status), r.output);
    EXPECT_EQ(status, 0);
  }
}

TEST(ThisTaskConcurrency, StacksArePerThread) {
  cancellation_base mine, theirs;
  scoped_push entry(&mine);
  std::thread other([&] {
    auto* r = query<this_task_cancellation_ifc_3>(registry());
    EXPECT_FALSE(r->has_any());
    EXPECT_FALSE(r->contains(&mine));
    scoped_push their_entry(&theirs);
    EXPECT_EQ(r->innermost(), &theirs);
    // Cancellation belongs to the entry and crosses threads; the stack does not. This thread stays
    // uncancelled, while the main thread sees its own work cancelled after the join.
    mine.cancel();
    EXPECT_FALSE(r->is_cancelled()) << "another thread's cancelled work";
  });
  other.join();
  EXPECT_EQ(registry()->innermost(), &mine);
  EXPECT_TRUE(registry()->is_cancelled());
}

// The worker blocks for far longer than the test runs; a cancellation from another thread must
// end each wait with canceled_exception (a broken cancellation shows as a plain time-out).
TEST(ThisTaskConcurrency, CancellationEndsABlockedWaitPromptly) {
  // Thirty seconds in microseconds. Being static, it can be named by the lambdas below, which must
  // capture nothing to convert to function pointers.
  static constexpr std::int64_t blocking_wait = 30'000'000;
  struct row {
    const char* name;
    void (*blocking_call)(HANDLE never_signalled);
  };
  const row rows[] = {
      {"wait_for_handles", [](HANDLE h) { wait_for_handles(blocking_wait, std::span(&h, 1)); }},
      {"CancellableSleep", [](HANDLE) { CancellableSleep(blocking_wait); }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto never = new_event(false);
    std::atomic<cancellation_ifc*> running_task{nullptr};
    std::atomic<bool> canceled{false};
    std::thread worker([&] {
      worker_run run;
      // Published only when worker_run is complete, so the wake callback is already registered
      // when the main thread cancels the task.
      running_task = &run.task;
      try {
        r.blocking_call(never->get());
      } catch (const canceled_exception&) {
        canceled = true;
      }
    });
    while (running_task.load() == nullptr) std::this_thread::yield();
    platform::Sleep(20);  // most often the worker is blocked by now; either way the wait must end
    running_task.load()->cancel();
    // The flag is final only after the join; a wait that merely timed out would leave it false.
    worker.join();
    EXPECT_TRUE(canceled.load());
  }
}

}  // namespace
}  // namespace qel::tasklib
