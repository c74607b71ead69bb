// The unit of work of the task library: something that runs once on some thread (a worker
// thread or a task), keeps the first exception of its body, counts its runs and signals its
// end. Runnables are always owned by shared pointers.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "platform/processthreadsapi.h"
#include "platform/windef.h"
#include "root/critical_section.h"
#include "tasklib/atomic_shared_ptr.h"
#include "tasklib/cancellation/cancellation.h"
#include "tasklib/cancellation/keep_registered.h"
#include "tasklib/tasks/ended_state.h"

namespace qel::tasklib {

// The name of a task queue's runner task; its runs are not reported to a performance logger.
inline constexpr const char* task_queue_runner_name = "@task queue";

enum class runnable_kind : std::uint32_t { unspecified = 0, thread = 1, task = 2 };

// "Unspecified runnable", "thread", "task"; any other value "Unknown runnable".
const char* runnable_kind_text(runnable_kind kind);

// Sums over the runs: kernel and user time of the running thread in 100-ns units, wall time in
// nanoseconds of the steady clock.
struct run_statistics {
  std::uint64_t run_count = 0;
  std::uint64_t kernel_time = 0;
  std::uint64_t user_time = 0;
  std::int64_t wall_time = 0;
};

// One end of a run: the steady clock and the calling thread's times.
struct run_sample {
  std::int64_t wall_ns = 0;
  std::uint64_t kernel = 0;
  std::uint64_t user = 0;
  bool valid = false;  // the thread's times could be read
};
run_sample take_run_sample();

// True while the calling thread impersonates (it has a thread token).
bool is_thread_impersonating();

namespace detail {
// The calling thread's last look at its token, and the layer's count of impersonation changes then.
struct impersonation_look {
  platform::DWORD changes = 0;
  bool taken = false;
  bool impersonating = false;
};
extern constinit thread_local impersonation_look t_impersonation_look;
// Looks at the token again, for the count `changes`.
bool look_at_impersonation(platform::DWORD changes);
}  // namespace detail

// The same, answered from the calling thread's last look at its token while the layer's count of
// impersonation changes stands still (a worker looks before and after every task, so the answer
// is inline).
inline bool thread_impersonates() {
  const detail::impersonation_look& look = detail::t_impersonation_look;
  const platform::DWORD changes = platform::GetThreadImpersonationChanges();
  if (look.taken && look.changes == changes) return look.impersonating;
  return detail::look_at_impersonation(changes);
}

class runnable : public cancellation_base, public std::enable_shared_from_this<runnable> {
 public:
  // Where a host may take over the reporting of failed runnables (this program sets no hook).
  struct LogExceptionFunctionData {
    threading::critical_section lock;
    std::function<void(runnable&, std::exception_ptr)> hook;  // under the lock
  };
  // The lifetime singleton (longevity 200); every runnable makes sure it exists first.
  static LogExceptionFunctionData& GetLogExceptionFunctionData();

  // Without an ended state, the runnable makes one with make_ended_state when it is first asked.
  // The name is taken over (a task's name passes through each constructor of its class once).
  runnable(runnable_kind kind, std::shared_ptr<ended_state_ifc> ended_state, std::string&& name);
  runnable(const runnable&) = delete;
  runnable& operator=(const runnable&) = delete;
  // A stored std::exception that no caller took is logged here.
  ~runnable() override;

  // Runs at most once, on the calling thread; with `signal_end` the ended state is signalled
  // when the run is over.
  virtual void run(bool signal_end);
  // The same for a caller that holds the runnable: the run uses `self`, the caller's reference,
  // instead of taking one of its own. after_run may take it over (it is then empty on return);
  // with `signal_end` it is dropped before the end is signalled, as a run drops its own.
  void run_lent(std::shared_ptr<runnable>& self, bool signal_end);
  // True when ended within the time (microseconds).
  bool wait(std::int64_t microseconds);
  bool is_ended();
  std::shared_ptr<ended_state_ifc> ended_state();
  run_statistics timing();
  // Whether the ended state is there (given at construction, or made since it was asked for).
  bool has_ended_state() const { return ended_state_made_.load(std::memory_order_acquire); }
  runnable_kind kind() const { return kind_; }
  std::string name() const;
  // The name into `name`, whose memory is reused.
  void copy_name(std::string& name) const;
  // The same unless `name` holds it already; whether it copied. Inline for a runnable that was
  // never renamed: a worker compares the name of every task it runs with the one it shows.
  bool copy_name_unless_same(std::string& name) const {
    if (renamed_.load(std::memory_order_acquire)) return copy_renamed_name_unless_same(name);
    if (name == first_name_) return false;
    name.assign(first_name_);
    return true;
  }
  void rename(std::string name);
  // Through this a starter keeps the runnable alive until its run begins.
  atomic_shared_ptr<runnable>& keep_alive() { return keep_alive_; }
  // Whether its runs add the thread's kernel and user time and the steady clock's time to the run
  // statistics: a system call at each end of the body, so only for runnables whose statistics
  // someone reads (the run count is kept always). Off unless switched on before the run.
  void measure_run_times(bool on) { run_times_measured_.store(on, std::memory_order_relaxed); }
  bool run_times_measured() const { return run_times_measured_.load(std::memory_order_relaxed); }

