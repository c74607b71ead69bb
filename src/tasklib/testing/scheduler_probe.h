// Test hooks for the scheduler: what it keeps to itself, and a tracker of its thread's passes so
// that a test moves the injected clock, wakes the thread and waits for a pass that saw the move.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <vector>

#include "platform/processthreadsapi.h"
#include "qel_test_hooks.h"
#include "tasklib/scheduler/task_scheduler.h"
#include "tasklib/threads/thread.h"

#if QEL_TEST_HOOKS
namespace qel::tasklib::testing {

class scheduler_probe {
 public:
  explicit scheduler_probe(task_scheduler& scheduler) : scheduler_(scheduler) {}
  std::size_t entries() {
    std::lock_guard guard(scheduler_.lock_);
    return scheduler_.EntryCount_NoLock();
  }
  // Of them, those kept in the index by their moment.
  std::size_t indexed() {
    std::lock_guard guard(scheduler_.lock_);
    return scheduler_.index_.size();
  }
  void add_entry(std::shared_ptr<task_scheduler::TaskParams> entry) {
    std::lock_guard guard(scheduler_.lock_);
    scheduler_.Add_NoLock(std::move(entry));
  }
  std::int64_t first_schedule_time() {
    std::lock_guard guard(scheduler_.lock_);
    return scheduler_.first_schedule_time_;
  }
  void seed(std::uint32_t value) {
    std::lock_guard guard(scheduler_.lock_);
    scheduler_.random_engine_.seed(value);
  }
  std::shared_ptr<thread> scheduler_thread() { return scheduler_.scheduler_thread_.lock(); }
  // Ends the scheduler thread and keeps it installed, as a thread that died would be.
  void end_thread() {
    if (const auto worker = scheduler_thread()) worker->cancel_and_wait_exit();
  }
  // Ends the thread and forgets it.
  void drop_thread() {
    end_thread();
    scheduler_.scheduler_thread_.assign(nullptr);
  }
  std::shared_ptr<thread> get_scheduler_thread() { return scheduler_.GetSchedulerThread(); }
  void check_scheduler_state() { scheduler_.check_scheduler_state(); }

 private:
  task_scheduler& scheduler_;
};

// Counts the passes of one scheduler's thread while it lives.
class pass_tracker {
 public:
  explicit pass_tracker(const task_scheduler& scheduler) {
    std::lock_guard guard(state().lock);
    state().target = &scheduler;
    state().started = state().finished = 0;
    state().sleeps.clear();
    state().threads.clear();
    set_scheduler_pass_hook(&hook);
  }
  ~pass_tracker() {
    release_pass();
    set_scheduler_pass_hook(nullptr);
    std::lock_guard guard(state().lock);
    state().target = nullptr;
  }
  pass_tracker(const pass_tracker&) = delete;
  pass_tracker& operator=(const pass_tracker&) = delete;

  std::uint64_t started() {
    std::lock_guard guard(state().lock);
    return state().started;
  }
  // Waits (at most 30 s) until pass `number` (counted from 1) has finished; false on time-out.
  bool wait_finished(std::uint64_t number) {
    std::unique_lock guard(state().lock);
    return state().changed.wait_for(guard, std::chrono::seconds(30), [&] { return state().finished >= number; });
  }
  // Wakes the scheduler and waits for a pass that began after the call; the sleep it chose.
  std::int64_t next_pass(task_scheduler_ifc& scheduler) {
    const std::uint64_t number = started() + 1;
    scheduler.WakeUp();
    if (!wait_finished(number)) return -1;
    std::lock_guard guard(state().lock);
    return state().last_sleep;
  }
  std::int64_t last_sleep() {
    std::lock_guard guard(state().lock);
    return state().last_sleep;
  }
  std::uint64_t finished() {
    std::lock_guard guard(state().lock);
    return state().finished;
  }
  // The ids of the threads that began a pass, in ascending order.
  std::vector<std::uint32_t> threads() {
    std::lock_guard guard(state().lock);
    return {state().threads.begin(), state().threads.end()};
  }
  // The next pass to begin waits at its very start, before it looks at anything, until
  // release_pass; wait_held waits (at most 30 s) until it does, false on time-out. A test moves
  // the injected clock meanwhile, so that one whole pass sees the move.
  void hold_next_pass() {
    std::lock_guard guard(state().lock);
    state().hold = true;
    state().holding = false;
  }
  bool wait_held() {
    std::unique_lock guard(state().lock);
    return state().changed.wait_for(guard, std::chrono::seconds(30), [] { return state().holding; });
  }
  void release_pass() {
    std::lock_guard guard(state().lock);
    state().hold = state().holding = false;
    state().changed.notify_all();
  }
  // Waits (at most 30 s) for a pass after pass `after` that chose to sleep `sleep`.
  bool wait_sleep(std::uint64_t after, std::int64_t sleep) {
    std::unique_lock guard(state().lock);
    return state().changed.wait_for(guard, std::chrono::seconds(30), [&] {
      for (std::size_t i = after; i < state().sleeps.size(); ++i)
        if (state().sleeps[i] == sleep) return true;
      return false;
    });
  }

 private:
  struct shared {
    std::mutex lock;
    std::condition_variable changed;
    const task_scheduler* target = nullptr;
    std::uint64_t started = 0;
    std::uint64_t finished = 0;
    std::int64_t last_sleep = 0;
    std::vector<std::int64_t> sleeps;  // of every finished pass, in order
    std::set<std::uint32_t> threads;   // that began a pass
    bool hold = false;                 // the next pass to begin waits
    bool holding = false;              // a pass waits
  };
  static shared& state() {
    static shared instance;
    return instance;
  }
  static void hook(const task_scheduler* scheduler, bool finished, std::int64_t sleep) {
    std::unique_lock guard(state().lock);
    if (scheduler != state().target) return;
    if (!finished) {
      ++state().started;
      state().threads.insert(platform::GetCurrentThreadId());
      if (state().hold) {
        state().holding = true;
        state().changed.notify_all();
        state().changed.wait_for(guard, std::chrono::seconds(30), [] { return !state().hold; });
      }
      return;
    }
    ++state().finished;
    state().last_sleep = sleep;
    state().sleeps.push_back(sleep);
    state().changed.notify_all();
  }
};

}  // namespace qel::tasklib::testing
#endif
