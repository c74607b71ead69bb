/*
 * Drives the waiter through registered waits and thread-pool wait objects, and checks when
 * callbacks run, what they are told, and when unregistering, waiting or closing returns. Callbacks
 * record what they saw in a probe on the test's stack and raise counters; the tests block on those
 * counters and hold callbacks at gates, so the order of events is forced rather than timed. The
 * waiter and its kept callback threads live on from one test to the next. A probe must outlive the
 * last callback that uses it, so counting the call is the callback's final step.
 */
#include "platform/sync/waiter.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gate.h"
#include "order_log.h"
#include "platform/errhandlingapi.h"
#include "platform/handleapi.h"
#include "platform/processthreadsapi.h"
#include "platform/synchapi.h"
#include "platform/sysinfoapi.h"
#include "platform/threadpoolapiset.h"
#include "platform/winbase.h"
#include "platform/winerror.h"

namespace qel::platform {
namespace {

using qel::test::gate;

// Counts calls; a test waits until a number is reached.
class call_count {
 public:
  // Notifies with the lock still held: a thread in wait_for() cannot return, and perhaps destroy
  // the counter, before notify_all() is done with it.
  void add() {
    std::lock_guard guard(lock_);
    ++count_;
    changed_.notify_all();
  }
  // Returns once the total has reached `n`, which may already be exceeded. The count is never
  // reset, so a second round waits for 2, not for 1 again.
  void wait_for(int n) {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return count_ >= n; });
  }
  int value() {
    std::lock_guard guard(lock_);
    return count_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int count_ = 0;
};

using qel::test::order_log;

// What one registered wait's callback saw on each call.
struct wait_probe {
  HANDLE wait = nullptr;  // written before the wait is armed
  // Guards `timed_out` and `seen`, which callback threads write and the test reads.
  std::mutex lock;
  std::vector<BOOLEAN> timed_out;
  std::vector<detail::wait_entry::status> seen;  // the registration's state inside the callback
  call_count calls;
  // Raised before the gate, while `calls` is raised after it: entered 1 with calls 0 means that
  // the callback is being held.
  call_count entered;
  gate* hold = nullptr;  // when set, each call waits for it
  order_log* log = nullptr;
};

// The order of the steps matters. The records are written and the lock is left before the gate, so
// a test can look at them while the callback is held; the log entry comes before the count, so it
// is there once wait_for() returns. When `calls` goes up the callback has not quite returned, and
// the waiter still lists its thread as running.
void probe_callback(PVOID context, BOOLEAN timed_out) {
  auto* probe = static_cast<wait_probe*>(context);
  {
    std::lock_guard guard(probe->lock);
    probe->timed_out.push_back(timed_out);
    if (auto status = detail::registered_wait_status(probe->wait)) probe->seen.push_back(*status);
  }
  probe->entered.add();
  if (probe->hold != nullptr) probe->hold->pass();
  if (probe->log != nullptr) probe->log->add("callback returns");
  probe->calls.add();
}

BOOL register_probe(wait_probe& probe, HANDLE object, ULONG milliseconds, ULONG flags) {
  return RegisterWaitForSingleObject(&probe.wait, object, probe_callback, &probe, milliseconds, flags);
}

// Registers each probe on `blocker`, a set manual-reset event, and returns once every callback
// runs and waits for `hold`.
void hold_callbacks(std::vector<wait_probe>& probes, HANDLE blocker, gate& hold) {
  for (auto& probe : probes) {
    // Set before registering: the blocker is already signalled, so the callback may run before
    // register_probe() returns.
    probe.hold = &hold;
    ASSERT_TRUE(register_probe(probe, blocker, INFINITE, WT_EXECUTEONLYONCE));
  }
  // The manual-reset blocker stays set and so releases all the waits. Once each has entered, as
  // many callback threads are occupied as there are probes.
  for (auto& probe : probes) probe.entered.wait_for(1);
}

// Counts the names that do not begin with a dot; a folder that cannot be opened counts as 0. For
// /proc/self/fd the descriptor opened here is counted too, equally in each reading, so comparing
// two readings is unaffected.
std::size_t entries_of(const char* folder) {
  std::size_t count = 0;
  if (DIR* dir = ::opendir(folder)) {
    while (const dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
  }
  return count;
}

TEST(Waiter, RefusesWhatIsNotAWaitableObject) {
  HANDLE closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  CloseHandle(closed);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  wait_probe registered;
  // A live registration on an event that is never set: it supplies a valid handle of the wrong
  // kind for the table, and its callback count must still be 0 at the end.
  ASSERT_TRUE(register_probe(registered, event, INFINITE, WT_EXECUTEONLYONCE));
  struct row {
    const char* name;
    HANDLE object;
    ULONG flags;
    DWORD error;
  };
  for (const row& r : {row{"closed event", closed, WT_EXECUTEONLYONCE, ERROR_INVALID_HANDLE},
                       row{"null", nullptr, WT_EXECUTEONLYONCE, ERROR_INVALID_HANDLE},
                       row{"a wait handle", registered.wait, WT_EXECUTEONLYONCE, ERROR_INVALID_HANDLE},
                       row{"unknown flag", event, WT_EXECUTEONLYONCE | 0x4, ERROR_INVALID_PARAMETER}}) {
    SCOPED_TRACE(r.name);
    wait_probe probe;
    // Cleared so that an error left by an earlier call cannot pass for the expected one.
    SetLastError(0);
    EXPECT_FALSE(register_probe(probe, r.object, INFINITE, r.flags));
    EXPECT_EQ(GetLastError(), r.error);
  }
  EXPECT_TRUE(UnregisterWaitEx(registered.wait, INVALID_HANDLE_VALUE));
  // The first call ended the registration, so the same handle now names nothing. The event below
  // is the opposite case: an open handle, but not one of a registration.
  EXPECT_FALSE(UnregisterWaitEx(registered.wait, INVALID_HANDLE_VALUE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(UnregisterWaitEx(event, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(registered.calls.value(), 0);
  CloseHandle(event);
}

TEST(WaiterConcurrency, CallbacksWithAndWithoutTheOneShotFlag) {
  struct row {
    const char* name;
    BOOL manual;
    BOOL signalled_before;
    // Whether the event is set after registering, so that the wake-up and not only the first look
    // at the object can fire the wait.
    bool signal_after;
    ULONG milliseconds;
    ULONG flags;
    BOOLEAN timed_out;
    int calls;  // awaited; exactly this many for a one-shot wait
  };
  for (const row& r : {
           row{"signalled before", FALSE, TRUE, false, INFINITE, WT_EXECUTEONLYONCE, FALSE, 1},
           row{"signalled after", FALSE, FALSE, true, INFINITE, WT_EXECUTEONLYONCE, FALSE, 1},
           row{"signalled within the time-out", FALSE, FALSE, true, 60'000, WT_EXECUTEONLYONCE, FALSE, 1},
           row{"time-out 0", FALSE, FALSE, false, 0, WT_EXECUTEONLYONCE, TRUE, 1},
           row{"time-out 20 ms", TRUE, FALSE, false, 20, WT_EXECUTEONLYONCE, TRUE, 1},
           row{"repeating on a manual-reset event", TRUE, TRUE, false, INFINITE, WT_EXECUTEDEFAULT, FALSE, 3},
           row{"repeating time-out", FALSE, FALSE, false, 1, WT_EXECUTEDEFAULT, TRUE, 3},
       }) {
    SCOPED_TRACE(r.name);
    HANDLE event = CreateEventW(nullptr, r.manual, r.signalled_before, nullptr);
    wait_probe probe;
    ASSERT_TRUE(register_probe(probe, event, r.milliseconds, r.flags));
    if (r.signal_after) SetEvent(event);
    probe.calls.wait_for(r.calls);
    // Blocks until no callback runs. A repeating wait would otherwise go on firing into a probe
    // that is about to leave the scope.
    ASSERT_TRUE(UnregisterWaitEx(probe.wait, INVALID_HANDLE_VALUE));
    const bool one_shot = r.flags == WT_EXECUTEONLYONCE;
    std::lock_guard guard(probe.lock);
    if (one_shot) {
      EXPECT_EQ(probe.calls.value(), 1);
    }
    // A repeating wait may fire again between the third call and the unregistration, so its calls
    // are only bounded from below.
    EXPECT_GE(probe.timed_out.size(), static_cast<std::size_t>(r.calls));
    for (BOOLEAN flag : probe.timed_out) EXPECT_EQ(flag, r.timed_out);
    // Inside its callback a one-shot wait is no longer armed; a repeating one stays armed.
    ASSERT_FALSE(probe.seen.empty());
    EXPECT_EQ(probe.seen.front().armed, !one_shot);
    // Only the recording thread itself: the waiter passes over a repeating entry while a callback
    // of it is pending or running, so its calls never overlap.
    EXPECT_EQ(probe.seen.front().running.size(), 1u);
    // A signalled auto-reset event was acquired by the wait.
    if (!r.manual && !r.timed_out) {
      // A time-out of 0 only polls. WAIT_TIMEOUT shows that the event is reset, since the waiter
      // calls acquire() before it makes the callback due.
      EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    }
    CloseHandle(event);
  }
}

DWORD return_at_once(LPVOID) { return 7; }

TEST(WaiterConcurrency, WaitsForThreadsAndProcessesAsWaitForSingleObjectDoes) {
  DWORD tid = 0;
  // Suspended, so that it cannot end before its wait is registered. The child process may end
  // before or after its registration; the callback is due either way.
  HANDLE thread = CreateThread(nullptr, 0, return_at_once, nullptr, CREATE_SUSPENDED, &tid);
  ASSERT_NE(thread, nullptr);
  PROCESS_INFORMATION child{};
  ASSERT_TRUE(create_process_with_arguments(L"/bin/sh", {L"-c", L"exit 3"}, &child));
  struct row {
    const char* name;
    HANDLE object;
  };
  for (const row& r : {row{"thread", thread}, row{"process", child.hProcess}}) {
    SCOPED_TRACE(r.name);
    wait_probe probe;
    ASSERT_TRUE(register_probe(probe, r.object, INFINITE, WT_EXECUTEONLYONCE));
    if (r.object == thread) ResumeThread(thread);
    probe.calls.wait_for(1);
    // Ended threads and processes stay signalled, so the waiter's own wait has used nothing up.
    EXPECT_EQ(WaitForSingleObject(r.object, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(UnregisterWaitEx(probe.wait, INVALID_HANDLE_VALUE));
    std::lock_guard guard(probe.lock);
    EXPECT_EQ(probe.timed_out, std::vector<BOOLEAN>{FALSE});
  }
  CloseHandle(thread);
  CloseHandle(child.hProcess);
  CloseHandle(child.hThread);
}

TEST(WaiterConcurrency, BlockingUnregistrationWaitsForTheRunningCallback) {
  // Auto-reset and already set: the callback starts without further help and then stops at the
  // gate.
  HANDLE event = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  gate hold;
  order_log log;
  wait_probe probe;
  probe.hold = &hold;
  probe.log = &log;
  ASSERT_TRUE(register_probe(probe, event, INFINITE, WT_EXECUTEONLYONCE));
  probe.entered.wait_for(1);
  call_count started;
  std::thread unregistering([&] {
    log.add("unregistering");
    started.add();
    EXPECT_TRUE(UnregisterWaitEx(probe.wait, INVALID_HANDLE_VALUE));
    log.add("unregistered");
  });
  // The callback is held until the unregistration has begun.
  started.wait_for(1);
  hold.open();
  unregistering.join();
  // "unregistering" is logged before the gate opens, so it must be first. "unregistered" can be
  // last only if the call outlasted the callback, whether it began to block before or after the
  // gate opened.
  EXPECT_EQ(log.entries(), (std::vector<std::string>{"unregistering", "callback returns", "unregistered"}));
  CloseHandle(event);
}

TEST(WaiterConcurrency, NonBlockingUnregistrationDoesNotWait) {
  HANDLE event = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  // Manual-reset, so it stays set once the callbacks have ended and has to be reset for each row.
  HANDLE ended = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  struct row {
    const char* name;
    HANDLE completion;
    BOOL result;
    DWORD error;
  };
  for (const row& r : {row{"null", nullptr, FALSE, ERROR_IO_PENDING}, row{"an event", ended, TRUE, 0}}) {
    SCOPED_TRACE(r.name);
    ResetEvent(ended);
    // The previous row's wait reset this auto-reset event; without setting it again the second
    // callback would never start.
    SetEvent(event);
    gate hold;
    wait_probe probe;
    probe.hold = &hold;
    ASSERT_TRUE(register_probe(probe, event, INFINITE, WT_EXECUTEONLYONCE));
    probe.entered.wait_for(1);
    // The callback is still held: the call returns while it runs.
    SetLastError(0);
    // With null the running callback is reported as FALSE and ERROR_IO_PENDING; with an event the
    // call succeeds and leaves the last error at 0.
    EXPECT_EQ(UnregisterWaitEx(probe.wait, r.completion), r.result);
    EXPECT_EQ(GetLastError(), r.error);
    // Still 0, so the call above did return before the callback. The completion event must not be
    // set yet either.
    EXPECT_EQ(probe.calls.value(), 0);
    EXPECT_EQ(WaitForSingleObject(ended, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    hold.open();
    // Also needed in the row without an event: the probe and the gate go out of scope below, and
    // the callback uses both until it has counted itself.
    probe.calls.wait_for(1);
    if (r.completion == ended) {
      // Waits instead of polling, because the call is counted inside the callback and the event is
      // set only after the callback has returned.
      EXPECT_EQ(WaitForSingleObject(ended, INFINITE), WAIT_OBJECT_0);
    }
  }
  CloseHandle(ended);
  CloseHandle(event);
}

// Unregisters its own wait from inside the callback.
struct self_unregistering {
  HANDLE wait = nullptr;
  HANDLE completion = nullptr;
  // This and `error` are written before `calls` is raised and read after waiting for it; the
  // counter's lock orders the two threads.
  BOOL result = FALSE;
  DWORD error = 0;
  call_count calls;
};

void unregister_self(PVOID context, BOOLEAN) {
  auto* self = static_cast<self_unregistering*>(context);
  SetLastError(0);
  self->result = UnregisterWaitEx(self->wait, self->completion);
  self->error = GetLastError();
  self->calls.add();
}

TEST(WaiterConcurrency, UnregistrationFromTheCallbackItselfDoesNotWait) {
  struct row {
    const char* name;
    HANDLE completion;
    BOOL result;
    DWORD error;
  };
  // The blocking form leaves out the callback on the calling thread, which would otherwise wait
  // for itself, and succeeds. The null form counts that callback as still running and reports it
  // as pending.
  for (const row& r : {row{"blocking", INVALID_HANDLE_VALUE, TRUE, 0}, row{"null", nullptr, FALSE, ERROR_IO_PENDING}}) {
    SCOPED_TRACE(r.name);
    HANDLE event = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    self_unregistering self;
    self.completion = r.completion;
    ASSERT_TRUE(RegisterWaitForSingleObject(&self.wait, event, unregister_self, &self, INFINITE, WT_EXECUTEONLYONCE));
    self.calls.wait_for(1);
    EXPECT_EQ(self.result, r.result);
    EXPECT_EQ(self.error, r.error);
    // The registration ended with the call inside the callback, even in the row where that call
    // returned FALSE.
    EXPECT_FALSE(UnregisterWaitEx(self.wait, INVALID_HANDLE_VALUE));
    CloseHandle(event);
  }
}

TEST(WaiterConcurrency, BlockedCallbacksDelayNoOtherWait) {
  // More blocked callbacks than the callback threads kept idle.
  constexpr unsigned blocked = detail::kept_callback_threads + 2;
  HANDLE blocker = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  gate hold;
  std::vector<wait_probe> held(blocked);
  // With 4 threads kept, 6 callbacks are held here, so the waiter has had to start threads beyond
  // the kept ones.
  hold_callbacks(held, blocker, hold);
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  wait_probe other;
  ASSERT_TRUE(register_probe(other, event, INFINITE, WT_EXECUTEONLYONCE));
  SetEvent(event);
  other.calls.wait_for(1);  // while every held callback still blocks
  // Shows that `other` ran beside the held callbacks and not after one of them had returned.
  for (auto& probe : held) EXPECT_EQ(probe.calls.value(), 0);
  hold.open();
  for (auto& probe : held) EXPECT_TRUE(UnregisterWaitEx(probe.wait, INVALID_HANDLE_VALUE));
  for (auto& probe : held) EXPECT_EQ(probe.calls.value(), 1);
  EXPECT_TRUE(UnregisterWaitEx(other.wait, INVALID_HANDLE_VALUE));
  CloseHandle(event);
  CloseHandle(blocker);
}

void count_tp_call(PTP_CALLBACK_INSTANCE, PVOID context, PTP_WAIT, TP_WAIT_RESULT) {
  static_cast<call_count*>(context)->add();
}

TEST(WaiterConcurrency, NoThreadOrDescriptorIsLeftAfterAThousandRegistrations) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // Warm up: the waiter and the callback threads it keeps.
  {
    // Holding as many callbacks at once as threads are kept makes the waiter start them all.
    // Without this their first start would fall after the counts below and look like a leak.
    gate hold;
    std::vector<wait_probe> warm(detail::kept_callback_threads);
    HANDLE set = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    hold_callbacks(warm, set, hold);
    hold.open();
    for (auto& probe : warm) UnregisterWaitEx(probe.wait, INVALID_HANDLE_VALUE);
    CloseHandle(set);
  }
  const std::size_t threads = entries_of("/proc/self/task");
  const std::size_t descriptors = entries_of("/proc/self/fd");
  for (int i = 0; i < 1000; ++i) {
    // 250 rounds of each kind share one auto-reset event. Every kind that sets it also has its
    // wait consume it, so the next round finds it unsignalled.
    switch (i % 4) {
      case 0: {  // signalled
        wait_probe probe;
        ASSERT_TRUE(register_probe(probe, event, INFINITE, WT_EXECUTEONLYONCE));
        SetEvent(event);
        probe.calls.wait_for(1);
        ASSERT_TRUE(UnregisterWaitEx(probe.wait, INVALID_HANDLE_VALUE));
        break;
      }
      case 1: {  // timed out
        wait_probe probe;
        // The waiter looks at the object before the deadline, so this times out only because the
        // event is not set.
        ASSERT_TRUE(register_probe(probe, event, 0, WT_EXECUTEONLYONCE));
        probe.calls.wait_for(1);
        ASSERT_TRUE(UnregisterWaitEx(probe.wait, INVALID_HANDLE_VALUE));
        break;
      }
      case 2: {  // unregistered before anything happened
        wait_probe probe;
        ASSERT_TRUE(register_probe(probe, event, INFINITE, WT_EXECUTEONLYONCE));
        // Null does not block, yet the call succeeds here: no callback is running, so nothing is
        // pending.
        ASSERT_TRUE(UnregisterWaitEx(probe.wait, nullptr));
        break;
      }
      default: {  // a thread-pool wait object
        call_count calls;
        PTP_WAIT wait = CreateThreadpoolWait(count_tp_call, &calls, nullptr);
        ASSERT_NE(wait, nullptr);
        SetThreadpoolWait(wait, event, nullptr);
        SetEvent(event);
        calls.wait_for(1);
        // Closing does not wait for callbacks; this does, and the count alone shows only that the
        // callback is about to return.
        WaitForThreadpoolWaitCallbacks(wait, FALSE);
        CloseThreadpoolWait(wait);
      }
    }
  }
  // Callback threads beyond those kept end on their own: never more than before.
  EXPECT_LE(entries_of("/proc/self/task"), threads);
  EXPECT_LE(entries_of("/proc/self/fd"), descriptors);
  CloseHandle(event);
}

// The callback threads' moments as a test sees them: whether a thread was started for each
// callback made due, and the first thread back from a callback, held on its way to the due
// callbacks until the test lets it go.
class waiter_recorder {
 public:
  // Called under wait_lock(), so it must only record: blocking here would stop every wait. The
  // recorder's own lock is taken inside that one, and no method here takes wait_lock() in turn.
  void made_due(bool started_thread) {
    std::lock_guard guard(lock_);
    started_.push_back(started_thread);
    changed_.notify_all();
  }
  // Called with wait_lock() left, so the thread can be parked here while the waiter goes on. The
  // request is cleared first: one thread is held and later ones pass straight through.
  void returning() {
    std::unique_lock guard(lock_);
    if (!hold_next_) return;
    hold_next_ = false;
    held_ = true;
    changed_.notify_all();
    changed_.wait(guard, [&] { return !held_; });
  }
  void hold_next_returning() {
    std::lock_guard guard(lock_);
    hold_next_ = true;
  }
  // After this the thread stays parked until let_go(); a test that skipped let_go() would lose
  // that callback thread.
  void wait_until_held() {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return held_; });
  }
  void let_go() {
    std::lock_guard guard(lock_);
    held_ = false;
    changed_.notify_all();
  }
  // Of the `n`-th callback made due (from 1), whether a thread was started for it.
  bool started_for(std::size_t n) {
    // Waits for the callback to become due, so it may be asked early: started_for(2) blocks until
    // two entries exist and then reads index 1.
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return started_.size() >= n; });
    return started_[n - 1];
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  // In the order in which callbacks became due while the recorder was installed; never cleared.
  std::vector<bool> started_;
  bool hold_next_ = false;
  bool held_ = false;
};

// Global because the moments are plain function pointers: their lambdas cannot capture a recorder.
waiter_recorder g_recorder;
constexpr detail::waiter_moments kRecorded{[] { g_recorder.returning(); },
                                           [](bool started) { g_recorder.made_due(started); }};

// A callback thread that has returned from a callback but not yet taken the next one is neither
// idle nor busy: a callback made due meanwhile is its, and no thread is started for it.
TEST(WaiterConcurrency, ACallbackDueWhileAThreadReturnsFromOneIsLeftToThatThread) {
  gate hold;
  std::vector<wait_probe> held(detail::kept_callback_threads);  // no thread is idle now
  HANDLE set = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  hold_callbacks(held, set, hold);
  HANDLE first = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE second = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  wait_probe before, after;
  // Installed only after the held callbacks have entered, so they are not recorded and `before` is
  // number 1.
  detail::g_waiter_moments.store(&kRecorded);
  // The held callbacks cannot return while the gate is closed, so the next thread back is the one
  // that ran `before`.
  g_recorder.hold_next_returning();
  ASSERT_TRUE(register_probe(before, first, INFINITE, WT_EXECUTEONLYONCE));
  SetEvent(first);
  ASSERT_TRUE(g_recorder.started_for(1));  // every thread was busy
  g_recorder.wait_until_held();            // back from `before`'s callback
  ASSERT_TRUE(register_probe(after, second, INFINITE, WT_EXECUTEONLYONCE));
  SetEvent(second);
  // Nobody is idle, but one thread is returning and no callback is promised to it yet (0 < 1), so
  // the waiter promises it this one instead of starting a thread.
  EXPECT_FALSE(g_recorder.started_for(2));
  g_recorder.let_go();
  after.calls.wait_for(1);  // run by the thread it was left to
  EXPECT_EQ(before.calls.value(), 1);
  hold.open();
  for (wait_probe* probe : {&before, &after}) UnregisterWaitEx(probe->wait, INVALID_HANDLE_VALUE);
  for (auto& probe : held) UnregisterWaitEx(probe.wait, INVALID_HANDLE_VALUE);
  // A callback thread that read the pointer just before this may still call the recorder, which is
  // a global and so still there.
  detail::g_waiter_moments.store(nullptr);
  for (HANDLE event : {set, first, second}) CloseHandle(event);
}

// What a thread-pool wait's callback saw.
struct tp_probe {
  std::mutex lock;
  std::vector<TP_WAIT_RESULT> results;
  // The wait object handed to each call, to be compared with the one that was created.
  std::vector<PTP_WAIT> waits;
  call_count calls;
  call_count entered;
  gate* hold = nullptr;
  order_log* log = nullptr;
};

void tp_probe_callback(PTP_CALLBACK_INSTANCE instance, PVOID context, PTP_WAIT wait, TP_WAIT_RESULT result) {
  auto* probe = static_cast<tp_probe*>(context);
  EXPECT_NE(instance, nullptr);
  {
    std::lock_guard guard(probe->lock);
    probe->results.push_back(result);
    probe->waits.push_back(wait);
  }
  probe->entered.add();
  if (probe->hold != nullptr) probe->hold->pass();
  if (probe->log != nullptr) probe->log->add("callback returns");
  probe->calls.add();
}

// Counts units of 100 ns: negative is relative, so -10'000 is 1 ms from now, and positive is an
// absolute system time. The cast to unsigned keeps the bits, and deadline_of() casts them back to
// the same signed value.
FILETIME filetime_of(LONGLONG value) { return u64_to_filetime(static_cast<ULONGLONG>(value)); }

TEST(WaiterConcurrency, ThreadpoolWaitFiresOncePerSettingAndReArms) {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  // Read once for the whole table. The row 200'000 units (20 ms) ahead may have passed by the time
  // it is set; deadline_of() then clamps the rest to 0 and the result is still a time-out.
  const auto now_value = static_cast<LONGLONG>(filetime_to_u64(now));
  struct row {
    const char* name;
    bool signalled;
    bool with_timeout;
    LONGLONG timeout;
    TP_WAIT_RESULT result;
  };
  for (const row& r : {
           // Without a time-out a null pointer is passed, which means no deadline, whereas a
           // FILETIME of 0 is due at once. A signalled event still wins over a time-out of 0,
           // since its state is checked first.
           row{"signalled, no time-out", true, false, 0, WAIT_OBJECT_0},
           row{"signalled, time-out 0", true, true, 0, WAIT_OBJECT_0},
           row{"time-out 0", false, true, 0, WAIT_TIMEOUT},
           row{"relative 1 ms", false, true, -10'000, WAIT_TIMEOUT},
           row{"absolute, passed", false, true, now_value - 10'000'000, WAIT_TIMEOUT},
           row{"absolute, 20 ms ahead", false, true, now_value + 200'000, WAIT_TIMEOUT},
       }) {
    SCOPED_TRACE(r.name);
    HANDLE event = CreateEventW(nullptr, FALSE, r.signalled, nullptr);
    tp_probe probe;
    PTP_WAIT wait = CreateThreadpoolWait(tp_probe_callback, &probe, nullptr);
    ASSERT_NE(wait, nullptr);
    // Set twice: the second setting replaces the first, and each fires once.
    for (int round = 1; round <= 2; ++round) {
      FILETIME timeout = filetime_of(r.timeout);
      // The first round's wait reset the event.
      if (round == 2 && r.signalled) SetEvent(event);
      SetThreadpoolWait(wait, event, r.with_timeout ? &timeout : nullptr);
      probe.calls.wait_for(round);
      WaitForThreadpoolWaitCallbacks(wait, FALSE);
    }
    CloseThreadpoolWait(wait);
    std::lock_guard guard(probe.lock);
    // Exactly two results: a setting that fired twice would add a third.
    EXPECT_EQ(probe.results, (std::vector<TP_WAIT_RESULT>{r.result, r.result}));
    EXPECT_EQ(probe.waits, (std::vector<PTP_WAIT>{wait, wait}));
    CloseHandle(event);
  }
}

TEST(WaiterConcurrency, ThreadpoolWaitSetWithNullHandleStopsWaiting) {
  struct row {
    const char* name;
    HANDLE stop_with;
    DWORD error;
  };
  for (const row& r :
       {row{"null handle", nullptr, 0},
        row{"handle that is not waitable", reinterpret_cast<HANDLE>(0x7FFFFFF0), ERROR_INVALID_HANDLE}}) {
    SCOPED_TRACE(r.name);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    tp_probe probe;
    PTP_WAIT wait = CreateThreadpoolWait(tp_probe_callback, &probe, nullptr);
    ASSERT_NE(wait, nullptr);
    // One minute (600'000'000 units of 100 ns), far longer than the test takes, so a time-out does
    // not cause a call.
    FILETIME minute = filetime_of(-600'000'000);
    SetThreadpoolWait(wait, event, &minute);
    SetLastError(0);
    // Both handles disarm the wait. Null does so without touching the last error; the unknown one
    // fails its lookup first, which leaves ERROR_INVALID_HANDLE.
    SetThreadpoolWait(wait, r.stop_with, nullptr);
    EXPECT_EQ(GetLastError(), r.error);
    SetEvent(event);
    // A later wait on the same object: the waiter takes armed waits in order, so a wait still
    // armed would have been made due before this one's callback runs.
    wait_probe later;
    ASSERT_TRUE(register_probe(later, event, INFINITE, WT_EXECUTEONLYONCE));
    later.calls.wait_for(1);
    EXPECT_TRUE(UnregisterWaitEx(later.wait, INVALID_HANDLE_VALUE));
    WaitForThreadpoolWaitCallbacks(wait, FALSE);
    EXPECT_EQ(probe.calls.value(), 0);
    CloseThreadpoolWait(wait);
    CloseHandle(event);
  }
}

TEST(WaiterConcurrency, WaitForThreadpoolWaitCallbacksRunsOrDropsWhatIsDue) {
  for (const BOOL cancel : {FALSE, TRUE}) {
    SCOPED_TRACE(cancel);
    // Every callback thread the waiter may start is held, so the next callback stays due.
    gate hold;
    HANDLE blocker = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    // As many as the waiter may run at once. With no thread idle or returning and the bound
    // reached, the next callback can only be queued.
    std::vector<wait_probe> held(detail::max_callback_threads);
    hold_callbacks(held, blocker, hold);
    HANDLE event = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    order_log log;
    tp_probe probe;
    probe.log = &log;
    PTP_WAIT wait = CreateThreadpoolWait(tp_probe_callback, &probe, nullptr);
    SetThreadpoolWait(wait, event, nullptr);
    // The waiter makes the callback due without telling anyone: its state is watched.
    while (detail::threadpool_wait_status(wait).pending == 0) std::this_thread::yield();
    EXPECT_TRUE(detail::threadpool_wait_status(wait).running.empty());
    if (cancel) {
      // The queued callback is dropped first, so nothing is pending or running and the wait ends.
      // The gate opens only afterwards: had the call waited for the callback, it would never
      // return.
      WaitForThreadpoolWaitCallbacks(wait, TRUE);  // returns although no thread is free
      log.add("waited");
      hold.open();
    } else {
      call_count started;
      std::thread waiting([&] {
        log.add("waiting");
        started.add();
        // Blocks while the callback is pending as well as while it runs, so it can end only after
        // the gate has freed a thread.
        WaitForThreadpoolWaitCallbacks(wait, FALSE);
        log.add("waited");
      });
      started.wait_for(1);
      hold.open();
      waiting.join();
    }
    for (auto& held_probe : held) EXPECT_TRUE(UnregisterWaitEx(held_probe.wait, INVALID_HANDLE_VALUE));
    WaitForThreadpoolWaitCallbacks(wait, FALSE);
    CloseThreadpoolWait(wait);
    const auto expected =
        cancel ? std::vector<std::string>{"waited"} : std::vector<std::string>{"waiting", "callback returns", "waited"};
    // When cancelled there is no "callback returns", although threads became free afterwards: a
    // dropped callback is not run later.
    EXPECT_EQ(log.entries(), expected);
    CloseHandle(event);
    CloseHandle(blocker);
  }
}

TEST(WaiterConcurrency, ClosedThreadpoolWaitLivesUntilItsCallbackReturns) {
  HANDLE event = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  gate hold;
  tp_probe probe;
  probe.hold = &hold;
  PTP_WAIT wait = CreateThreadpoolWait(tp_probe_callback, &probe, nullptr);
  SetThreadpoolWait(wait, event, nullptr);
  probe.entered.wait_for(1);
  // Gives up the object's reference to itself while its callback runs. The callback thread's own
  // reference keeps the entry, and with it the function being executed, until the call has
  // returned.
  CloseThreadpoolWait(wait);
  hold.open();
  probe.calls.wait_for(1);
  std::lock_guard guard(probe.lock);
  EXPECT_EQ(probe.results, std::vector<TP_WAIT_RESULT>{WAIT_OBJECT_0});
  CloseHandle(event);
}

TEST(Waiter, ThreadpoolWaitRefusesAnEnvironment) {
  tp_probe probe;
  SetLastError(0);
  // Any environment other than null is refused without being looked at, so the address of the
  // probe will do.
  EXPECT_EQ(CreateThreadpoolWait(tp_probe_callback, &probe, reinterpret_cast<PTP_CALLBACK_ENVIRON>(&probe)), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(CreateThreadpoolWait(nullptr, &probe, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace qel::platform
