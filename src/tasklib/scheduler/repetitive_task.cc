// Repeating entries of the scheduler: each time the entry falls due and its previous repetition
// has finished, a fresh task runs the caller's work once on the entry's processor, until the
// work says stop, fails, the parameters end the series or the caller cancels. The caller's task
// stands for the whole series: it runs once at the very end, with the run statistics.
#include <mutex>
#include <utility>

#include "log/log_client.h"
#include "root/exceptions.h"
#include "root/modules.h"
#include "tasklib/cancellation/cancellation.h"
#include "tasklib/cancellation/registrations.h"
#include "tasklib/scheduler/task_scheduler.h"
#include "tasklib/tasks/task.h"

namespace qel::tasklib {

// What the caller handed over; held only by its entry. Its release ends the series.
struct RepetitiveTaskClientData {
  RepetitiveTaskClientData(std::shared_ptr<basic_task> task, std::shared_ptr<task_scheduling_params_base_ifc> params,
                           std::shared_ptr<repetitive_task_work> work, std::shared_ptr<repetitive_task_status> status,
                           std::shared_ptr<task_processor_ifc> processor)
      : task(std::move(task)),
        params(std::move(params)),
        work(std::move(work)),
        status(std::move(status)),
        processor(std::move(processor)) {
    // The task runs only in the release below: a cancel must not run (and end) it earlier.
    if (this->task) this->task->try_mark_executed();
  }
  // Runs the caller's task on the releasing thread with the statistics, then signals its end.
  ~RepetitiveTaskClientData();
  RepetitiveTaskClientData(const RepetitiveTaskClientData&) = delete;
  RepetitiveTaskClientData& operator=(const RepetitiveTaskClientData&) = delete;

  std::shared_ptr<basic_task> task;
  std::shared_ptr<task_scheduling_params_base_ifc> params;
  std::shared_ptr<repetitive_task_work> work;
  std::shared_ptr<repetitive_task_status> status;
  std::shared_ptr<task_processor_ifc> processor;
  std::mutex statistics_lock;
  run_statistics statistics;  // under statistics_lock
  registrations cookies;
};

RepetitiveTaskClientData::~RepetitiveTaskClientData() {
  try {
    cookies.clear();
    params.reset();
    work.reset();
    status.reset();
    if (task) {
      try {
        task->attach_processor(processor);
      } catch (const task_is_already_submitted& e) {
        log::LogException(QEL_LOG_SITE("tasks", "A41D7C55"), e);
      }
      task->run(false);
      task->set_timing(statistics);
      const std::shared_ptr<ended_state_ifc> ended = task->get_ended_state();
      task.reset();
      if (ended) ended->signal();
    }
  } catch (const std::exception& e) {
    log::LogException(QEL_LOG_SITE("tasks", "A41D7C55"), e);
  }
}

class task_scheduler::RepetitiveTaskParams final : public TaskParams,
                                                   public std::enable_shared_from_this<RepetitiveTaskParams> {
 public:
  class Task;

  RepetitiveTaskParams(std::uint32_t flags, std::weak_ptr<task_scheduler> owner,
                       std::shared_ptr<task_processor_ifc> target, std::shared_ptr<RepetitiveTaskClientData> data)
      : TaskParams(flags, std::move(owner), std::move(target)),
        name(data->task ? data->task->get_name() : std::string()),
        client_data(std::move(data)) {}
  ~RepetitiveTaskParams() override;

  std::shared_ptr<basic_task> GetTask() override {
    const auto data = client_data.lock();
    return data ? data->task : nullptr;
  }
  void Fire(bool keep) override;
  void Cancel() override;
  bool CanFire() override;
  bool Advance(bool fired) override;
  bool NeedsRecheck() override {
    const auto data = client_data.lock();
    return data && data->params->NeedsRecheck();
  }
  void GetTimeToRun(std::int64_t& microseconds) override {
    microseconds = never_ticks;
    if (const auto data = client_data.lock()) data->params->GetTimeToRun(microseconds);
  }

  void RegisterRemoveFromSchedulerCancellationCallback();

 private:
  void RunOnce();
  void Finish();
  void SetFailure(std::exception_ptr failure);
  void ReleaseClientData();
  void WakeSchedulerIfAsked();

  const std::string name;
  atomic_shared_ptr<RepetitiveTaskClientData> client_data;
  std::mutex lock;
  bool last_run = false;            // under lock
  std::weak_ptr<Task> current_run;  // under lock
  std::atomic<bool> running{false};
  std::atomic<bool> run_started{false};
  bool stopped = false;  // under lock
};

// One repetition.
class task_scheduler::RepetitiveTaskParams::Task final : public basic_task {
 public:
  Task(std::string name, platform::HMODULE module, std::shared_ptr<RepetitiveTaskParams> entry)
      : basic_task(std::move(name), module), owner(std::move(entry)) {}

