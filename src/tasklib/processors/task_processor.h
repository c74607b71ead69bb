// Task processors: pools of named worker threads with one priority queue, growing on demand
// within their thread policy, shrinking when idle, and reporting when tasks wait too long.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/logger_interface.h"
#include "mi/interfaces.h"
#include "platform/windef.h"
#include "root/critical_section.h"
#include "tasklib/atomic_shared_ptr.h"
#include "tasklib/performance_logger.h"
#include "tasklib/processors/task_fifos.h"
#include "tasklib/threads/thread_policy.h"

namespace qel::tasklib {

class task_ifc;
class basic_task;
class ended_state_ifc;

class task_processor_ifc : public InterfaceBase {
 public:
  virtual std::uint32_t InterfaceVersion(mi::interface_tag<task_processor_ifc>) const { return 4; }
  // Queues the task (urgent ones first); task_is_already_submitted when it belongs to another
  // processor. A task that cannot be queued is cancelled.
  virtual void Submit(std::shared_ptr<task_ifc> task, bool urgent) = 0;
  // Attaches the task to this processor and runs it now, on the calling thread.
  virtual void Execute(std::shared_ptr<task_ifc> task, bool signal_end) = 0;
  // Takes the task out of the queue; false when it is not queued.
  virtual bool Remove(const std::shared_ptr<task_ifc>& task) = 0;
  // Queued tasks still run; new ones are cancelled.
  virtual void Close() = 0;
  virtual bool IsClosed() = 0;
  // Closes, cancels every worker and every queued task.
  virtual void CancelAll() = 0;
  // CancelAll, then waits (microseconds) for the tasks that were running; false on time-out.
  virtual bool CancelAndWait(std::int64_t microseconds) = 0;
  // True when all the processor's workers ended within the time (microseconds).
  virtual bool WaitForThreads(std::int64_t microseconds) = 0;
  // The machine resumed: no stall is reported for 180 s.
  virtual void NotifyResume() = 0;
  // The first call makes the logger with the factory; every call returns it.
  virtual std::shared_ptr<performance_logger_ifc> GetPerformanceLogger(
      const std::function<std::shared_ptr<performance_logger_ifc>()>& factory) = 0;
};

namespace testing {
class processor_probe;
}

class task_processor : public mi::Exportable<task_processor_ifc>, public std::enable_shared_from_this<task_processor> {
 public:
  // Always owned by a shared pointer. An empty name gives "task_processor".
  task_processor(std::shared_ptr<task_processor_thread_policy_ifc> policy, std::string name);
  task_processor(const task_processor&) = delete;
  task_processor& operator=(const task_processor&) = delete;
  // Closes, cancels and waits without limit for every worker.
  ~task_processor() override;

  void Submit(std::shared_ptr<task_ifc> task, bool urgent) override;
  // Its weak reference to itself, as tasks keep it, made on first use.
  const std::weak_ptr<task_processor_ifc>& weak_self() {
    return self_made_.load(std::memory_order_acquire) ? self_ : make_weak_self();
  }
  void Execute(std::shared_ptr<task_ifc> task, bool signal_end) override;
  bool Remove(const std::shared_ptr<task_ifc>& task) override;
  void Close() override;
  bool IsClosed() override { return closed_.load(); }
  void CancelAll() override;
  bool CancelAndWait(std::int64_t microseconds) override;
  bool WaitForThreads(std::int64_t microseconds) override;
  void NotifyResume() override;
  std::shared_ptr<performance_logger_ifc> GetPerformanceLogger(
      const std::function<std::shared_ptr<performance_logger_ifc>()>& factory) override;

  // The stall check (the task checker calls it): may add one worker.
  void CheckProcessorState();

  class task_processor_thread;
  // The handle of the calling thread when it is a worker of a processor running its loop, else
  // null.
  static const wrappers::basic_shared_handle* running_worker_handle();

 private:
  friend class testing::processor_probe;