  // Reverts an impersonation that the calling thread still has; the first time in the process
  // it also raises a diagnostic naming it.
  static void revert_leftover_impersonation(const std::string& name);

 protected:
  virtual void before_run() { prepared_.store(1, std::memory_order_release); }
  // May take `self` over; then the ended state is not signalled by run.
  virtual void after_run(std::shared_ptr<runnable>& self);
  virtual std::shared_ptr<keep_registered> register_cancellation_callback();
  virtual void run_body() = 0;
  virtual void on_before_body() {}
  virtual void on_after_body() {}
  virtual std::uint32_t get_run_flags() { return 0; }
  // Bit 0: revert a leftover impersonation after the body.
  virtual void check_impersonation(std::uint32_t flags);
  virtual void ensure_name();
  virtual void set_exception(std::exception_ptr exception);
  void report_exception(std::exception_ptr exception);
  // The ended state of a runnable created without one; called once, under the runnable's lock.
  virtual std::shared_ptr<ended_state_ifc> make_ended_state();

  // Guards the ended state, the name once renamed and the run statistics; a task guards its
  // processor, container and continuations with it too.
  threading::critical_section& state_lock() const { return lock_; }
  // Under state_lock(): the ended state, made when it is not there.
  const std::shared_ptr<ended_state_ifc>& ended_state_NoLock();
  std::exception_ptr stored_exception() const { return first_exception_; }
  void mark_observed() { observed_.store(1); }
  bool is_prepared() const { return prepared_.load() != 0; }
  // One run more, its times not measured.
  // Only the thread that runs the runnable counts (runs do not overlap): no read-modify-write.
  void count_run() { runs_.store(runs_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
  void add_run(const run_sample& start, const run_sample& end);
  void replace_timing(const run_statistics& statistics);
  // Ends a runnable that never runs (its value is already there); a task marks itself executed
  // first.
  void end_without_run();

 private:
  struct performance_record;
  void run_started(std::shared_ptr<runnable>& self, bool signal_end);
  void run_guarded(performance_record& record);
  void inner_sequence(performance_record& record);
  void close_performance_record(const performance_record& record);
  void finish_run(std::shared_ptr<runnable>& self, bool signal_end);
  void store_caught(std::exception_ptr exception) noexcept;
  bool copy_renamed_name_unless_same(std::string& name) const;
  // Under lock_ (or without it while not renamed): the current name.
  const std::string& current_name_NoLock() const {
    return renamed_.load(std::memory_order_acquire) ? *name_ : first_name_;
  }
  std::string report_text(const char* ending) const;
  // Under lock_: `name` becomes the current name.
  void set_name_NoLock(std::string name);

  // Every task holds these: the flags of a byte each sit side by side.
  const runnable_kind kind_;
  std::atomic<std::uint32_t> started_{0};
  std::atomic<bool> renamed_{false};  // set under lock_ when name_ holds the name
  // Whether the name is not empty: written under lock_, read without it by the run's ensure_name.
  std::atomic<bool> named_;
  // Written by the running thread alone.
  std::atomic<std::uint8_t> prepared_{0};
  std::atomic<std::uint8_t> running_{0};
  std::atomic<bool> ended_state_made_;  // set once ended_state_ is there for good
  std::atomic<std::uint8_t> observed_{0};
  std::atomic<bool> run_times_measured_{false};
  // The name as the runnable was made with it, never changed: read without the lock while no
  // other name was set (a worker compares the name of every task it runs).
  const std::string first_name_;
  // Under lock_, once renamed_ is set: wait_all reads names while a run may set one. Made by the
  // first rename (few runnables are renamed).
  std::unique_ptr<std::string> name_;
  std::shared_ptr<ended_state_ifc> ended_state_;  // made once, under lock_
  atomic_shared_ptr<runnable> keep_alive_;
  mutable threading::critical_section lock_;
  // Written only by the running thread before the end is signalled; read by others after it.
  std::exception_ptr first_exception_;
  // The measured times of the runs, under lock_ (their count is runs_).
  struct measured_times {
    std::uint64_t kernel = 0;
    std::uint64_t user = 0;
    std::int64_t wall = 0;
  } times_;
  std::atomic<std::uint64_t> runs_{0};
};

namespace detail {
// The name cleaned for a report: every "struct" and "class" removed, every "::" made ".".
std::string clean_name(std::string name);
// "Still Impersonated", " (self-impersonated)" when the thread's user is the process's, then
// "-" and the cleaned name when that is not empty.
std::string leftover_impersonation_text(bool self_impersonated, const std::string& name);
}  // namespace detail

// Watches of memory words by hardware breakpoints, when a host installs a provider (this
// program installs none, so both do nothing).
class hw_breakpoints_provider_ifc {
 public:
  virtual ~hw_breakpoints_provider_ifc() = default;
  virtual bool watch(const void* address, std::size_t size) = 0;
  virtual void unwatch(const void* address) = 0;
};

namespace hw_breakpoints {
// The holder of the provider (a lifetime singleton, longevity 100000); empty at start.
atomic_shared_ptr<hw_breakpoints_provider_ifc>& provider();
bool watch(const void* address);
void unwatch(const void* address);
}  // namespace hw_breakpoints

}  // namespace qel::tasklib
