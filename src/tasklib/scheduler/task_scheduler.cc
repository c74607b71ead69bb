#include "tasklib/scheduler/task_scheduler.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <utility>

#include "log/log_client.h"
#include "mi/version_check.h"
#include "platform/processthreadsapi.h"
#include "root/debug_check.h"
#include "root/exceptions.h"
#include "tasklib/cancellation/cancellation.h"
#include "tasklib/tasks/task.h"
#include "tasklib/threads/thread.h"

namespace qel::tasklib {
namespace {

constexpr std::int64_t kShortestSleep = 1'000;
constexpr std::int64_t kPauseAfterFailure = 10'000'000;
constexpr std::int64_t kQuietAfterFirstSchedule = 600'000'000;  // ticks: 60 s

// A difference of time points as microseconds, truncated toward zero.
std::int64_t ticks_to_microseconds(std::int64_t ticks) { return ticks == never_ticks ? never_ticks : ticks / 10; }

// The shorter of two waits; never asks for nothing.
std::int64_t earlier_wait(std::int64_t wait, std::int64_t other) {
  if (other == never_ticks) return wait;
  return wait == never_ticks || wait > other ? other : wait;
}

#if QEL_TEST_HOOKS
std::atomic<testing::scheduler_pass_hook> g_pass_hook{nullptr};
std::atomic<testing::scheduler_thread_hook> g_thread_hook{nullptr};
#endif

void tell_pass(const task_scheduler* scheduler, bool finished, std::int64_t sleep) {
#if QEL_TEST_HOOKS
  if (const auto hook = g_pass_hook.load()) hook(scheduler, finished, sleep);
#else
  (void)scheduler, (void)finished, (void)sleep;
#endif
}

#if QEL_TEST_HOOKS
void tell_thread_step(const task_scheduler* scheduler, testing::scheduler_thread_step step) {
  if (const auto hook = g_thread_hook.load()) hook(scheduler, step);
}
#define QEL_TELL_THREAD_STEP(step) tell_thread_step(this, testing::scheduler_thread_step::step)
#else
#define QEL_TELL_THREAD_STEP(step) static_cast<void>(0)
#endif

#if QEL_DEBUG_CHECKS
// The scheduler whose pass runs on this thread, or null.
thread_local const task_scheduler* t_running_pass = nullptr;
#endif

// The clock as the scheduler thread's pass reads it for the one-shot entries' times: read again
// after every kPassClockEntries entries instead of once per entry, so a time is at most that many
// entries' look-ups old. Outside a pass each look-up reads the clock.
constexpr int kPassClockEntries = 32;

struct pass_clock {
  bool active = false;
  int left = 0;
  std::int64_t now = 0;
};
thread_local pass_clock t_pass_clock;

std::int64_t pass_now_ticks() {
  pass_clock& c = t_pass_clock;
  if (!c.active) return now_ticks();
  if (c.left <= 0) {
    c.now = now_ticks();
    c.left = kPassClockEntries;
  }
  --c.left;
  return c.now;
}

class constructible_task_scheduler final : public task_scheduler {
 public:
  constructible_task_scheduler() = default;
};

}  // namespace

// A task that runs once.
class task_scheduler::SingleTaskParams final : public TaskParams {
 public:
  SingleTaskParams(std::uint32_t flags, std::weak_ptr<task_scheduler> owner, std::shared_ptr<task_processor_ifc> target,
                   std::shared_ptr<basic_task> task, std::shared_ptr<task_scheduling_params_base_ifc> params)
      : TaskParams(flags, std::move(owner), std::move(target)),
        params_(params),
        pass_params_(std::move(params)),
        task_(std::move(task)) {
    if (const auto* single = dynamic_cast<const basic_single_run_sch_params*>(pass_params_.get()))
      fixed_run_at_ = single->run_at().time_since_epoch().count();
    if (task_) RegisterRemoveFromSchedulerCancellationCallback(scheduler);
  }

  std::shared_ptr<basic_task> GetTask() override { return task_; }
  bool HasTask() override { return task_ != nullptr; }

