// The calls of the folder watcher's subscribers held until the test runs them, with the
// scheduler's clock standing still: a modification's wait (the shipped 2000 µs) ends exactly when
// the test moves the clock past it, and a call told at once runs when the test says, however
// loaded the machine is.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "settings/storage/ini/file_change_watcher.h"
#include "tasklib/scheduler/task_scheduler.h"
#include "tasklib/testing/quiet_processor.h"
#include "tasklib/testing/recording_processor.h"
#include "tasklib/testing/scheduler_probe.h"
#include "tasklib/unbiased_clock.h"

namespace qel::settings::testing {

// Keeps what is submitted in a recording processor; a waiting test is told of each one queued.
class HeldProcessor final : public tasklib::testing::quiet_processor {
 public:
  void Submit(std::shared_ptr<tasklib::task_ifc> task, bool urgent) override {
    queue_->Submit(std::move(task), urgent);
    std::lock_guard guard(lock_);
    ++queued_;
    changed_.notify_all();
  }
  bool Remove(const std::shared_ptr<tasklib::task_ifc>& task) override { return queue_->Remove(task); }

  std::uint64_t Queued() {
    std::lock_guard guard(lock_);
    return queued_;
  }
  // How many calls RunAll has run.
  std::uint64_t Ran() {
    std::lock_guard guard(lock_);
    return ran_;
  }
  // Runs every queued call on this thread, oldest first.
  void RunAll() {
    while (queue_->run_next()) {
      std::lock_guard guard(lock_);
      ++ran_;
    }
  }
  // Waits (at most 20 s) until more than `seen` calls were queued in all; false on time-out.
  bool WaitForMore(std::uint64_t seen) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(20), [&] { return queued_ > seen; });
  }

 private:
  std::shared_ptr<tasklib::testing::recording_processor> queue_ =
      std::make_shared<tasklib::testing::recording_processor>();
  std::mutex lock_;
  std::condition_variable changed_;
  std::uint64_t queued_ = 0;
  std::uint64_t ran_ = 0;
};

class HeldDeliveries {
 public:
  HeldDeliveries() {
    settings_accessor::FileChangeWatcher::hooks hooks;
    hooks.delivery_processor = processor_;
    settings_accessor::FileChangeWatcher::set_hooks(std::move(hooks));
  }
  ~HeldDeliveries() { settings_accessor::FileChangeWatcher::set_hooks({}); }
  HeldDeliveries(const HeldDeliveries&) = delete;
  HeldDeliveries& operator=(const HeldDeliveries&) = delete;

  // Moves the clock on, waits for a scheduler pass that saw it, then runs what fell due.
  void Advance(std::int64_t microseconds) {
    clock_.advance_microseconds(microseconds);
    EXPECT_GE(passes_.next_pass(*scheduler_), 0) << "no scheduler pass within 30 s";
    processor_->RunAll();
  }
  void RunQueued() { processor_->RunAll(); }
  std::uint64_t Ran() { return processor_->Ran(); }
  // Runs the calls as they are queued until `done` holds (a failure after 20 s without a call).
  void RunUntil(const std::function<bool()>& done) {
    for (;;) {
      const std::uint64_t seen = processor_->Queued();
      processor_->RunAll();
      if (done()) return;
      if (!processor_->WaitForMore(seen)) return ADD_FAILURE() << "no call came within 20 s";
    }
  }
  // Runs calls as they come until one more than before has run.
  void RunNext() {
    const std::uint64_t ran = Ran();
    RunUntil([&] { return Ran() > ran; });
  }

 private:
  tasklib::testing::scoped_unbiased_clock clock_{tasklib::now_ticks()};
  std::shared_ptr<HeldProcessor> processor_ = std::make_shared<HeldProcessor>();
  std::shared_ptr<tasklib::task_scheduler> scheduler_ =
      std::dynamic_pointer_cast<tasklib::task_scheduler>(tasklib::get_task_scheduler());
  tasklib::testing::pass_tracker passes_{*scheduler_};
};

}  // namespace qel::settings::testing
