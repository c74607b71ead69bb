#include "tasklib/task_scheduler.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <mutex>
#include <utility>

#include "log/log_client.h"
#include "mi/version_check.h"
#include "platform/processthreadsapi.h"
#include "root/debug_check.h"
#include "root/exceptions.h"
#include "tasklib/cancellation.h"
#include "tasklib/task.h"
#include "tasklib/thread.h"

namespace qel::tasklib {
namespace {

constexpr std::int64_t kShortestSleep = 1'000;
constexpr std::int64_t kPauseAfterFailure = 10'000'000;
constexpr std::int64_t kQuietAfterFirstSchedule = 600'000'000;  // ticks: 60 s

// A difference of time points as microseconds, truncated toward zero.
std::int64_t ticks_to_microseconds(std::int64_t ticks) { return ticks == never_ticks ? never_ticks : ticks / 10; }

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

  // Asked of every entry in every pass, so it carries no check of its own: the pass checks once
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
      entries_.push_back(entry);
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

template <typename Predicate>
void task_scheduler::RemoveEntries(Predicate remove) {
  std::vector<std::shared_ptr<TaskParams>> removed;  // released after the lock
  std::lock_guard guard(lock_);
  // The kept entries close up in their order; moves only, no count changes.
  auto kept = entries_.begin();
  for (auto& e : entries_) {
    if (remove(*e))
      removed.push_back(std::move(e));
    else if (&*kept != &e)
      *kept++ = std::move(e);
    else
      ++kept;
  }
  entries_.erase(kept, entries_.end());
  ReleaseRemoved_NoLock(removed);
}

void task_scheduler::ReleaseRemoved_NoLock(std::vector<std::shared_ptr<TaskParams>>& removed) {
  if (!pass_running_) return;  // the caller releases them after the lock
  std::move(removed.begin(), removed.end(), std::back_inserter(removed_in_pass_));
  removed.clear();
}

void task_scheduler::RemoveEntry(const TaskParams* entry) {
  RemoveEntries([entry](const TaskParams& e) { return &e == entry; });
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
    taken.swap(entries_);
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
      if (now < add_saturated(first_schedule_time_, kQuietAfterFirstSchedule) || entries_.empty()) return;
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

std::int64_t task_scheduler::RunPass() {
  std::int64_t wait = never_ticks;
  // The entries as the pass began; the ones removed meanwhile stay alive until the pass ends.
  std::vector<TaskParams*> copy;
  resume_window window;
  {
    std::lock_guard guard(lock_);
    copy.reserve(entries_.size());
    for (const auto& entry : entries_) copy.push_back(entry.get());
    window = {resume_window_start_, resume_window_end_, resume_spread_, now_ticks()};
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
  std::vector<const TaskParams*> removal;
  std::vector<std::pair<TaskParams*, bool>> firing;
  bool recheck = false;
  for (TaskParams* entry : copy) {
    try {
      if (!entry->HasTask()) {
        removal.push_back(entry);
        continue;
      }
      bool needs_recheck = false;
      std::int64_t t = EffectiveTimeToRun(*entry, window, &needs_recheck);
      if (t <= 0) {
        const bool fire = entry->CanFire();
        const bool keep = entry->Advance(fire);
        if (fire) firing.emplace_back(entry, keep);
        if (!keep) {
          removal.push_back(entry);
          continue;
        }
        t = EffectiveTimeToRun(*entry, window, &needs_recheck);
      }
      if (needs_recheck) recheck = true;
      if (t != never_ticks && (wait == never_ticks || wait > t)) wait = t;
    } catch (const canceled_exception&) {
    }
  }
  if (recheck) {
    std::lock_guard guard(lock_);
    if (recheck_interval_ != never_ticks && (wait == never_ticks || wait > recheck_interval_)) wait = recheck_interval_;
  }
  t_pass_clock.active = false;  // firing reads the clock afresh
  if (!removal.empty()) {
    std::sort(removal.begin(), removal.end(), std::less<>());
    RemoveEntries([&removal](const TaskParams& e) {
      return std::binary_search(removal.begin(), removal.end(), &e, std::less<>());
    });
  }
  for (const auto& [entry, keep] : firing) {
    try {
      entry->Fire(keep);
    } catch (const canceled_exception&) {
    }
  }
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
