// Test hook: what a processor keeps to itself, for tests that watch its pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "qel_test_hooks.h"
#include "tasklib/processors/task_processor.h"

#if QEL_TEST_HOOKS
namespace qel::tasklib::testing {

class processor_probe {
 public:
  explicit processor_probe(task_processor& processor) : processor_(processor) {}
  std::size_t queued() {
    std::lock_guard guard(processor_.lock_);
    return processor_.queue_.size();
  }
  // The entries the queue has room for, holes included.
  std::size_t queue_capacity() {
    std::lock_guard guard(processor_.lock_);
    return processor_.queue_.capacity();
  }
  std::size_t workers() {
    std::lock_guard guard(processor_.lock_);
    return processor_.workers_.size() + processor_.pending_starts_.load();
  }
  std::size_t idle() {
    std::lock_guard guard(processor_.lock_);
    return processor_.idle_.size();
  }
  // A sleeper on the idle list that no registered thread answers.
  void add_idle(std::uint32_t thread_id) {
    std::lock_guard guard(processor_.lock_);
    processor_.idle_.push_back(thread_id);
  }
  platform::HANDLE room_event() const { return processor_.room_event_; }
  const std::string& name() const { return processor_.name_; }
  const std::shared_ptr<task_processor_thread_policy_ifc>& policy() const { return processor_.policy_; }
  // Lets the stall texts be reported again.
  static void reset_stall_reports();

 private:
  task_processor& processor_;
};

}  // namespace qel::tasklib::testing
#endif
