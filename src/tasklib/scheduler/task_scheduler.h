// The task scheduler: holds tasks until their time on the unbiased clock comes and then hands
// each to the processor named for it. One thread of its own ("task_scheduler_impl") sleeps until
// the earliest entry is due. Durations are microseconds, time points unbiased-clock ticks; never
// (the largest value) stays never through every sum and difference.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "mi/interfaces.h"
#include "mi/known_modules.h"
#include "qel_test_hooks.h"
#include "root/critical_section.h"
#include "tasklib/atomic_shared_ptr.h"
#include "tasklib/cancellation/keep_registered.h"
#include "tasklib/unbiased_clock.h"

namespace qel::tasklib {

class basic_task;
class task_ifc;
class task_processor_ifc;
class thread;

namespace detail {
class tasks_module_impl;
}
namespace testing {
class scheduler_probe;
}

// When a scheduled task runs.
class task_scheduling_params_base_ifc : public InterfaceBase {
 public:
  virtual std::uint32_t InterfaceVersion(mi::interface_tag<task_scheduling_params_base_ifc>) const { return 1; }
  // While true, the scheduler sleeps no longer than its recheck interval.
  virtual bool NeedsRecheck() = 0;
  // The time left until the next run: 0 or negative when due, never when no run follows.
  virtual void GetTimeToRun(std::int64_t& microseconds) = 0;
  // Called each time the entry is found due (`fired`: the run was started); whether another follows.
  virtual bool Advance(bool fired) = 0;
  // Whether the scheduler should look again as soon as a repetition has finished.
  virtual bool WakeSchedulerAfterRun() = 0;
};

// One run at `run_at` (never: the entry never falls due).
class basic_single_run_sch_params final : public mi::Exportable<task_scheduling_params_base_ifc> {
 public:
  explicit basic_single_run_sch_params(unbiased_clock::time_point run_at) : run_at_(run_at) {}
  bool NeedsRecheck() override { return false; }
  void GetTimeToRun(std::int64_t& microseconds) override;
  bool Advance(bool) override { return false; }
  bool WakeSchedulerAfterRun() override { return false; }
  unbiased_clock::time_point run_at() const { return run_at_; }

 private:
  const unbiased_clock::time_point run_at_;
};

// What a repeating entry runs each time it falls due.
class repetitive_task_work {
 public:
  virtual ~repetitive_task_work() = default;
  // False stops the series after this run; an exception ends it as a failure.
  virtual bool Run() = 0;
};
// Where a repeating entry leaves its outcome.
class repetitive_task_status {
 public:
  virtual ~repetitive_task_status() = default;
  std::atomic<bool> active{true};  // cleared when the work says stop
  // The failure of a run, or canceled_exception when the series was cancelled before its run began.
  atomic_shared_ptr<std::exception_ptr> failure;
};

class task_scheduler_ifc : public InterfaceBase {
 public:
  virtual std::uint32_t InterfaceVersion(mi::interface_tag<task_scheduler_ifc>) const { return 9; }
  // A closed scheduler, or one that cannot get its thread, cancels the task.
  virtual void ScheduleTask(std::shared_ptr<basic_task> task, std::shared_ptr<task_processor_ifc> processor,
                            std::shared_ptr<task_scheduling_params_base_ifc> params, std::uint32_t flags) = 0;
  virtual void ScheduleRepetitiveTask(std::shared_ptr<basic_task> task, std::shared_ptr<repetitive_task_status> status,
                                      std::shared_ptr<repetitive_task_work> work,
                                      std::shared_ptr<task_processor_ifc> processor,
                                      std::shared_ptr<task_scheduling_params_base_ifc> params, std::uint32_t flags) = 0;
  // Removes every entry of the task (compared by address).
  virtual void RemoveTask(const std::shared_ptr<task_ifc>& task) = 0;
  // No new entries, and a dead thread is not replaced; the entries stay.
  virtual void Close() = 0;
  virtual bool IsClosed() = 0;
  // Closes, cancels every entry and ends the thread.
  virtual void Shutdown() = 0;
  // The machine resumed: entries with flags 0 that fall due in the window after the resume delay
  // are spread over it.
  virtual void NotifyResume() = 0;
  virtual void SetResumeDelay(std::int64_t microseconds) = 0;
  virtual std::int64_t GetResumeDelay() = 0;
  virtual void SetResumeSpread(std::int64_t microseconds) = 0;
  virtual std::int64_t GetResumeSpread() = 0;
  virtual void SetRecheckInterval(std::int64_t microseconds) = 0;
  virtual std::int64_t GetRecheckInterval() = 0;
  // Starts the thread when needed and wakes it.
  virtual void WakeUp() = 0;
};

class task_scheduler : public mi::Exportable<task_scheduler_ifc>, public std::enable_shared_from_this<task_scheduler> {
 public:
  // An entry of the scheduler.
  class TaskParams {
   public:
    TaskParams(std::uint32_t flags, std::weak_ptr<task_scheduler> scheduler,
               std::shared_ptr<task_processor_ifc> processor);
    virtual ~TaskParams();
    // Empty once the task is gone.
    virtual std::shared_ptr<basic_task> GetTask() = 0;
    // Whether GetTask would give a task; the pass asks it of every entry, without the copy.
    virtual bool HasTask() { return GetTask() != nullptr; }
    virtual void Fire(bool keep) = 0;
    virtual void Cancel() = 0;
    virtual bool CanFire() = 0;
    virtual bool Advance(bool fired) = 0;
    virtual bool NeedsRecheck() = 0;
    virtual void GetTimeToRun(std::int64_t& microseconds) = 0;
    // GetTimeToRun, then NeedsRecheck, in one call.
    virtual void GetTimeToRunAndRecheck(std::int64_t& microseconds, bool& recheck) {
      GetTimeToRun(microseconds);
      recheck = NeedsRecheck();
    }
    // The moment (unbiased ticks) the entry falls due, for an entry whose time to run only the
    // clock changes and that never asks for a recheck: the scheduler finds such entries through
    // its index by that moment instead of asking each of them in every pass. False otherwise.
    virtual bool GetFixedRunAt(std::int64_t& ticks) {
      (void)ticks;
      return false;
    }

