// Task services for channel tests: a processor the test chooses, a scheduler that only records
// (the test submits what is due), a steady clock the test sets, and waits the test may answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "event_routing/task_services.h"
#include "root/exceptions.h"

namespace qel::event_routing::testing {

class test_task_services final : public impl::task_services {
 public:
  struct scheduled_run {
    std::shared_ptr<tasklib::task_ifc> task;
    std::shared_ptr<tasklib::task_processor_ifc> processor;
    std::int64_t at = 0;
  };
  // `wait_microseconds` the requested time; the answer says whether the task ended.
  using waiter = std::function<bool(const std::shared_ptr<tasklib::task_ifc>&, std::int64_t wait_microseconds)>;

  explicit test_task_services(std::shared_ptr<tasklib::task_processor_ifc> processor)
      : processor_(std::move(processor)) {}

  std::shared_ptr<tasklib::task_processor_ifc> global_processor() override { return processor_; }
  void schedule_single_run(const std::shared_ptr<tasklib::task_ifc>& task,
                           const std::shared_ptr<tasklib::task_processor_ifc>& processor,
                           std::int64_t at_ticks) override {
    std::lock_guard guard(lock_);
    if (refuse_scheduling_) throw exceptions::error("The tasks module is closing.");
    runs_.push_back({task, processor, at_ticks});
  }
  std::chrono::steady_clock::time_point steady_now() override {
    std::lock_guard guard(lock_);
    return steady_;
  }
  bool wait_for(const std::shared_ptr<tasklib::task_ifc>& task, std::int64_t microseconds) override {
    waiter answer;
    {
      std::lock_guard guard(lock_);
      waits_.push_back(microseconds);
      answer = waiter_;
    }
    return answer ? answer(task, microseconds) : task_services::wait_for(task, microseconds);
  }

  void refuse_scheduling(bool refuse) {
    std::lock_guard guard(lock_);
    refuse_scheduling_ = refuse;
  }
  void set_waiter(waiter answer) {
    std::lock_guard guard(lock_);
    waiter_ = std::move(answer);
  }
  void advance_steady(std::chrono::microseconds by) {
    std::lock_guard guard(lock_);
    steady_ += by;
  }
  std::vector<scheduled_run> runs() {
    std::lock_guard guard(lock_);
    return runs_;
  }
  std::vector<std::int64_t> waits() {
    std::lock_guard guard(lock_);
    return waits_;
  }
  // Hands every recorded run to its processor, as the scheduler does when its time comes.
  void submit_scheduled() {
    std::vector<scheduled_run> runs;
    {
      std::lock_guard guard(lock_);
      runs.swap(runs_);
    }
    for (const auto& run : runs) run.processor->Submit(run.task, false);
  }

 private:
  const std::shared_ptr<tasklib::task_processor_ifc> processor_;
  std::mutex lock_;
  bool refuse_scheduling_ = false;
  waiter waiter_;
  std::chrono::steady_clock::time_point steady_{};
  std::vector<scheduled_run> runs_;
  std::vector<std::int64_t> waits_;
};

}  // namespace qel::event_routing::testing
