#include "crashguard/process_watcher.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "crashguard/crash_guard_log.h"
#include "crashguard/crash_guard_module.h"
#include "crashguard/crash_handler.h"
#include "crashguard/program_file.h"
#include "crashguard/watcher_run.h"
#include "lifetime/at_exit.h"
#include "lifetime/longevities.h"
#include "log/log_client.h"
#include "platform/exception_bridge.h"
#include "platform/libloaderapi.h"
#include "platform/processthreadsapi.h"
#include "platform/thread_start.h"
#include "root/exceptions.h"
#include "root/systools.h"

namespace qel::crashguard {
namespace detail {
namespace p = qel::platform;
namespace {

#define QEL_SITE QEL_LOG_SITE("crashguard", "3F9A62D8")

std::uint32_t ThreadOrCaller(std::uint32_t thread_id) { return thread_id == 0 ? p::GetCurrentThreadId() : thread_id; }

bool ExecutableExportsServiceMark() {
  return p::GetProcAddress(p::GetModuleHandleW(nullptr), "IsRunningInsideBexalService") != nullptr;
}

// The controllers whose worker may run. Never destroyed: the runtime's exit handlers read it.
struct RunningControllers {
  std::mutex lock;
  std::vector<std::weak_ptr<ProcessWatcherController>> controllers;
};

RunningControllers& Running() {
  static auto* running = new RunningControllers;
  return *running;
}

void StopRunningWatchers() {
  std::vector<std::shared_ptr<ProcessWatcherController>> running;
  {
    std::lock_guard guard(Running().lock);
    for (const auto& weak : Running().controllers)
      if (auto controller = weak.lock()) running.push_back(std::move(controller));
    Running().controllers.clear();
  }
  for (const auto& controller : running) controller->Stop();
}

// The framework's at-exit list runs after the destructors of every static constructed after
// the list was hooked, and a worker still in its first pass while the process exits would read
// such statics. The runtime runs its exit handlers in reverse order of registration, so the one
// registered here stops the worker before any static that existed when it started goes; the
// statics it first uses itself belong to the platform layer, which never destroys them.
void StopAtRuntimeExit(const std::shared_ptr<ProcessWatcherController>& controller) {
  {
    std::lock_guard guard(Running().lock);
    std::erase_if(Running().controllers, [](const auto& weak) { return weak.expired(); });
    Running().controllers.push_back(controller);
  }
  std::atexit(&StopRunningWatchers);
}

// Adds to or takes from a registration count; the entry goes when its count reaches 0.
template <typename Map>
std::uint32_t Register(Map& map, std::uint32_t id, bool enable) {
  if (enable) return ++map[id].count;
  auto found = map.find(id);
  if (found == map.end()) return 0;
  const std::uint32_t count = --found->second.count;
  if (count == 0) map.erase(found);
  return count;
}

}  // namespace

ProcessWatcherController::ProcessWatcherController(CrashGuardModule& owner) : owner_(owner) {}

ProcessWatcherController::~ProcessWatcherController() {
  // The worker holds a share of the controller, so this runs only once it has ended; a thread
  // object left behind by a worker that ended alone is simply let go.
  if (worker_.joinable()) worker_.detach();
}

// A start left to the exception bridge's worker, which waits for faults anyway: no thread of the
// watcher waits out the delay before the first pass, so a process that ends sooner never starts
// one. The generation tells a start meant for an earlier Begin.
struct ProcessWatcherController::DeferredStart {
  std::weak_ptr<ProcessWatcherController> controller;
  std::uint64_t generation;
};

void ProcessWatcherController::Begin(std::uint32_t flags, std::uint32_t thread_id) {
  std::unique_lock guard(control_lock_);
  flags_ = flags;
  main_thread_id_ = thread_id;
  service_mark_ = ExecutableExportsServiceMark();
  if (worker_.joinable() || deferred_) throw exceptions::error(kAlreadyRunning, "Already running");
  stop_ = false;
  StopAtRuntimeExit(shared_from_this());
  deferred_ = tuning_.first_pass_delay_ms > 0 && DeferStart(tuning_.first_pass_delay_ms);
  if (!deferred_) worker_ = p::start_thread(&ProcessWatcherController::Run, shared_from_this(), false);
  const bool deferred = deferred_;
  guard.unlock();
  if (deferred) LogText(log::level::notice, QEL_SITE, "Process monitoring installed.");
  std::weak_ptr<ProcessWatcherController> weak = weak_from_this();
  lifetime::create_at_exit_action_node(lifetime::longevity::process_watcher_stop, [weak] {
    if (auto controller = weak.lock()) controller->Stop();
  });
}

// Under control_lock_.
bool ProcessWatcherController::DeferStart(std::uint32_t delay_ms) {
  auto* start = new DeferredStart{weak_from_this(), ++start_generation_};
  if (p::call_on_bridge_worker_after(delay_ms, &ProcessWatcherController::StartDeferred, start)) return true;
  delete start;
  return false;
}

// On the bridge's worker: nothing may escape from here.
void ProcessWatcherController::StartDeferred(void* context) {
  const std::unique_ptr<DeferredStart> start(static_cast<DeferredStart*>(context));
  const std::shared_ptr<ProcessWatcherController> self = start->controller.lock();
  if (self == nullptr) return;
  std::lock_guard guard(self->control_lock_);
  if (!self->deferred_ || self->stop_ || start->generation != self->start_generation_) return;
  self->deferred_ = false;
  try {
    self->worker_ = p::start_thread(&ProcessWatcherController::Run, self, true);
  } catch (const std::exception& e) {
    log::LogException(log::level::error, QEL_SITE, e, "Process watcher could not start");
  }
  self->control_changed_.notify_all();
}

void ProcessWatcherController::SignalStop() {
  std::lock_guard guard(control_lock_);
  stop_ = true;
  deferred_ = false;
  control_changed_.notify_all();
}

void ProcessWatcherController::Stop() {
  std::thread worker;
  {
    std::lock_guard guard(control_lock_);
    stop_ = true;
    deferred_ = false;
    control_changed_.notify_all();
    if (!worker_.joinable()) return;
    if (worker_.get_id() == std::this_thread::get_id()) return;  // the worker stops itself: it ends after this
    worker = std::move(worker_);
  }
  worker.join();
}

bool ProcessWatcherController::IsRunning() const {
  std::lock_guard guard(control_lock_);
  return worker_.joinable() || deferred_;
}

bool ProcessWatcherController::WorkerStarted() const {
  std::lock_guard guard(control_lock_);
  return worker_.joinable();
}

std::uint32_t ProcessWatcherController::WatchThread(bool enable, std::uint32_t thread_id) {
  std::lock_guard guard(registry_lock_);
  return Register(registry_, ThreadOrCaller(thread_id), enable);
}

std::uint32_t ProcessWatcherController::WatchDependency(bool enable, std::uint32_t dependency_thread_id,
                                                        std::uint32_t thread_id) {
  std::lock_guard guard(registry_lock_);
  auto found = registry_.find(ThreadOrCaller(thread_id));
  if (found == registry_.end()) return 0;
  return Register(found->second.dependencies, dependency_thread_id, enable);
}

ThreadRegistry ProcessWatcherController::CopyRegistry() const {
  std::lock_guard guard(registry_lock_);
  return registry_;
}

void ProcessWatcherController::ForgetThread(std::uint32_t thread_id) {
  std::lock_guard guard(registry_lock_);
  registry_.erase(thread_id);
}

void ProcessWatcherController::ForgetDependency(std::uint32_t thread_id, std::uint32_t dependency_thread_id) {
  std::lock_guard guard(registry_lock_);
  auto found = registry_.find(thread_id);
  if (found != registry_.end()) found->second.dependencies.erase(dependency_thread_id);
}

void ProcessWatcherController::StoreDependencyCreation(std::uint32_t thread_id, std::uint32_t dependency_thread_id,
                                                       std::uint64_t creation) {
  std::lock_guard guard(registry_lock_);
  auto found = registry_.find(thread_id);
  if (found == registry_.end()) return;
  auto dependency = found->second.dependencies.find(dependency_thread_id);
  if (dependency != found->second.dependencies.end()) dependency->second.creation = creation;
}

bool ProcessWatcherController::RecordProgress(std::uint32_t thread_id, std::uint64_t creation,
                                              std::uint64_t cycle_total, std::uint32_t idle_limit) {
  std::lock_guard guard(registry_lock_);
  auto found = registry_.find(thread_id);
  if (found == registry_.end()) return false;
  ThreadWatch& watch = found->second;
  if (watch.creation == kNotSeen) {
    watch.creation = creation;
    watch.cycle_total = cycle_total;
    return false;
  }
  if (watch.cycle_total != cycle_total) {
    watch.cycle_total = cycle_total;
    watch.idle_passes = 0;
    return false;
  }
  return ++watch.idle_passes > idle_limit;
}

void ProcessWatcherController::SetFactsForTesting(std::shared_ptr<WatcherFacts> facts) {
  std::lock_guard guard(control_lock_);
  injected_facts_ = std::move(facts);
}

void ProcessWatcherController::SetTuningForTesting(const WatcherTuning& tuning) {
  std::lock_guard guard(control_lock_);
  tuning_ = tuning;
}

std::uint64_t ProcessWatcherController::CompletedPasses() const {
  std::lock_guard guard(control_lock_);
  return passes_;
}

bool ProcessWatcherController::WaitForPasses(std::uint64_t passes, std::uint32_t timeout_ms) const {
  std::unique_lock guard(control_lock_);
  return control_changed_.wait_for(guard, std::chrono::milliseconds(timeout_ms), [&] { return passes_ >= passes; });
}

std::shared_ptr<WatcherFacts> ProcessWatcherController::FactsForRun() {
  std::lock_guard guard(control_lock_);
  if (injected_facts_) return injected_facts_;
  return MakeSystemWatcherFacts();
}

bool ProcessWatcherController::WaitForStop(std::uint32_t interval_ms) {
  std::unique_lock guard(control_lock_);
  ++passes_;
  control_changed_.notify_all();
  return control_changed_.wait_for(guard, std::chrono::milliseconds(interval_ms), [&] { return stop_; });
}

void ProcessWatcherController::Run(std::shared_ptr<ProcessWatcherController> self, bool delay_passed) {
  self->Work(delay_passed);
}

bool ProcessWatcherController::WaitForFirstPass(std::uint32_t delay_ms) {
  std::unique_lock guard(control_lock_);
  waiting_for_first_pass_ = true;
  control_changed_.notify_all();
  const bool stopped = control_changed_.wait_for(guard, std::chrono::milliseconds(delay_ms), [&] { return stop_; });
  waiting_for_first_pass_ = false;
  return stopped;
}

bool ProcessWatcherController::WaitUntilWaitingForFirstPass(std::uint32_t timeout_ms) const {
  std::unique_lock guard(control_lock_);
  return control_changed_.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                                   [&] { return waiting_for_first_pass_ || deferred_; });
}

// `delay_passed`: the bridge's worker started this thread once the delay was over.
void ProcessWatcherController::Work(bool delay_passed) {
  WatcherTuning tuning;
  {
    std::lock_guard guard(control_lock_);
    tuning = tuning_;
  }
  // The set-up and the first pass wait for the delay instead of running at once: no finding
  // comes before several passes, so a process that ends sooner (most runs of a short program)
  // would pay the watcher's whole cost, its privileges, the stack-trace expiry, the samplers and
  // a pass, with nothing to watch.
  if (!delay_passed) {
    LogText(log::level::notice, QEL_SITE, "Process monitoring installed.");
    if (WaitForFirstPass(tuning.first_pass_delay_ms)) return;
  }
  // The install may have come before the settings module was up.
  Owner().Handler().ReadSettings();
  std::optional<systools::PrivilegeScope> privileges;  // restores the thread's privileges when the run ends
  try {
    privileges.emplace();
    privileges->set(L"SeDebugPrivilege", true);
  } catch (const exceptions::detail::base&) {
  }
  const std::shared_ptr<WatcherFacts> facts = FactsForRun();
  ExpireStackTraceDatabase(FileNameOf(ExecutablePath()), facts->SystemTime(), tuning.stack_trace_lifetime_100ns);
  WatcherRun run(*this, *facts, tuning, Flags());
  do {
    try {
      run.Pass();
    } catch (const std::exception& e) {
      log::LogException(log::level::error, QEL_SITE, e, "Process watcher pass failed");
    }
  } while (!WaitForStop(tuning.pass_interval_ms));
}

}  // namespace detail

ProcessWatcher::~ProcessWatcher() {
  // The thread ends after its current pass; it keeps its own share of the controller. It is
  // waited for, not let go alone: its passes call into the module that owns this watcher.
  controller_->Stop();
}

}  // namespace qel::crashguard
