// Thread policies: the numbers and small decisions by which a task processor sizes its pool of
// workers and sets their priorities. Durations are microseconds; no_timeout means never.
#pragma once

#include <cstdint>

#include "mi/interfaces.h"
#include "tasklib/cancellation/this_task.h"

namespace qel::tasklib {

class task_processor_ifc;
class thread;

class task_processor_thread_policy_ifc : public InterfaceBase {
 public:
  virtual std::uint32_t InterfaceVersion(mi::interface_tag<task_processor_thread_policy_ifc>) const { return 8; }
  // 0: no limit.
  virtual std::uint32_t max_threads() = 0;
  // Nothing calls it; every policy ignores it.
  virtual void notify(std::uint32_t value) = 0;
  // A worker never ends by idleness while the idle count (itself included) is below this.
  virtual std::uint32_t kept_idle_threads() = 0;
  virtual std::int64_t idle_timeout() = 0;
  // How long an idle worker sleeps before it asks again, after being idle for `idle`.
  virtual std::int64_t idle_wait_timeout(std::int64_t idle) = 0;
  virtual void on_task_taken(task_processor_ifc* processor, thread* worker) = 0;
  virtual bool should_idle_thread_exit(task_processor_ifc* processor, thread* worker, std::int64_t idle,
                                       std::uint32_t thread_count, std::uint32_t idle_count) = 0;
  // Whether one more worker may come when `thread_count` run or are being started.
  virtual bool may_start_thread(std::uint32_t thread_count) = 0;
  // SetThreadPriority values: for a new worker, around each task, after each task.
  virtual int start_priority() = 0;
  virtual int task_priority() = 0;
  virtual int after_task_priority() = 0;
  // How long the head of the queue may wait before the queue counts as stalled.
  virtual std::int64_t not_processed_timeout() = 0;
  // How long all workers may be busy, with tasks waiting, before the processor counts as stuck.
  virtual std::int64_t busy_timeout() = 0;
};

namespace detail {

struct thread_policy_numbers {
  std::uint32_t max_threads;
  std::uint32_t kept_idle_threads;
  std::int64_t idle_timeout;
  int start_priority;
  int task_priority;
  int after_task_priority;
  std::int64_t not_processed_timeout;
  std::int64_t busy_timeout;
};

// What the three policies share; they differ only in their numbers.
class thread_policy_base : public mi::Exportable<task_processor_thread_policy_ifc> {
 public:
  explicit thread_policy_base(const thread_policy_numbers& numbers) : numbers_(numbers) {}

  std::uint32_t max_threads() override { return numbers_.max_threads; }
  void notify(std::uint32_t) override {}
  std::uint32_t kept_idle_threads() override { return numbers_.kept_idle_threads; }
  std::int64_t idle_timeout() override { return numbers_.idle_timeout; }
  std::int64_t idle_wait_timeout(std::int64_t idle) override;
  void on_task_taken(task_processor_ifc*, thread*) override {}
  bool should_idle_thread_exit(task_processor_ifc* processor, thread* worker, std::int64_t idle,
                               std::uint32_t thread_count, std::uint32_t idle_count) override;
  bool may_start_thread(std::uint32_t thread_count) override;
  int start_priority() override { return numbers_.start_priority; }
  int task_priority() override { return numbers_.task_priority; }
  int after_task_priority() override { return numbers_.after_task_priority; }
  std::int64_t not_processed_timeout() override { return numbers_.not_processed_timeout; }
  std::int64_t busy_timeout() override { return numbers_.busy_timeout; }

 private:
  const thread_policy_numbers numbers_;
};

// 30 workers, 10 kept idle, normal priority, stalled after 120 s.
class std_priority_thread_policy final : public thread_policy_base {
 public:
  std_priority_thread_policy();
};

// 20 workers, none kept idle, tasks at below-normal priority, never stalled by waiting.
class low_priority_thread_policy final : public thread_policy_base {
 public:
  low_priority_thread_policy();
};

// 20 workers, none kept idle, tasks in the background processing mode.
class background_priority_thread_policy final : public thread_policy_base {
 public:
  background_priority_thread_policy();
};

}  // namespace detail
}  // namespace qel::tasklib

QEL_INTERFACE_IDENTITY(qel::tasklib::task_processor_thread_policy_ifc, 8);