    const std::uint32_t flags;  // 0: subject to resume spreading

   protected:
    const std::weak_ptr<task_scheduler> scheduler;
    const std::shared_ptr<task_processor_ifc> processor;

   private:
    friend class task_scheduler;
    // Where the scheduler keeps the entry, under its lock: the scheduling order (from 1; 0 while
    // the entry is in none of the scheduler's lists) and, for an indexed entry, its key's moment.
    std::uint64_t sequence_ = 0;
    bool in_index_ = false;
    std::int64_t run_at_ = 0;
  };
  class SingleTaskParams;
  class RepetitiveTaskParams;

  ~task_scheduler() override;

  void ScheduleTask(std::shared_ptr<basic_task> task, std::shared_ptr<task_processor_ifc> processor,
                    std::shared_ptr<task_scheduling_params_base_ifc> params, std::uint32_t flags) override;
  void ScheduleRepetitiveTask(std::shared_ptr<basic_task> task, std::shared_ptr<repetitive_task_status> status,
                              std::shared_ptr<repetitive_task_work> work, std::shared_ptr<task_processor_ifc> processor,
                              std::shared_ptr<task_scheduling_params_base_ifc> params, std::uint32_t flags) override;
  void RemoveTask(const std::shared_ptr<task_ifc>& task) override;
  void Close() override;
  bool IsClosed() override;
  void Shutdown() override;
  void NotifyResume() override;
  void SetResumeDelay(std::int64_t microseconds) override;
  std::int64_t GetResumeDelay() override;
  void SetResumeSpread(std::int64_t microseconds) override;
  std::int64_t GetResumeSpread() override;
  void SetRecheckInterval(std::int64_t microseconds) override;
  std::int64_t GetRecheckInterval() override;
  void WakeUp() override;

 protected:
  // Always made by make_shared of the source file's constructible class.
  task_scheduler();

 private:
  friend class detail::tasks_module_impl;
  friend class testing::scheduler_probe;