  void Fire(bool) override {
    QEL_DEBUG_CHECK(t_running_pass != nullptr, "a one-shot entry is fired only by a pass");
    params_.exchange(nullptr);
    pass_params_.reset();
    task_->get_ended_state()->set_thread(0, {});
    if (!processor) {  // nowhere to run it
      task_->cancel();
      return;
    }
    processor->Submit(task_, false);
  }

  void Cancel() override { task_->cancel(); }
  bool CanFire() override { return true; }
  bool Advance(bool) override { return false; }

  bool NeedsRecheck() override {
    const auto params = params_.lock();
    return params && params->NeedsRecheck();
  }

  void GetTimeToRun(std::int64_t& microseconds) override {
    microseconds = never_ticks;
    if (const auto params = params_.lock()) params->GetTimeToRun(microseconds);
  }

  // One run at a fixed moment: only the clock changes its time to run, and it never asks for a
  // recheck.
  bool GetFixedRunAt(std::int64_t& ticks) override {
    if (!fixed_run_at_) return false;
    ticks = *fixed_run_at_;
    return true;
  }

  // Asked of every entry a pass looks at, so it carries no check of its own: the pass checks once
  // that it runs alone, on the installed thread.
  void GetTimeToRunAndRecheck(std::int64_t& microseconds, bool& recheck) override {
    microseconds = never_ticks;
    recheck = false;
    if (pass_params_) {
      pass_params_->GetTimeToRun(microseconds);
      recheck = pass_params_->NeedsRecheck();
    }
  }

 private:
  // When the task is cancelled its entry leaves the scheduler, if that still exists.
  void RegisterRemoveFromSchedulerCancellationCallback(const std::weak_ptr<task_scheduler>& owner) {
    const TaskParams* self = this;
    try {
      cancel_cookie_ = register_cancellation_callback(static_cast<cancellation_ifc*>(task_.get()), [owner, self] {
        if (const auto scheduler = owner.lock()) scheduler->RemoveEntry(self);
      });
    } catch (const canceled_exception&) {
    }
  }

