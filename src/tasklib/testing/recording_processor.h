// A task processor for tests: Submit records the task (in order) instead of queueing it for a
// worker; the test runs what it wants with run_next. Remove and Execute behave as a real
// processor's; the pool operations do nothing.
#pragma once

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>

#include "tasklib/tasks/task.h"
#include "tasklib/testing/quiet_processor.h"

namespace qel::tasklib::testing {

class recording_processor final : public quiet_processor, public std::enable_shared_from_this<recording_processor> {
 public:
  void Submit(std::shared_ptr<task_ifc> task, bool) override {
    task->attach_processor(shared_from_this());
    std::lock_guard guard(lock_);
    submitted_.push_back(std::move(task));
  }
  void Execute(std::shared_ptr<task_ifc> task, bool signal_end) override {
    task->attach_processor(shared_from_this());
    task->run(signal_end);
  }
  bool Remove(const std::shared_ptr<task_ifc>& task) override {
    std::lock_guard guard(lock_);
    const auto found = std::find(submitted_.begin(), submitted_.end(), task);
    if (found == submitted_.end()) return false;
    submitted_.erase(found);
    return true;
  }

  std::size_t queued() {
    std::lock_guard guard(lock_);
    return submitted_.size();
  }
  // Runs the oldest queued task as a worker would (marked executed, run, end signalled);
  // false when none is queued.
  bool run_next() {
    std::shared_ptr<task_ifc> task;
    {
      std::lock_guard guard(lock_);
      if (submitted_.empty()) return false;
      task = std::move(submitted_.front());
      submitted_.pop_front();
    }
    if (!task->try_mark_executed()) return true;
    task->run(false);
    task->get_ended_state()->signal();
    return true;
  }

 private:
  std::mutex lock_;
  std::deque<std::shared_ptr<task_ifc>> submitted_;
};

}  // namespace qel::tasklib::testing