  // Appends the entry unless the scheduler is closed; the entry's task is cancelled otherwise.
  void Schedule(const std::shared_ptr<TaskParams>& entry);
  // The running thread, starting one when there is none or it ended (unless closed); empty when
  // a thread cannot be had. Of callers that start one at once, one installs its thread; a new
  // thread runs no pass until it is installed, and the others' threads end without one.
  std::shared_ptr<thread> GetSchedulerThread();
  // The task checker's look: reports and replaces a missing or dead thread.
  void check_scheduler_state();
  // Whether the calling thread is the installed scheduler thread.
  bool RunsOnInstalledThread();
  // Sleeps until the calling thread is installed; canceled_exception when it is cancelled first.
  void WaitUntilInstalled();
  void SchedulerLoop();
  // The resume window as a pass found it when it copied the entries.
  struct resume_window {
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::int64_t spread = 0;
    std::int64_t pass_start = 0;  // the clock when the pass copied the entries
  };
  // What a pass found: the entries to remove and to fire (with their keep), and the wait.
  struct pass_outcome {
    std::vector<const TaskParams*> removal;
    std::vector<std::pair<TaskParams*, bool>> firing;
    bool recheck = false;
    std::int64_t wait = never_ticks;
  };
  // One pass over the entries; the time to sleep.
  std::int64_t RunPass();
  static std::int64_t PassBound(const resume_window& window);
  void LookAt(TaskParams& entry, const resume_window& window, pass_outcome& outcome);
  std::int64_t FinalWait(const pass_outcome& outcome, std::int64_t bound);
  // The entry's time to run, spread over the window when it would fall due inside it; with
  // `recheck`, also whether the entry asks for a recheck.
  std::int64_t EffectiveTimeToRun(TaskParams& entry, const resume_window& window, bool* recheck = nullptr);
  // Entries leaving while a pass runs are released when it ends: a pass walks them without
  // holding a count each.
  void ReleaseRemoved_NoLock(std::vector<std::shared_ptr<TaskParams>>& removed);
  // Removes the entries the predicate names under the lock, keeping the order of the rest; the
  // removed ones are released after the lock.
  template <typename Predicate>
  void RemoveEntries(Predicate remove);
  // Removes the entry (by address).
  void RemoveEntry(const TaskParams* entry);
  // Removes the entries (by address) under one lock.
  void RemoveListed(std::span<const TaskParams* const> entries);
  // Under the lock: adds the entry after every other, to the index when it has a fixed moment.
  void Add_NoLock(std::shared_ptr<TaskParams> entry);
  // Under the lock: takes the entry out of its list (nothing when it is in none).
  std::shared_ptr<TaskParams> Take_NoLock(const TaskParams& entry);
  // Under the lock: every entry out, in scheduling order.
  std::vector<std::shared_ptr<TaskParams>> TakeAll_NoLock();
  // Under the lock: the entries a pass looks at, in scheduling order: every unindexed one and the
  // indexed ones whose moment lies before `bound`.
  void CollectPassEntries_NoLock(std::int64_t bound, std::vector<TaskParams*>& entries);
  // Under the lock: the time to run of the first indexed entry at or after `bound`, which the
  // pass did not look at; never when there is none.
  std::int64_t IndexedWait_NoLock(std::int64_t bound);
  std::size_t EntryCount_NoLock() const { return unindexed_.size() + index_.size(); }
  std::int64_t ReadLocked(const std::int64_t& field);
  void WriteLocked(std::int64_t& field, std::int64_t value);

  std::atomic<bool> closed_{false};  // written under lock_
  threading::critical_section lock_;
  // The entries, under lock_ as the fields below. Those with a fixed moment are indexed by it
  // (then by scheduling order); the others are looked at in every pass. A pass puts both in
  // scheduling order again.
  using index_key = std::pair<std::int64_t, std::uint64_t>;  // moment, sequence
  std::map<std::uint64_t, std::shared_ptr<TaskParams>> unindexed_;
  std::map<index_key, std::shared_ptr<TaskParams>> index_;
  std::uint64_t last_sequence_ = 0;
  bool pass_running_ = false;  // only the installed thread runs passes, one at a time
  std::vector<std::shared_ptr<TaskParams>> removed_in_pass_;
  atomic_shared_ptr<thread> scheduler_thread_;
  std::int64_t resume_window_end_ = 0;
  std::int64_t resume_window_start_ = 0;
  std::int64_t first_schedule_time_ = 0;
  std::int64_t resume_delay_ = 60'000'000;
  std::int64_t resume_spread_ = 60'000'000;
  std::int64_t recheck_interval_ = 300'000'000;
  std::mt19937 random_engine_;
  std::uniform_real_distribution<double> spread_distribution_{0.0, 1.0};
};

// The tasks module's scheduler; its version (9) checked once per process (qel::WrongIfcVersion).
std::shared_ptr<task_scheduler_ifc> get_task_scheduler();

namespace detail {
// A new scheduler (the tasks module's create_scheduler).
std::shared_ptr<task_scheduler> create_task_scheduler();
// What the scheduler thread sleeps after a pass that computed `wait`: at least 1 ms unless never.
std::int64_t scheduler_sleep_time(std::int64_t wait);
// The spread point of a draw r in [0, 1): r times the spread, truncated, never kept.
std::int64_t spread_offset(double r, std::int64_t spread);
}  // namespace detail

#if QEL_TEST_HOOKS
namespace testing {
// Called by every scheduler thread before a pass (finished false) and after it, with the time it
// is about to sleep; null removes it.
using scheduler_pass_hook = void (*)(const task_scheduler* scheduler, bool finished, std::int64_t sleep);
void set_scheduler_pass_hook(scheduler_pass_hook hook);
// Steps of starting a scheduler thread, for tests that line up callers racing to start one.
enum class scheduler_thread_step {
  created,  // on the caller of GetSchedulerThread: its new thread runs and is not installed yet
  began,    // on the new thread: its body began
};
// Called at each step; null removes it.
using scheduler_thread_hook = void (*)(const task_scheduler* scheduler, scheduler_thread_step step);
void set_scheduler_thread_hook(scheduler_thread_hook hook);
}  // namespace testing
#endif

}  // namespace qel::tasklib