  atomic_shared_ptr<task_scheduling_params_base_ifc> params_;
  // The same params as the pass sees them: read and cleared (by Fire) only by a pass, and passes
  // run one at a time on the installed scheduler thread, so the pass takes neither the pointer
  // lock nor a count per entry.
  std::shared_ptr<task_scheduling_params_base_ifc> pass_params_;
  const std::shared_ptr<basic_task> task_;
  std::optional<std::int64_t> fixed_run_at_;        // of a single run at a fixed moment
  std::shared_ptr<keep_registered> cancel_cookie_;  // goes before the task
};

void basic_single_run_sch_params::GetTimeToRun(std::int64_t& microseconds) {
  const std::int64_t left = subtract_saturated(run_at_.time_since_epoch().count(), pass_now_ticks());
  microseconds = ticks_to_microseconds(left);
}

task_scheduler::TaskParams::TaskParams(std::uint32_t flags, std::weak_ptr<task_scheduler> scheduler,
                                       std::shared_ptr<task_processor_ifc> processor)
    : flags(flags), scheduler(std::move(scheduler)), processor(std::move(processor)) {
  if (this->processor) mi::CheckInterfaceVersion<task_processor_ifc>(*this->processor);
}

task_scheduler::TaskParams::~TaskParams() = default;

task_scheduler::task_scheduler() : random_engine_(std::random_device()()) {}

task_scheduler::~task_scheduler() {
  try {
    Shutdown();
  } catch (const std::exception& e) {
    log::LogException(QEL_LOG_SITE("tasks", "5C3D91B2"), e);
  }
}

void task_scheduler::ScheduleTask(std::shared_ptr<basic_task> task, std::shared_ptr<task_processor_ifc> processor,
                                  std::shared_ptr<task_scheduling_params_base_ifc> params, std::uint32_t flags) {
  const std::weak_ptr<task_scheduler> self = shared_from_this();
  Schedule(std::make_shared<SingleTaskParams>(flags, self, std::move(processor), std::move(task), std::move(params)));
}

void task_scheduler::Schedule(const std::shared_ptr<TaskParams>& entry) {
  const std::shared_ptr<basic_task> task = entry->GetTask();
  if (!task) return;
  bool appended = false;
  {
    std::lock_guard guard(lock_);
    if (first_schedule_time_ == 0) first_schedule_time_ = now_ticks();
    if (task->is_cancelled()) return;
    if (!closed_.load()) {
      Add_NoLock(entry);
      appended = true;
    }
  }
  if (!appended) {
    entry->Cancel();
    return;
  }
  const std::shared_ptr<thread> worker = GetSchedulerThread();
  if (!worker) {
    entry->Cancel();
    return;
  }
  // A cancel of the task that lifts the thread holding it then lifts the scheduler thread.
  task->get_ended_state()->set_thread(worker->thread_id(), worker->thread_handle());
  worker->wake();
}

void task_scheduler::Add_NoLock(std::shared_ptr<TaskParams> entry) {
  TaskParams& added = *entry;
  added.sequence_ = ++last_sequence_;
  std::int64_t run_at = 0;
  added.in_index_ = added.GetFixedRunAt(run_at);
  if (added.in_index_) {
    added.run_at_ = run_at;
    index_.emplace(index_key{run_at, added.sequence_}, std::move(entry));
  } else {
    unindexed_.emplace(added.sequence_, std::move(entry));
  }
}

std::shared_ptr<task_scheduler::TaskParams> task_scheduler::Take_NoLock(const TaskParams& entry) {
  std::shared_ptr<TaskParams> taken;
  if (entry.sequence_ == 0) return taken;
  const auto take = [&taken](auto& entries, const auto& key) {
    const auto found = entries.find(key);
    if (found == entries.end()) return;
    taken = std::move(found->second);
    entries.erase(found);
  };
  if (entry.in_index_)
    take(index_, index_key{entry.run_at_, entry.sequence_});
  else
    take(unindexed_, entry.sequence_);
  if (taken) taken->sequence_ = 0;
  return taken;
}

std::vector<std::shared_ptr<task_scheduler::TaskParams>> task_scheduler::TakeAll_NoLock() {
  std::vector<std::shared_ptr<TaskParams>> all;
  all.reserve(EntryCount_NoLock());
  for (auto& [sequence, entry] : unindexed_) all.push_back(std::move(entry));
  for (auto& [key, entry] : index_) all.push_back(std::move(entry));
  unindexed_.clear();
  index_.clear();
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a->sequence_ < b->sequence_; });
  for (const auto& entry : all) entry->sequence_ = 0;
  return all;
}

void task_scheduler::CollectPassEntries_NoLock(std::int64_t bound, std::vector<TaskParams*>& entries) {
  entries.reserve(unindexed_.size());
  for (const auto& [sequence, entry] : unindexed_) entries.push_back(entry.get());
  const auto others = static_cast<std::ptrdiff_t>(entries.size());
  const auto end = index_.lower_bound(index_key{bound, 0});
  for (auto at = index_.begin(); at != end; ++at) entries.push_back(at->second.get());
  const auto by_sequence = [](const TaskParams* a, const TaskParams* b) { return a->sequence_ < b->sequence_; };
  std::sort(entries.begin() + others, entries.end(), by_sequence);
  std::inplace_merge(entries.begin(), entries.begin() + others, entries.end(), by_sequence);
}

std::int64_t task_scheduler::IndexedWait_NoLock(std::int64_t bound) {
  const auto first = index_.lower_bound(index_key{bound, 0});
  if (first == index_.end()) return never_ticks;
  const std::int64_t wait = ticks_to_microseconds(subtract_saturated(first->first.first, now_ticks()));
  // Fell due while the pass ran: the next pass looks at it at once.
  return wait == never_ticks ? never_ticks : std::max<std::int64_t>(wait, 1);
}

template <typename Predicate>
void task_scheduler::RemoveEntries(Predicate remove) {
  std::vector<std::shared_ptr<TaskParams>> removed;  // released after the lock
  std::lock_guard guard(lock_);
  const auto take_matching = [&](auto& entries) {
    for (auto at = entries.begin(); at != entries.end();) {
      if (!remove(*at->second)) {
        ++at;
        continue;
      }
      at->second->sequence_ = 0;
      removed.push_back(std::move(at->second));
      at = entries.erase(at);
    }
  };
  take_matching(unindexed_);
  take_matching(index_);
  ReleaseRemoved_NoLock(removed);
}