  atomic_shared_ptr<RepetitiveTaskParams> owner;

 protected:
  void before_run() override;
  void run_body() override;
  void on_after_body() override;
  void after_run(std::shared_ptr<runnable>& self) override;

 private:
  std::shared_ptr<basic_task> pushed_task;  // touched by the running thread only
};

void task_scheduler::RepetitiveTaskParams::Task::before_run() {
  basic_task::before_run();
  const auto entry = owner.lock();
  if (!entry) return;
  std::shared_ptr<RepetitiveTaskClientData> data;
  {
    std::lock_guard guard(entry->lock);
    data = entry->client_data.lock();
    if (data) entry->run_started.exchange(true);
  }
  if (!data || !data->task) return;
  // Cancellable sleeps and checks inside the work answer to the caller's task as well.
  pushed_task = data->task;
  get_this_task_cancellation()->push(pushed_task.get());
}

void task_scheduler::RepetitiveTaskParams::Task::run_body() {
  const auto entry = owner.lock();
  if (!entry) return;
  entry->RunOnce();
  if (is_cancelled()) throw canceled_exception();
}

void task_scheduler::RepetitiveTaskParams::Task::on_after_body() {
  const std::exception_ptr failure = stored_exception();
  if (!failure) return;
  mark_observed();
  if (const auto entry = owner.lock()) {
    entry->SetFailure(failure);
    entry->Finish();
  }
}

void task_scheduler::RepetitiveTaskParams::Task::after_run(std::shared_ptr<runnable>& self) {
  if (pushed_task) {
    get_this_task_cancellation()->pop(pushed_task.get());
    pushed_task.reset();
  }
  basic_task::after_run(self);
}

task_scheduler::RepetitiveTaskParams::~RepetitiveTaskParams() {
  ReleaseClientData();
  std::lock_guard guard(lock);
  current_run.reset();
}

void task_scheduler::RepetitiveTaskParams::RegisterRemoveFromSchedulerCancellationCallback() {
  const std::weak_ptr<RepetitiveTaskParams> self = weak_from_this();
  if (self.expired()) throw std::bad_weak_ptr();
  const auto data = client_data.lock();
  if (!data || !data->task) return;
  try {
    data->cookies.add(register_cancellation_callback(static_cast<cancellation_ifc*>(data->task.get()), [self] {
      if (const auto entry = self.lock()) entry->Cancel();
    }));
  } catch (const canceled_exception&) {
  }
}

bool task_scheduler::RepetitiveTaskParams::CanFire() {
  std::lock_guard guard(lock);
  if (stopped || running.load()) return false;
  const auto data = client_data.lock();
  if (!data || !data->task) return false;
  if (data->task->is_cancelled()) return false;
  return !data->task->get_ended_state()->is_ended();
}

// The parameters alone compute the next time, whether or not the due run was started.
bool task_scheduler::RepetitiveTaskParams::Advance(bool fired) {
  auto data = client_data.lock();
  if (!data || !data->params->Advance(fired)) return false;
  data = client_data.lock();
  if (!data || (data->task && data->task->is_cancelled())) return false;
  std::lock_guard guard(lock);
  return !stopped;
}

void task_scheduler::RepetitiveTaskParams::Fire(bool keep) {
  std::unique_lock guard(lock);
  if (stopped) return;
  const bool previous = last_run;
  last_run = !keep;
  if (!current_run.expired()) return;  // the previous repetition's task still exists
  if (previous || !processor) {
    guard.unlock();
    Finish();
    return;
  }
  auto repetition = std::make_shared<Task>(name, root::get_module_handle_from_address(nullptr), shared_from_this());
  if (repetition->is_cancelled()) {
    repetition.reset();
    guard.unlock();
    Finish();
    return;
  }
  current_run = repetition;
  running.exchange(true);
  processor->Submit(std::shared_ptr<task_ifc>(repetition, static_cast<task_ifc*>(repetition.get())), false);
}

void task_scheduler::RepetitiveTaskParams::RunOnce() {
  const auto data = client_data.lock();
  if (!data) return;
  const run_sample start = take_run_sample();
  // Recorded once per run, also while an exception from the work unwinds.
  struct recorder {
    RepetitiveTaskClientData& data;
    const run_sample& start;
    ~recorder() {
      try {
        const run_sample end = take_run_sample();
        run_statistics copy;
        {
          std::lock_guard guard(data.statistics_lock);
          ++data.statistics.run_count;
          data.statistics.kernel_time += end.kernel - start.kernel;
          data.statistics.user_time += end.user - start.user;
          data.statistics.wall_time += end.wall_ns - start.wall_ns;
          copy = data.statistics;
        }
        if (data.task) data.task->set_timing(copy);
      } catch (...) {
        exceptions::raise_exception_dump(nullptr);
      }
    }
  };
  bool ok = false;
  {
    const recorder record{*data, start};
    ok = data->work && data->work->Run();
    if (!ok && data->status) data->status->active.store(false);
  }
  if (!ok) {
    Finish();  // running stays set: the entry is stopped
    return;
  }
  bool last = false;
  {
    std::lock_guard guard(lock);
    running.exchange(false);
    run_started.exchange(false);
    current_run.reset();
    last = last_run;
  }
  WakeSchedulerIfAsked();
  if (last) Finish();
}

void task_scheduler::RepetitiveTaskParams::WakeSchedulerIfAsked() {
  const auto data = client_data.lock();
  if (!data || !data->params->WakeSchedulerAfterRun()) return;
  if (const auto owner = scheduler.lock()) owner->WakeUp();
}

void task_scheduler::RepetitiveTaskParams::Finish() {
  {
    std::lock_guard guard(lock);
    stopped = true;
  }
  const std::shared_ptr<RepetitiveTaskParams> self = shared_from_this();
  if (const auto owner = scheduler.lock()) owner->RemoveEntry(this);
}

void task_scheduler::RepetitiveTaskParams::SetFailure(std::exception_ptr failure) {
  const auto data = client_data.lock();
  if (data && data->status) data->status->failure.assign(std::make_shared<std::exception_ptr>(std::move(failure)));
}

void task_scheduler::RepetitiveTaskParams::ReleaseClientData() {
  std::shared_ptr<RepetitiveTaskClientData> data = client_data.exchange(nullptr);
  if (!data) return;
  data->cookies.clear();
  data.reset();
}

// The caller's task runs (in the release of its client data) outside the entry's lock, so that
// its body may reach the scheduler.
void task_scheduler::RepetitiveTaskParams::Cancel() {
  Finish();
  std::shared_ptr<Task> current;
  {
    std::lock_guard guard(lock);
    stopped = true;
    current = current_run.lock();
    if (current && !run_started.load()) {
      current->owner.exchange(nullptr);  // its body finds no entry and does nothing
      current.reset();
    }
  }
  if (current) {
    // The running repetition ends on its own: its body sees the cancellation.
    current->cancel();
    return;
  }
  try {
    throw canceled_exception();
  } catch (const canceled_exception&) {
    SetFailure(std::current_exception());
  }
  ReleaseClientData();
}

void task_scheduler::ScheduleRepetitiveTask(std::shared_ptr<basic_task> task,
                                            std::shared_ptr<repetitive_task_status> status,
                                            std::shared_ptr<repetitive_task_work> work,
                                            std::shared_ptr<task_processor_ifc> processor,
                                            std::shared_ptr<task_scheduling_params_base_ifc> params,
                                            std::uint32_t flags) {
  auto data = std::make_shared<RepetitiveTaskClientData>(std::move(task), std::move(params), std::move(work),
                                                         std::move(status), processor);
  const std::shared_ptr<RepetitiveTaskParams> entry(
      new RepetitiveTaskParams(flags, weak_from_this(), std::move(processor), std::move(data)));
  entry->RegisterRemoveFromSchedulerCancellationCallback();
  Schedule(entry);
}

}  // namespace qel::tasklib
