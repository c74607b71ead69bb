// The process watcher: one background thread per process that looks at the process every 30
// seconds and dumps it when it seems stuck or runs away. The module that starts it publishes
// it in process storage; the crash guard of every other module forwards its thread
// registrations there.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "crashguard/watcher_facts.h"

namespace qel::crashguard {

class CrashGuardModule;

class IProcessWatcher {
 public:
  virtual ~IProcessWatcher() = default;
  // Thread id 0 is the calling thread. Both return the registration count.
  virtual std::uint32_t WatchThread(bool enable, std::uint32_t thread_id) = 0;
  virtual std::uint32_t WatchDependency(bool enable, std::uint32_t dependency_thread_id, std::uint32_t thread_id) = 0;
};

// The name under which the running watcher is published in process storage.
inline constexpr const char* kProcessWatcherStorageName = "qel::crashguard::ProcessWatcher::Singleton::v1";

namespace detail {

// The code of the error that refuses a second start of a running watcher.
inline constexpr std::int32_t kAlreadyRunning = 4317;

// A creation time not seen yet.
inline constexpr std::uint64_t kNotSeen = ~std::uint64_t{0};

struct DependencyWatch {
  std::uint32_t count = 0;
  std::uint64_t creation = kNotSeen;
};

// One watched thread: how often it was registered, how many passes its cycles stood still,
// and the threads it depends on (their cycles count as its progress).
struct ThreadWatch {
  std::uint32_t count = 0;
  std::uint32_t idle_passes = 0;
  std::uint64_t creation = kNotSeen;
  std::uint64_t cycle_total = 0;
  std::map<std::uint32_t, DependencyWatch> dependencies;
};

using ThreadRegistry = std::map<std::uint32_t, ThreadWatch>;

class ProcessWatcherController : public std::enable_shared_from_this<ProcessWatcherController> {
 public:
  explicit ProcessWatcherController(CrashGuardModule& owner);
  ProcessWatcherController(const ProcessWatcherController&) = delete;
  ProcessWatcherController& operator=(const ProcessWatcherController&) = delete;
  ~ProcessWatcherController();

  // Starts the worker thread; qel::exceptions::error 4317 "Already running" when it runs. While
  // the exception bridge runs, the thread is started by the bridge's worker when the delay
  // before the first pass is over.
  void Begin(std::uint32_t flags, std::uint32_t thread_id);
  // Signals the stop event and waits for the thread; nothing to do while none runs.
  void Stop();
  // Signals the stop event; the thread ends by itself after its pass.
  void SignalStop();
  bool IsRunning() const;
  std::uint32_t WatchThread(bool enable, std::uint32_t thread_id);
  std::uint32_t WatchDependency(bool enable, std::uint32_t dependency_thread_id, std::uint32_t thread_id);

  CrashGuardModule& Owner() { return owner_; }
  std::uint32_t Flags() const { return flags_; }
  std::uint32_t MainThreadId() const { return main_thread_id_; }
  bool ServiceMark() const { return service_mark_; }

  // The registry as the checks see it: a copy, and the changes they make under the lock.
  ThreadRegistry CopyRegistry() const;
  void ForgetThread(std::uint32_t thread_id);
  void ForgetDependency(std::uint32_t thread_id, std::uint32_t dependency_thread_id);
  void StoreDependencyCreation(std::uint32_t thread_id, std::uint32_t dependency_thread_id, std::uint64_t creation);
  // Records a pass's cycle total; true when the thread's cycles stood still for more passes
  // than `idle_limit`.
  bool RecordProgress(std::uint32_t thread_id, std::uint64_t creation, std::uint64_t cycle_total,
                      std::uint32_t idle_limit);

  // Test hooks: the facts, limits and clock of the next runs, the service mark after Begin,
  // and the number of passes the worker thread has completed.
  void SetFactsForTesting(std::shared_ptr<WatcherFacts> facts);
  void SetTuningForTesting(const WatcherTuning& tuning);
  void SetServiceMarkForTesting(bool mark) { service_mark_ = mark; }
  std::uint64_t CompletedPasses() const;
  // Waits until the worker has completed `passes` passes in all (false after `timeout_ms`).
  bool WaitForPasses(std::uint64_t passes, std::uint32_t timeout_ms) const;
  // Waits until the watcher waits out the delay before its first pass, on its thread or with its
  // start left to the exception bridge's worker (false after `timeout_ms`).
  bool WaitUntilWaitingForFirstPass(std::uint32_t timeout_ms) const;
  // Whether the worker thread was started (IsRunning also counts a start left to the bridge).
  bool WorkerStarted() const;

 private:
  struct DeferredStart;
  static void Run(std::shared_ptr<ProcessWatcherController> self, bool delay_passed);
  static void StartDeferred(void* context);
  bool DeferStart(std::uint32_t delay_ms);
  void Work(bool delay_passed);
  std::shared_ptr<WatcherFacts> FactsForRun();
  // Waits for the stop event for one pass interval; true when it was signalled.
  bool WaitForStop(std::uint32_t interval_ms);
  // Waits for the stop event for the delay before the first pass; true when it was signalled.
  bool WaitForFirstPass(std::uint32_t delay_ms);

  CrashGuardModule& owner_;
  std::atomic<std::uint32_t> flags_{0};
  std::atomic<std::uint32_t> main_thread_id_{0};
  std::atomic<bool> service_mark_{false};

  mutable std::mutex registry_lock_;
  ThreadRegistry registry_;

  // The thread, the stop event, the injected facts and tuning, the passes, the first-pass wait.
  mutable std::mutex control_lock_;
  mutable std::condition_variable control_changed_;
  std::thread worker_;
  bool stop_ = false;
  std::uint64_t passes_ = 0;
  bool waiting_for_first_pass_ = false;
  bool deferred_ = false;  // the start is left to the exception bridge's worker
  std::uint64_t start_generation_ = 0;
  std::shared_ptr<WatcherFacts> injected_facts_;
  WatcherTuning tuning_;
};

}  // namespace detail

// The module's watcher: forwards to its controller.
class ProcessWatcher : public IProcessWatcher {
 public:
  explicit ProcessWatcher(CrashGuardModule& owner)
      : owner_(owner), controller_(std::make_shared<detail::ProcessWatcherController>(owner)) {}
  ~ProcessWatcher() override;

  std::uint32_t WatchThread(bool enable, std::uint32_t thread_id) override {
    return controller_->WatchThread(enable, thread_id);
  }
  std::uint32_t WatchDependency(bool enable, std::uint32_t dependency_thread_id, std::uint32_t thread_id) override {
    return controller_->WatchDependency(enable, dependency_thread_id, thread_id);
  }
  detail::ProcessWatcherController& Controller() { return *controller_; }

 private:
  [[maybe_unused]] CrashGuardModule& owner_;
  std::shared_ptr<detail::ProcessWatcherController> controller_;
};

}  // namespace qel::crashguard