void task_scheduler::ReleaseRemoved_NoLock(std::vector<std::shared_ptr<TaskParams>>& removed) {
  if (!pass_running_) return;  // the caller releases them after the lock
  std::move(removed.begin(), removed.end(), std::back_inserter(removed_in_pass_));
  removed.clear();
}

void task_scheduler::RemoveEntry(const TaskParams* entry) { RemoveListed({&entry, 1}); }

void task_scheduler::RemoveListed(std::span<const TaskParams* const> entries) {
  std::vector<std::shared_ptr<TaskParams>> removed;  // released after the lock
  std::lock_guard guard(lock_);
  for (const TaskParams* entry : entries)
    if (auto taken = Take_NoLock(*entry)) removed.push_back(std::move(taken));
  ReleaseRemoved_NoLock(removed);
}

void task_scheduler::RemoveTask(const std::shared_ptr<task_ifc>& task) {
  const task_ifc* target = task.get();
  RemoveEntries([target](TaskParams& e) {
    const std::shared_ptr<basic_task> own = e.GetTask();
    return static_cast<const task_ifc*>(own.get()) == target;
  });
}

void task_scheduler::Close() {
  std::lock_guard guard(lock_);
  closed_.store(true);
  if (const auto worker = scheduler_thread_.lock()) worker->cancel();
}

bool task_scheduler::IsClosed() {
  std::lock_guard guard(lock_);
  return closed_.load();
}

void task_scheduler::Shutdown() {
  Close();
  std::vector<std::shared_ptr<TaskParams>> taken;
  {
    std::lock_guard guard(lock_);
    taken = TakeAll_NoLock();
  }
  for (const auto& entry : taken) entry->Cancel();
  {
    std::lock_guard guard(lock_);
    ReleaseRemoved_NoLock(taken);
  }
  if (const auto worker = scheduler_thread_.lock()) worker->cancel_and_wait_exit();
}

void task_scheduler::NotifyResume() {
  std::lock_guard guard(lock_);
  resume_window_start_ = add_saturated(now_ticks(), microseconds_to_ticks(resume_delay_));
  resume_window_end_ = add_saturated(resume_window_start_, microseconds_to_ticks(resume_spread_));
}

std::int64_t task_scheduler::ReadLocked(const std::int64_t& field) {
  std::lock_guard guard(lock_);
  return field;
}

void task_scheduler::WriteLocked(std::int64_t& field, std::int64_t value) {
  std::lock_guard guard(lock_);
  field = value;
}

void task_scheduler::SetResumeDelay(std::int64_t microseconds) { WriteLocked(resume_delay_, microseconds); }
std::int64_t task_scheduler::GetResumeDelay() { return ReadLocked(resume_delay_); }
void task_scheduler::SetResumeSpread(std::int64_t microseconds) { WriteLocked(resume_spread_, microseconds); }
std::int64_t task_scheduler::GetResumeSpread() { return ReadLocked(resume_spread_); }

void task_scheduler::SetRecheckInterval(std::int64_t microseconds) {
  std::lock_guard guard(lock_);
  recheck_interval_ = microseconds;
  if (const auto worker = scheduler_thread_.lock()) worker->wake();
}

std::int64_t task_scheduler::GetRecheckInterval() { return ReadLocked(recheck_interval_); }

void task_scheduler::WakeUp() {
  if (const auto worker = GetSchedulerThread()) worker->wake();
}

std::shared_ptr<thread> task_scheduler::GetSchedulerThread() {
  try {
    std::shared_ptr<thread> found = scheduler_thread_.lock();
    if (found && !found->is_ended()) return found;
    if (closed_.load()) return found;
    const std::shared_ptr<thread> created = thread::create("task_scheduler_impl", [this] { SchedulerLoop(); });
    QEL_TELL_THREAD_STEP(created);
    std::shared_ptr<thread> installed = found;
    if (scheduler_thread_.compare_and_replace(installed, created)) {
      created->wake();  // it waits to be installed before its first pass
      return created;
    }
    // Another caller installed its thread first: this one goes again without a pass.
    created->cancel_and_wait_exit();
    return installed;
  } catch (const std::exception& e) {
    log::LogException(log::level::error, QEL_LOG_SITE("tasklib", "5C3D91B2"), e,
                      "qel::tasklib::task_scheduler::GetSchedulerThread");
    return {};
  }
}

