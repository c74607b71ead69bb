// Test support for threads and processors: gates that hold work until the test opens them,
// policies with chosen numbers, and a machine whose idle share the test sets.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/handleapi.h"
#include "platform/synchapi.h"
#include "platform/winerror.h"
#include "tasklib/processors/system_times.h"
#include "tasklib/testing/make_task.h"
#include "tasklib/threads/thread_policy.h"
#include "tasklib/unbiased_clock.h"

namespace qel::tasklib::testing {

// A manual-reset event; waits give up after 30 s so that a broken test fails instead of hanging.
class gate {
 public:
  gate() : event_(platform::CreateEventW(nullptr, platform::TRUE, platform::FALSE, nullptr)) {}
  ~gate() { platform::CloseHandle(event_); }
  gate(const gate&) = delete;
  gate& operator=(const gate&) = delete;
  void open() { platform::SetEvent(event_); }
  bool wait() const { return platform::WaitForSingleObject(event_, 30'000) == platform::WAIT_OBJECT_0; }
  bool is_open() const { return platform::WaitForSingleObject(event_, 0) == platform::WAIT_OBJECT_0; }
  platform::HANDLE handle() const { return event_; }

 private:
  platform::HANDLE event_;
};

// Opens its gate once `count` arrivals were counted.
class counter {
 public:
  explicit counter(int count) : left_(count) {}
  void arrive() {
    if (left_.fetch_sub(1) == 1) reached_.open();
  }
  bool wait() const { return reached_.wait(); }

 private:
  std::atomic<int> left_;
  gate reached_;
};

// Records names in the order they arrive.
class order_recorder {
 public:
  void add(std::string name) {
    std::lock_guard guard(lock_);
    names_.push_back(std::move(name));
  }
  std::vector<std::string> names() {
    std::lock_guard guard(lock_);
    return names_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> names_;
};

// A policy with the given numbers whose idle workers ask again after 1 ms, and that counts the
// idle workers it lets go.
class quick_policy final : public detail::thread_policy_base {
 public:
  explicit quick_policy(const detail::thread_policy_numbers& numbers, int exits_to_count = 0)
      : thread_policy_base(numbers), exits_(exits_to_count) {}
  std::int64_t idle_wait_timeout(std::int64_t) override { return 1000; }
  bool should_idle_thread_exit(task_processor_ifc* processor, thread* worker, std::int64_t idle,
                               std::uint32_t thread_count, std::uint32_t idle_count) override {
    const bool exits = thread_policy_base::should_idle_thread_exit(processor, worker, idle, thread_count, idle_count);
    if (exits) {
      exits_.arrive();
    } else {
      std::lock_guard guard(kept_lock_);
      ++kept_count_;
      kept_workers_.insert(worker);
      kept_changed_.notify_all();
    }
    return exits;
  }
  bool may_start_thread(std::uint32_t thread_count) override {
    return !no_start_.load() && thread_policy_base::may_start_thread(thread_count);
  }
  // Exit decisions counted up to the number given at construction.
  bool wait_exits() const { return exits_.wait(); }
  // Waits for `count` more decisions to keep a worker.
  bool wait_kept(int count) {
    std::unique_lock guard(kept_lock_);
    const std::uint64_t until = kept_count_ + static_cast<std::uint64_t>(count);
    return kept_changed_.wait_for(guard, std::chrono::seconds(30), [&] { return kept_count_ >= until; });
  }
  // Waits until `count` different workers were kept once (each has finished its task by then).
  bool wait_kept_workers(std::size_t count) {
    std::unique_lock guard(kept_lock_);
    return kept_changed_.wait_for(guard, std::chrono::seconds(30), [&] { return kept_workers_.size() >= count; });
  }
  void refuse_starts() { no_start_.store(true); }

 private:
  counter exits_;
  std::mutex kept_lock_;
  std::condition_variable kept_changed_;
  std::uint64_t kept_count_ = 0;  // under kept_lock_, as the set
  std::set<thread*> kept_workers_;
  std::atomic<bool> no_start_{false};
};

inline detail::thread_policy_numbers numbers(std::uint32_t max_threads, std::uint32_t kept) {
  return {max_threads, kept, 10'000'000, 0, 0, 0, 120'000'000, 60'000'000};
}

// A machine whose idle share (of kernel plus user time) is what the test sets; the counters grow
// with the injected clock, so every sample after a change of at least 30 s sees the share.
class machine_load {
 public:
  explicit machine_load(double idle_share) {
    share().store(idle_share);
    set_system_times_source(&source);
  }
  ~machine_load() { set_system_times_source(nullptr); }
  machine_load(const machine_load&) = delete;
  machine_load& operator=(const machine_load&) = delete;
  void set(double idle_share) { share().store(idle_share); }
  // Two samples 30 s apart, so that the state holds a share of this machine only.
  void settle(scoped_unbiased_clock& clock) {
    detail::system_idle_share();
    clock.advance_microseconds(detail::system_times_interval);
    detail::system_idle_share();
  }

 private:
  static std::atomic<double>& share() {
    static std::atomic<double> value{0.5};
    return value;
  }
  static std::atomic<std::uint64_t>& idle_total() {
    static std::atomic<std::uint64_t> value{0};
    return value;
  }
  static std::atomic<std::uint64_t>& last_ticks() {
    static std::atomic<std::uint64_t> value{0};
    return value;
  }
  // Time passes in the injected clock; its busy time accrues with the share of the moment.
  static bool source(std::uint64_t& idle, std::uint64_t& kernel, std::uint64_t& user) {
    const auto ticks = static_cast<std::uint64_t>(unbiased_clock::now().time_since_epoch().count());
    const std::uint64_t previous = last_ticks().exchange(ticks);
    if (ticks > previous && previous != 0)
      idle_total().fetch_add(static_cast<std::uint64_t>(static_cast<double>(ticks - previous) * share().load()));
    idle = idle_total().load();
    user = ticks / 2;
    kernel = ticks - user;
    return true;
  }
};

}  // namespace qel::tasklib::testing
