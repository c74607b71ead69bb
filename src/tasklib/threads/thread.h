// The library's own named threads: a runnable whose body runs on an OS thread of its own,
// registered process-wide while it runs, with a wake-up event through which a sleeping thread
// is woken or cancelled, and an ended state that others wait on.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/windef.h"
#include "qel_test_hooks.h"
#include "root/critical_section.h"
#include "root/exceptions.h"
#include "tasklib/cancellation/this_task.h"
#include "tasklib/handle_holders.h"
#include "tasklib/tasks/ended_state.h"
#include "tasklib/tasks/runnable.h"

namespace qel::tasklib {

// "Thread <name>: start failed.", the Windows error of the creation and the run time's error
// number (0 here: the platform layer keeps errno to itself).
class thread_start_failed : public exceptions::error {
 public:
  thread_start_failed(const std::string& name, std::int32_t code, std::uint32_t crt_error);
  ~thread_start_failed() override;
  std::uint32_t crt_error() const { return crt_error_; }

 protected:
  explicit thread_start_failed(const std::string& message);

 private:
  std::uint32_t crt_error_ = 0;
};

// "Module <path>, thread <name>: started during module unloading".
class thread_start_failed_dll_unload : public thread_start_failed {
 public:
  thread_start_failed_dll_unload(const std::string& module_path, const std::string& name);
  ~thread_start_failed_dll_unload() override;
};

// "Thread not started yet."
class thread_not_started : public exceptions::error {
 public:
  thread_not_started();
  ~thread_not_started() override;
};

namespace impl {

// A thread's end: flags changed only by compare-exchange, so that a cancel before the begin hook
// and the begin hook itself cannot both win.
class thread_ended_state final : public ended_state_ifc {
 public:
  static constexpr std::uint32_t signalled = 1;
  static constexpr std::uint32_t started = 2;
  static constexpr std::uint32_t cancelled_before_start = 4;

  thread_ended_state();
  void signal() override;
  // Waits in slices of at most 30 s; thread_not_started when no thread was set.
  bool wait(std::int64_t microseconds) override;
  bool is_ended() override { return wait(0); }
  bool thread_exited() override;
  void set_thread(std::uint32_t thread_id, wrappers::basic_shared_handle thread) override;
  wrappers::basic_shared_handle get_thread_handle() override;

  std::uint32_t flags() const { return flags_.load(); }
  // Sets `bit` unless one of `refused` is set; false when refused.
  bool try_add(std::uint32_t bit, std::uint32_t refused);

 private:
  bool wait_slices(std::int64_t microseconds, platform::HANDLE thread);
  void after_wait(platform::DWORD result, platform::HANDLE thread);

  wrappers::basic_shared_handle event_;
  std::atomic<std::uint32_t> flags_{0};
  threading::critical_section lock_;  // guards the thread
  std::uint32_t thread_id_ = 0;
  wrappers::basic_shared_handle thread_;
};

}  // namespace impl

class thread : public runnable, public sleep_ifc_2 {
 public:
  explicit thread(std::string name);
  ~thread() override;

  // A started thread (priority 0) whose body calls `body`.
  static std::shared_ptr<thread> create(std::string name, std::function<void()> body);

  void* query_interface(const interface_id& iid) override;
  bool cancel() override;
  bool sleep(std::uint32_t milliseconds) override;
  void wake() override;
  int wait_for_handles(const platform::HANDLE* handles, std::uint32_t count, std::uint32_t milliseconds) override;

  // Creates the OS thread suspended, registers it and lets it run. thread_start_failed(_dll_unload),
  // or std::bad_weak_ptr when the thread is not owned by a shared pointer.
  void start(int priority);

  std::uint32_t thread_id() const { return thread_id_.load(); }
  wrappers::basic_shared_handle thread_handle() const;
  // Cancels the thread and waits without limit until it ended and its OS thread has left: one
  // cancelled before its start counts as ended at once, but its OS thread may begin only later.
  void cancel_and_wait_exit();

  // The thread registry (ClassData): threads of the library by id while their body runs.
  class ClassData;
  // The registered thread of the id, or null.
  static std::shared_ptr<thread> find(std::uint32_t thread_id);
  // Cancels every registered thread and waits for them (microseconds; no_timeout: no limit).
  static bool wait_for_all_threads(std::int64_t microseconds);

 protected:
  void before_run() override;
  void after_run(std::shared_ptr<runnable>& self) override;
  std::shared_ptr<keep_registered> register_cancellation_callback() override;
  void check_impersonation(std::uint32_t) override {}
  // Drops a wake-up that came while the thread was busy (a worker asks after every task).
  void reset_wake() {
    if (wake_raised_.load(std::memory_order_relaxed)) reset_raised_wake();
  }
  void set_exception(std::exception_ptr exception) override;

 private:
  void reset_raised_wake();
  static platform::DWORD procedure(platform::LPVOID parameter);
  std::shared_ptr<impl::thread_ended_state> own_ended_state();
  bool cancelled_check();

  int priority_ = 0;
  std::atomic<std::uint32_t> thread_id_{0};
  mutable threading::critical_section handle_lock_;
  wrappers::basic_shared_handle handle_;  // under handle_lock_
  platform::HANDLE wake_event_ = nullptr;
  // Raised before every setting of the wake event, lowered by reset_wake: a worker resets its
  // event after every task, and finding it up is what makes the reset worth a call.
  std::atomic<bool> wake_raised_{false};
};

class thread::ClassData {
 public:
  struct entry {
    std::uint32_t thread_id = 0;
    std::weak_ptr<thread> object;
    std::shared_ptr<ended_state_ifc> ended;
  };
  ClassData();
  static ClassData& instance();

  void add(std::uint32_t thread_id, const std::shared_ptr<thread>& object, std::shared_ptr<ended_state_ifc> ended);
  void remove(std::uint32_t thread_id);
  std::shared_ptr<thread> find(std::uint32_t thread_id);
  std::vector<entry> copy();
  bool empty();
  // The next entry to wait for among those whose thread is not the caller's and has not ended:
  // one that started (or is no thread's own state) first, else the first not started. Only
  // threads that `filter` accepts (all without one).
  static const entry* next_to_wait(const std::vector<entry>& entries, const std::function<bool(thread&)>& filter);
  // Waits until no thread that `filter` accepts (all without one) is left to wait for, within
  // `microseconds` (no_timeout: no limit), cancelling each first when `cancel_each`; true at
  // once when the layer reports exit processing.
  bool wait_for_threads(std::int64_t microseconds, const std::function<bool(thread&)>& filter, bool cancel_each);

 private:
  threading::critical_section lock_;
  std::unordered_map<std::uint32_t, entry> entries_;  // under lock_
};

#if QEL_TEST_HOOKS
namespace testing {
// The length of a thread-end wait's slice (30 s) for the tests that reach past it; 0 restores it.
void set_thread_wait_slice(std::int64_t microseconds);
}  // namespace testing
#endif

}  // namespace qel::tasklib