// Decides under the lock and replaces the thread after leaving it: no thread is created,
// started or waited for under the scheduler's lock.
void task_scheduler::check_scheduler_state() {
  try {
    const std::int64_t now = now_ticks();
    std::shared_ptr<thread> current;
    {
      std::lock_guard guard(lock_);
      if (closed_.load() || now < resume_window_end_ || first_schedule_time_ == 0) return;
      if (now < add_saturated(first_schedule_time_, kQuietAfterFirstSchedule) || EntryCount_NoLock() == 0) return;
      current = scheduler_thread_.lock();
    }
    if (!current) {
      exceptions::raise_diagnostic("task_scheduler: no scheduler thread is created.");
    } else if (current->is_ended()) {
      exceptions::raise_diagnostic("task_scheduler: scheduler thread is ended.");
    } else {
      return;
    }
    GetSchedulerThread();
  } catch (const std::exception& e) {
    log::LogException(log::level::error, QEL_LOG_SITE("tasks", "5C3D91B2"), e,
                      "qel::tasklib::task_scheduler::check_scheduler_state");
  }
}

bool task_scheduler::RunsOnInstalledThread() {
  const std::shared_ptr<thread> installed = scheduler_thread_.lock();
  return installed && installed == thread::find(platform::GetCurrentThreadId());
}

// Two callers may start a thread at once; only the one installed runs passes, as the passes rely
// on being alone (the one-shot entries' parameters). The loser is cancelled by its creator.
void task_scheduler::WaitUntilInstalled() {
  while (!RunsOnInstalledThread()) CancellableSleep(never_ticks);
}

void task_scheduler::SchedulerLoop() {
  QEL_TELL_THREAD_STEP(began);
  WaitUntilInstalled();
  for (;;) {
    try {
      tell_pass(this, false, 0);
      const std::int64_t sleep = detail::scheduler_sleep_time(RunPass());
      tell_pass(this, true, sleep);
      CancellableSleep(sleep);
    } catch (const std::exception& e) {
      log::LogException(QEL_LOG_SITE("tasklib", "5C3D91B2"), e);
      CancellableSleep(kPauseAfterFailure);
    }
  }
}

// The moments before which an indexed entry is looked at: those due when the pass begins (a time
// to run below one microsecond is due) and, while a resume window is open, those before its end,
// which may be spread over it. Every other indexed entry would answer its own time: the first of
// them gives the pass its wait.
std::int64_t task_scheduler::PassBound(const resume_window& window) {
  const std::int64_t due = add_saturated(window.pass_start, 10);
  return window.end > window.pass_start ? std::max(due, window.end) : due;
}

std::int64_t task_scheduler::RunPass() {
  // The entries as the pass began; the ones removed meanwhile stay alive until the pass ends.
  std::vector<TaskParams*> copy;
  resume_window window;
  std::int64_t bound = 0;
  {
    std::lock_guard guard(lock_);
    window = {resume_window_start_, resume_window_end_, resume_spread_, now_ticks()};
    bound = PassBound(window);
    CollectPassEntries_NoLock(bound, copy);
    QEL_DEBUG_CHECK(!pass_running_, "one scheduler pass at a time");
    pass_running_ = true;
  }
  QEL_DEBUG_CHECK(RunsOnInstalledThread(), "scheduler passes run on the installed scheduler thread only");
#if QEL_DEBUG_CHECKS
  t_running_pass = this;
#endif
  t_pass_clock = {true, kPassClockEntries, window.pass_start};
  struct pass_end {
    task_scheduler& scheduler;
    ~pass_end() {
      t_pass_clock.active = false;
#if QEL_DEBUG_CHECKS
      t_running_pass = nullptr;
#endif
      std::vector<std::shared_ptr<TaskParams>> released;  // after the lock
      std::lock_guard guard(scheduler.lock_);
      scheduler.pass_running_ = false;
      released.swap(scheduler.removed_in_pass_);
    }
  } ending{*this};
  pass_outcome outcome;
  for (TaskParams* entry : copy) {
    try {
      LookAt(*entry, window, outcome);
    } catch (const canceled_exception&) {
    }
  }
  t_pass_clock.active = false;  // firing reads the clock afresh
  if (!outcome.removal.empty()) RemoveListed(outcome.removal);
  for (const auto& [entry, keep] : outcome.firing) {
    try {
      entry->Fire(keep);
    } catch (const canceled_exception&) {
    }
  }
  return FinalWait(outcome, bound);
}

