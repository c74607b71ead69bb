// A worker of a task processor: a library thread named after its processor that takes tasks
// from the processor's queue and sleeps on the idle list when there are none.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tasklib/processors/task_processor.h"
#include "tasklib/tasks/task.h"
#include "tasklib/threads/thread.h"

namespace qel::tasklib {

class task_processor::task_processor_thread final : public thread {
 public:
  // qel::WrongIfcVersion when the policy is not of interface version 8.
  task_processor_thread(task_processor* processor, std::shared_ptr<task_processor_thread_policy_ifc> policy,
                        std::string name);

  // Its processor's identity; the processor may be gone.
  task_processor* processor() const { return processor_; }
  // Its own thread handle, taken when its body begins (the worker hands a copy to every task
  // it takes, under the processor's lock).
  const wrappers::basic_shared_handle& own_handle() const { return own_handle_; }
  // The ended state of the task it runs, when the task had one as the worker took it: written by
  // the worker alone, under the processor's lock, which others read it under.
  std::shared_ptr<ended_state_ifc> current_task_end;
  // Otherwise the task, whose memory this keeps until the worker has marked the end (under the
  // processor's lock as well, until the next call for a task), and where the end is marked (the
  // worker's own).
  std::weak_ptr<task_ifc> current_task;
  basic_task::worker_end current_end;
  // It put itself on the idle list in its last call for a task (and may still be on it). Touched
  // by the worker only.
  bool idle_listed = false;

  // Called by a processor's destructor: when it runs on one of that processor's own workers
  // (a task held the last reference), the worker leaves the processor alone from then on.
  static void processor_ends_on_this_thread(const task_processor* processor);
  // Called by a processor's destructor for each of its workers that may still run (the
  // destructor does not wait for them while the process exits): the worker leaves the processor
  // alone from then on; returns once the worker is out of the call it may be making into it.
  void processor_ends();

 protected:
  void run_body() override;
  void on_after_body() override;

 private:
  // Drops the task it ran, then tells its end.
  void end_task(std::shared_ptr<task_ifc>& task);

  // Brackets the worker's calls into its processor; not entered once the processor has ended.
  struct visit {
    explicit visit(task_processor_thread& worker)
        : worker(worker), entered((worker.presence_.fetch_or(kInside, std::memory_order_acq_rel) & kGone) == 0) {}
    ~visit() { worker.presence_.fetch_and(~kInside, std::memory_order_release); }
    visit(const visit&) = delete;
    visit& operator=(const visit&) = delete;
    task_processor_thread& worker;
    const bool entered;
  };

  // The processor's destructor waits for its workers, except for the one it runs on, and while
  // the process exits for none: when a task held the last reference, the processor ends on its
  // own worker, which then must not touch it (processor_gone_); a worker left running at exit
  // finds it gone (presence_). Holding a reference for each call instead would touch the
  // processor's shared count, which every worker and producer meets, twice per task.
  task_processor* const processor_;
  const std::weak_ptr<task_processor> owner_;
  bool processor_gone_ = false;  // written and read by the worker's own thread only
  // Whether the worker is in a call into its processor (inside) and whether the processor has
  // ended (gone); the processor's destructor waits for the worker to leave. On a cache line of
  // the worker's own.
  static constexpr std::uint32_t kInside = 1, kGone = 2;
  alignas(64) std::atomic<std::uint32_t> presence_{0};
  const std::shared_ptr<task_processor_thread_policy_ifc> policy_;
  wrappers::basic_shared_handle own_handle_;  // written by the worker before its first task
};

}  // namespace qel::tasklib
