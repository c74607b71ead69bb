// The process watcher: one background thread per process that looks at the process every 30
// seconds and dumps it when it seems stuck or runs away. The module that starts it publishes
// it in process storage; the crash guard of every other module forwards its thread
// registrations there.
#pragma once

#include <cstdint>
#include <memory>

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

// PROVISIONAL: the watcher thread, its samplers, checks and thread registry come with the
// process watcher proper. Until then Begin starts nothing, no thread ever runs, and the
// registrations are refused (count 0), so no caller believes a thread is watched.
class ProcessWatcherController : public std::enable_shared_from_this<ProcessWatcherController> {
 public:
  explicit ProcessWatcherController(CrashGuardModule& owner) : owner_(owner) {}
  ProcessWatcherController(const ProcessWatcherController&) = delete;
  ProcessWatcherController& operator=(const ProcessWatcherController&) = delete;

  // PROVISIONAL: starts nothing.
  void Begin(std::uint32_t flags, std::uint32_t thread_id);
  // Signals the stop event and waits for the thread; nothing to do while none runs.
  void Stop();
  bool IsRunning() const { return false; }
  std::uint32_t WatchThread(bool enable, std::uint32_t thread_id);
  std::uint32_t WatchDependency(bool enable, std::uint32_t dependency_thread_id, std::uint32_t thread_id);

 private:
  [[maybe_unused]] CrashGuardModule& owner_;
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