void task_scheduler::LookAt(TaskParams& entry, const resume_window& window, pass_outcome& outcome) {
  if (!entry.HasTask()) {
    outcome.removal.push_back(&entry);
    return;
  }
  bool needs_recheck = false;
  std::int64_t t = EffectiveTimeToRun(entry, window, &needs_recheck);
  if (t <= 0) {
    const bool fire = entry.CanFire();
    const bool keep = entry.Advance(fire);
    if (fire) outcome.firing.emplace_back(&entry, keep);
    if (!keep) {
      outcome.removal.push_back(&entry);
      return;
    }
    t = EffectiveTimeToRun(entry, window, &needs_recheck);
  }
  if (needs_recheck) outcome.recheck = true;
  outcome.wait = earlier_wait(outcome.wait, t);
}

// The earliest time the entries it looked at asked for, the first indexed entry it did not look
// at, and the recheck interval when one was asked for.
std::int64_t task_scheduler::FinalWait(const pass_outcome& outcome, std::int64_t bound) {
  std::lock_guard guard(lock_);
  std::int64_t wait = earlier_wait(outcome.wait, IndexedWait_NoLock(bound));
  if (outcome.recheck) wait = earlier_wait(wait, recheck_interval_);
  return wait;
}

std::int64_t task_scheduler::EffectiveTimeToRun(TaskParams& entry, const resume_window& window, bool* recheck) {
  std::int64_t t = never_ticks;
  if (recheck != nullptr)
    entry.GetTimeToRunAndRecheck(t, *recheck);
  else
    entry.GetTimeToRun(t);
  if (t == never_ticks || entry.flags != 0) return t;
  // A window that had closed when the pass began leaves every time that is not due as it is,
  // without another look at the clock.
  if (t >= 0 && window.end <= window.pass_start) return t;
  const std::int64_t now = now_ticks();
  const std::int64_t left = ticks_to_microseconds(subtract_saturated(window.end, now));
  if (left != never_ticks && t >= left) return t;
  double r = 0;
  {
    std::lock_guard guard(lock_);
    r = spread_distribution_(random_engine_);
  }
  const std::int64_t offset = detail::spread_offset(r, window.spread);
  const std::int64_t point = add_saturated(window.start, microseconds_to_ticks(offset));
  const std::int64_t tp = ticks_to_microseconds(subtract_saturated(point, now));
  if (tp == never_ticks) return never_ticks;
  return std::max(t, tp);
}

namespace detail {

std::int64_t scheduler_sleep_time(std::int64_t wait) {
  if (wait != never_ticks && wait <= 0) return kShortestSleep;
  return wait;
}

std::int64_t spread_offset(double r, std::int64_t spread) {
  if (spread == never_ticks) return never_ticks;
  const double d = r * static_cast<double>(spread);
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775808.0) return never_ticks;
  if (d <= -9223372036854775808.0) return -never_ticks - 1;
  return static_cast<std::int64_t>(d);
}

}  // namespace detail

std::shared_ptr<task_scheduler> detail::create_task_scheduler() {
  return std::make_shared<constructible_task_scheduler>();
}

#if QEL_TEST_HOOKS
namespace testing {
void set_scheduler_pass_hook(scheduler_pass_hook hook) { g_pass_hook.store(hook); }
void set_scheduler_thread_hook(scheduler_thread_hook hook) { g_thread_hook.store(hook); }
}  // namespace testing
#endif

}  // namespace qel::tasklib