  const std::weak_ptr<task_processor_ifc>& make_weak_self();
  // Under the lock, for a task attached to this processor already, stamped with the time of the
  // push (its sequence is given here): whether a worker must be started. An idle worker handed
  // the task goes to `woken`, to be woken after the lock is left.
  // `logger`: for the state check, as CheckProcessorState_NoLock takes it.
  bool Enqueue(detail::queue_entry&& entry, std::shared_ptr<thread>& woken,
               const std::shared_ptr<log::ILogger>* logger);
  // Takes the lock for GetNextTask: a worker waits longer before it sleeps than a producer.
  void TakeLockAsWorker(std::unique_lock<threading::critical_section>& guard) {
    if (!guard.try_lock()) WaitForLockAsWorker(guard);
  }
  void WaitForLockAsWorker(std::unique_lock<threading::critical_section>& guard);
  // `now`: the worker's look at the clock before the call (the time of the dequeue).
  // `own`: the task as the library's own kind, or null.
  std::shared_ptr<task_ifc> GetNextTask(task_processor_thread* worker, std::int64_t idle, std::int64_t now,
                                        basic_task*& own);
  // Under the lock: whether one more worker should come. `logger`: the logger for the debug line
  // it begins with, found before the lock by a caller that expected the check (an empty one when
  // no logger takes debug lines); else it is found here. `now`: the caller's look at the clock,
  // when it has just taken one (a plain value: an optional one is built in memory by the caller
  // and read back as a register pair, which stalls every push into a busy queue).
  bool CheckProcessorState_NoLock(const std::shared_ptr<log::ILogger>* logger, std::int64_t now);
  bool CheckProcessorState_NoLock();
  // The state check's steps from the machine's idle share on.
  bool CheckForStall(std::int64_t now);
  void LogStateCheckStart(const std::shared_ptr<log::ILogger>* found) const;
  bool ReportStall();
  // `counted`: the pending start was counted already.
  void StartWorker(bool counted);
  void AddWorker(const std::shared_ptr<task_processor_thread>& worker);
  void TaskDone(task_processor_thread* worker, const std::string& name);
  void WorkerEnded(task_processor_thread* worker);
  bool WaitForWorkers(std::int64_t microseconds, bool cancel_each);
  // The destructor's last step: workers it did not wait for (the process exits) are told that
  // the processor is gone, each once it is out of its call into the processor.
  void LeaveWorkersBehind();
  // Under the lock, after every change of the queue: what Submit reads before it, and the room
  // event. A push can only make the queue hold tasks and go over the soft limit; a pop or a
  // removal only the other way, from the length `before` it.
  void NoteQueueGrew();
  void NoteQueueShrank(std::size_t before);
  void WakeIdle(bool cancel);

  std::atomic<bool> closed_{false};
  threading::critical_section lock_;  // guards everything below but the atomics
  detail::task_fifos queue_;
  // What Submit reads of the queue before the lock: written under the lock, and only when they
  // change, so that a push or pop does not take the line away from every producer that reads it.
  std::atomic<bool> holds_tasks_{false};
  std::atomic<bool> over_soft_limit_{false};  // more than the soft limit queued
  std::uint64_t next_sequence_ = 0;
  platform::HANDLE room_event_ = nullptr;
  const std::shared_ptr<task_processor_thread_policy_ifc> policy_;
  std::vector<std::uint32_t> idle_;
  std::vector<std::shared_ptr<task_processor_thread>> workers_;
  std::atomic<std::uint32_t> pending_starts_{0};
  std::atomic<std::uint32_t> arriving_{0};
  const std::string name_;
  std::int64_t resume_stamp_ = 0;
  std::int64_t extra_worker_stamp_ = 0;
  std::int64_t last_dequeue_ = 0;
  std::once_flag self_once_;
  std::weak_ptr<task_processor_ifc> self_;  // set once through self_once_
  std::atomic<bool> self_made_{false};      // set once self_ is there
  std::once_flag logger_once_;
  std::atomic<bool> has_logger_{false};
  atomic_shared_ptr<performance_logger_ifc> logger_;
};

// What the tasks module creates: a processor and nothing more.
class constructible_task_processor final : public task_processor {
 public:
  using task_processor::task_processor;
};

}  // namespace qel::tasklib
