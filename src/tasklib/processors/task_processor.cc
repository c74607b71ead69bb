#include "tasklib/processors/task_processor.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "log/log_client.h"
#include "mi/version_check.h"
#include "platform/handleapi.h"
#include "platform/processthreadsapi.h"
#include "platform/synchapi.h"
#include "root/deadline.h"
#include "root/systools.h"
#include "tasklib/processors/processor_worker.h"
#include "tasklib/tasks/task.h"
#include "tasklib/unbiased_clock.h"

namespace qel::tasklib {
namespace {

#define QEL_SITE QEL_LOG_SITE("tasks", "7D0F6A01")

constexpr std::size_t kSoftLimit = 16'384;
constexpr std::int64_t kRoomWait = 1'000'000;
constexpr std::int64_t kAddedWorkerWait = 5'000'000;

// A worker tries the lock for about 30 µs (a pause takes some 30 ns here) before it blocks.
constexpr int kWorkerLockAttempts = 128;
constexpr int kPausesBetweenAttempts = 8;

using detail::cancel_task;

bool is_cancelled(const std::shared_ptr<task_ifc>& task, basic_task* own) {
  auto* cancellation = own != nullptr ? own : dynamic_cast<cancellation_ifc*>(task.get());
  return cancellation != nullptr && cancellation->is_cancelled();
}

// The library's own tasks keep their place in the queue themselves; others are indexed.
std::atomic<std::uint64_t>* own_place_of(basic_task* own) { return own != nullptr ? &own->queue_place() : nullptr; }

// try_mark_executed, then the ended state. The library's own tasks hand one over only when they
// have one; the worker marks the end of the others where `end` says.
bool take_for_run(task_ifc& task, basic_task* own, std::uint32_t worker_id, std::shared_ptr<ended_state_ifc>& ended,
                  basic_task::worker_end& end) {
  if (own != nullptr) return own->take_for_worker(worker_id, ended, end);
  if (!task.try_mark_executed()) return false;
  ended = task.get_ended_state();
  return true;
}

}  // namespace

task_processor::task_processor(std::shared_ptr<task_processor_thread_policy_ifc> policy, std::string name)
    : policy_(std::move(policy)), name_(name.empty() ? "task_processor" : std::move(name)) {
  room_event_ = platform::CreateEventW(nullptr, platform::TRUE, platform::TRUE, nullptr);
  if (room_event_ == nullptr) exceptions::throw_last_error("CreateEvent failed");
  resume_stamp_ = extra_worker_stamp_ = coarse_now_ticks();
}

task_processor::~task_processor() {
  task_processor_thread::processor_ends_on_this_thread(this);
  try {
    {
      std::lock_guard guard(lock_);
      closed_.store(true);
    }
    CancelAll();
    WakeIdle(true);
    WaitForWorkers(no_timeout, true);
    LeaveWorkersBehind();
  } catch (const std::exception& e) {
    log::LogException(QEL_SITE, e);
  }
  platform::CloseHandle(room_event_);
}

void task_processor::LeaveWorkersBehind() {
  const std::uint32_t caller = platform::GetCurrentThreadId();
  for (const thread::ClassData::entry& e : thread::ClassData::instance().copy()) {
    if (e.thread_id == caller) continue;  // told by processor_ends_on_this_thread
    const std::shared_ptr<thread> alive = e.object.lock();
    auto* worker = dynamic_cast<task_processor_thread*>(alive.get());
    if (worker != nullptr && worker->processor() == this) worker->processor_ends();
  }
}

const std::weak_ptr<task_processor_ifc>& task_processor::make_weak_self() {
  std::call_once(self_once_, [this] {
    self_ = std::weak_ptr<task_processor_ifc>(shared_from_this());
    self_made_.store(true, std::memory_order_release);
  });
  return self_;
}

// A queue that already held tasks holds them still, and one over the limit stays over it: the
// flags are written only when they change.
inline void task_processor::NoteQueueGrew() {
  if (!holds_tasks_.load(std::memory_order_relaxed)) holds_tasks_.store(true);
  if (queue_.size() <= kSoftLimit) return;
  if (!over_soft_limit_.load(std::memory_order_relaxed)) over_soft_limit_.store(true);
  platform::ResetEvent(room_event_);
}

inline void task_processor::NoteQueueShrank(std::size_t before) {
  if (queue_.empty() && holds_tasks_.load(std::memory_order_relaxed)) holds_tasks_.store(false);
  if (before <= kSoftLimit || queue_.size() > kSoftLimit) return;
  over_soft_limit_.store(false);
  platform::SetEvent(room_event_);
}

void task_processor::Submit(std::shared_ptr<task_ifc> task, bool urgent) {
  if (over_soft_limit_.load()) {
    try {
      const platform::HANDLE room = room_event_;
      wait_for_handles(kRoomWait, {&room, 1});
    } catch (const std::exception& e) {
      log::LogException(QEL_SITE, e);
      cancel_task(task);
      return;
    }
  }
  // The task learns its processor before the lock is taken: that touches the task and the
  // processor's shared count, which must not hold up the workers waiting for the lock. A
  // processor closed meanwhile still cancels the task under the lock.
  basic_task* const own = detail::own_task(task.get());
  if (!closed_.load()) {
    if (own != nullptr)
      own->attach_living_processor(weak_self());
    else
      task->attach_processor(shared_from_this());
    if (is_cancelled(task, own)) return;
  }
  std::atomic<std::uint64_t>* const place = own_place_of(own);
  // A push into a queue that holds tasks may run the state check, whose first step is a debug
  // line: the logger is found before the lock, since finding it meets every thread that logs,
  // and only when a logger may take the line. With no such logger the check is told so (an
  // empty one) and does not ask again.
  const bool may_log = log::MayBeEnabled(log::level::debug);
  const bool check_expected = holds_tasks_.load(std::memory_order_relaxed);
  const std::shared_ptr<log::ILogger> check_logger = may_log && check_expected ? log::GetLogger() : nullptr;
  const std::shared_ptr<log::ILogger>* const logger = may_log && !check_expected ? nullptr : &check_logger;
  // The stamp is taken before the lock, which the clock read would only lengthen; it is behind
  // the push by the wait for the lock at most, well within the coarse clock's own tick.
  detail::queue_entry entry{std::move(task), urgent ? 1u : 0u, coarse_now_ticks(), 0, place, own};
  bool start = false;
  std::shared_ptr<thread> woken;
  {
    std::lock_guard guard(lock_);
    start = Enqueue(std::move(entry), woken, logger);
  }
  // Woken after the lock: the worker's first step is to take it.
  if (woken) woken->wake();
  if (start) StartWorker(false);
}

bool task_processor::Enqueue(detail::queue_entry&& entry, std::shared_ptr<thread>& woken,
                             const std::shared_ptr<log::ILogger>* logger) {
  if (closed_.load()) {
    cancel_task(entry.task);
    return false;
  }
  const bool urgent = entry.urgent != 0;
  const bool was_empty = queue_.empty();
  const std::int64_t stamp = entry.enqueued;
  entry.sequence = next_sequence_++;
  queue_.push(std::move(entry));
  NoteQueueGrew();
  if (!idle_.empty()) {
    const std::uint32_t id = idle_.back();
    idle_.pop_back();
    if (auto worker = thread::find(id)) {
      woken = std::move(worker);
      return false;
    }
  }
  if (urgent) return true;
  if (policy_->may_start_thread(pending_starts_.load() + static_cast<std::uint32_t>(workers_.size()))) return true;
  return !was_empty && CheckProcessorState_NoLock(logger, stamp);
}

// A worker that finds the lock taken tries again for longer than the lock itself watches it
// before it sleeps: a worker put to sleep there is woken late (50-150 µs on a busy machine),
// and only workers empty the queue, while the producers that wait meanwhile only fill it.
void task_processor::WaitForLockAsWorker(std::unique_lock<threading::critical_section>& guard) {
  for (int attempt = 1; attempt < kWorkerLockAttempts; ++attempt) {
    for (int pause = 0; pause < kPausesBetweenAttempts; ++pause) platform::YieldProcessor();
    if (guard.try_lock()) return;
  }
  guard.lock();
}

void task_processor::StartWorker(bool counted) {
  if (!counted) pending_starts_.fetch_add(1);
  std::shared_ptr<task_processor_thread> worker;
  try {
    worker = std::make_shared<task_processor_thread>(this, policy_, name_);
    worker->start(policy_->start_priority());
  } catch (...) {
    pending_starts_.fetch_sub(1);  // a start that failed is not pending any more
    throw;
  }
  AddWorker(worker);
}

void task_processor::AddWorker(const std::shared_ptr<task_processor_thread>& worker) {
  bool closed = false;
  {
    std::lock_guard guard(lock_);
    closed = closed_.load();
    if (closed) worker->cancel();
    if (!worker->is_cancelled()) workers_.push_back(worker);
    pending_starts_.fetch_sub(1);
  }
  if (!closed) return;
  worker->cancel();
  worker->wait(kAddedWorkerWait);
}

std::shared_ptr<task_ifc> task_processor::GetNextTask(task_processor_thread* worker, std::int64_t idle,
                                                      std::int64_t now, basic_task*& own) {
  if (worker == nullptr) return nullptr;
  // Only a worker that put itself on the idle list may still be there; the others are not counted
  // as arriving.
  const bool listed = std::exchange(worker->idle_listed, false);
  if (listed) arriving_.fetch_add(1);
  // The worker's previous task has ended (TaskDone came before). Its ended state, or what kept
  // its memory, is released after the lock (with it the task's memory): freeing must not hold up
  // the other workers.
  std::shared_ptr<ended_state_ifc> previous_end;
  std::weak_ptr<task_ifc> previous_task;
  // Tasks executed elsewhere already are skipped, and dropped after the lock: one may hold the
  // processor's last reference, which then ends here, on its worker. Made for the first (a
  // worker takes task after task without one).
  std::unique_ptr<std::vector<std::shared_ptr<task_ifc>>> skipped;
  std::unique_lock guard(lock_, std::defer_lock);
  TakeLockAsWorker(guard);
  previous_end = std::move(worker->current_task_end);
  previous_task = std::move(worker->current_task);
  if (listed) {
    std::erase(idle_, worker->thread_id());
    arriving_.fetch_sub(1);
  }
  while (!queue_.empty()) {
    const std::size_t before = queue_.size();
    detail::queue_entry taken = queue_.pop();
    NoteQueueShrank(before);
    std::shared_ptr<ended_state_ifc> ended;
    basic_task::worker_end end;
    if (!take_for_run(*taken.task, taken.own, worker->thread_id(), ended, end)) {
      if (!skipped) skipped = std::make_unique<std::vector<std::shared_ptr<task_ifc>>>();
      skipped->push_back(std::move(taken.task));
      continue;
    }
    std::shared_ptr<task_ifc> task = std::move(taken.task);
    if (ended) {
      ended->set_thread(worker->thread_id(), worker->own_handle());
      worker->current_task_end = std::move(ended);
    } else {
      worker->current_task = task;
      worker->current_end = end;
    }
    policy_->on_task_taken(this, worker);
    last_dequeue_ = now;
    own = taken.own;
    return task;
  }
  const auto idle_list = static_cast<std::int64_t>(idle_.size()) - arriving_.load() + 1;
  const auto thread_count = pending_starts_.load() + static_cast<std::uint32_t>(workers_.size());
  if (closed_.load() ||
      policy_->should_idle_thread_exit(this, worker, idle, thread_count,
                                       static_cast<std::uint32_t>(std::max<std::int64_t>(idle_list, 0)))) {
    worker->cancel();
    std::erase(idle_, worker->thread_id());
    std::erase_if(workers_, [worker](const auto& w) { return w.get() == worker; });
  } else {
    idle_.push_back(worker->thread_id());
    worker->idle_listed = true;
  }
  last_dequeue_ = 0;
  return nullptr;
}

// The worker's ended state of the task goes at its next GetNextTask, under the lock it takes
// anyway; until then CancelAndWait may find it, already signalled.
void task_processor::TaskDone(task_processor_thread*, const std::string& name) {
  if (has_logger_.load())
    if (const auto logger = logger_.lock()) logger->task_finished(name);
}

void task_processor::WorkerEnded(task_processor_thread* worker) {
  std::shared_ptr<task_processor_thread> released;
  std::lock_guard guard(lock_);
  std::erase(idle_, worker->thread_id());
  const auto found =
      std::find_if(workers_.begin(), workers_.end(), [worker](const auto& w) { return w.get() == worker; });
  if (found == workers_.end()) return;
  released = std::move(*found);
  workers_.erase(found);
}

void task_processor::Execute(std::shared_ptr<task_ifc> task, bool signal_end) {
  task->attach_processor(shared_from_this());
  task->run(signal_end);
}

bool task_processor::Remove(const std::shared_ptr<task_ifc>& task) {
  const std::atomic<std::uint64_t>* const place = own_place_of(detail::own_task(task.get()));
  std::lock_guard guard(lock_);
  const std::size_t before = queue_.size();
  if (!queue_.remove(task.get(), place)) return false;
  NoteQueueShrank(before);
  return true;
}

void task_processor::Close() {
  std::lock_guard guard(lock_);
  closed_.store(true);
}

void task_processor::CancelAll() {
  std::vector<detail::queue_entry> queued;
  std::vector<std::shared_ptr<task_processor_thread>> workers;
  {
    std::lock_guard guard(lock_);
    closed_.store(true);
    queued = queue_.take_all();
    holds_tasks_.store(false);
    over_soft_limit_.store(false);
    workers = workers_;
    platform::SetEvent(room_event_);  // the queue is empty now
  }
  for (const auto& worker : workers) worker->cancel();
  for (const auto& entry : queued) cancel_task(entry.task);
  if (has_logger_.load())
    if (const auto logger = logger_.lock()) logger->task_finished(std::string());
}

bool task_processor::CancelAndWait(std::int64_t microseconds) {
  const root::deadline until(microseconds);
  std::vector<std::shared_ptr<ended_state_ifc>> running;
  // Tasks taken without an ended state are asked for one after the lock: making it looks up the
  // worker in the thread registry.
  std::vector<std::shared_ptr<task_ifc>> running_tasks;
  {
    std::lock_guard guard(lock_);
    for (const auto& worker : workers_) {
      if (worker->thread_id() == platform::GetCurrentThreadId()) continue;
      if (worker->current_task_end)
        running.push_back(worker->current_task_end);
      else if (auto task = worker->current_task.lock())
        running_tasks.push_back(std::move(task));
    }
  }
  for (const auto& task : running_tasks) running.push_back(task->get_ended_state());
  running_tasks.clear();
  CancelAll();
  for (const auto& ended : running)
    if (!ended->wait(until.remaining_microseconds())) return false;
  return true;
}

void task_processor::WakeIdle(bool cancel) {
  std::lock_guard guard(lock_);
  for (const std::uint32_t id : idle_) {
    const auto worker = thread::find(id);
    if (!worker) continue;
    if (cancel)
      worker->cancel();
    else
      worker->wake();
  }
  idle_.clear();
}

bool task_processor::WaitForThreads(std::int64_t microseconds) {
  WakeIdle(true);
  return WaitForWorkers(microseconds, false);
}

bool task_processor::WaitForWorkers(std::int64_t microseconds, bool cancel_each) {
  const auto mine = [this](thread& t) {
    const auto* worker = dynamic_cast<task_processor_thread*>(&t);
    return worker != nullptr && worker->processor() == this;
  };
  return thread::ClassData::instance().wait_for_threads(microseconds, mine, cancel_each);
}

void task_processor::NotifyResume() {
  std::lock_guard guard(lock_);
  resume_stamp_ = coarse_now_ticks();
}

std::shared_ptr<performance_logger_ifc> task_processor::GetPerformanceLogger(
    const std::function<std::shared_ptr<performance_logger_ifc>()>& factory) {
  std::call_once(logger_once_, [&] {
    logger_.assign(factory());
    has_logger_.store(true);
  });
  return logger_.lock();
}

void task_processor::CheckProcessorState() {
  {
    std::lock_guard guard(lock_);
    if (!CheckProcessorState_NoLock()) return;
    pending_starts_.fetch_add(1);
  }
  StartWorker(true);
}

}  // namespace qel::tasklib
