// The processor's stall check: when the head of the queue waits too long or every worker is
// busy for long, it reports once per process and lets the pool grow by one worker per minute.
#include <algorithm>
#include <atomic>
#include <memory>

#include "log/log_client.h"
#include "root/exceptions.h"
#include "root/format.h"
#include "tasklib/processors/system_times.h"
#include "tasklib/processors/task_processor.h"
#include "tasklib/testing/processor_probe.h"
#include "tasklib/threads/thread.h"
#include "tasklib/unbiased_clock.h"

namespace qel::tasklib {
namespace {

#define QEL_SITE QEL_LOG_SITE("tasks", "7D0F6A01")

constexpr std::int64_t kQuietAfterResume = 1'800'000'000;   // ticks: 180 s
constexpr std::int64_t kExtraWorkerInterval = 600'000'000;  // ticks: 60 s
constexpr double kBusyMachineIdleShare = 0.05;

// The flags belong to the process, not to a processor; busy and late share one.
constinit std::atomic<bool> g_no_thread_reported{false};
constinit std::atomic<bool> g_waiting_reported{false};
constinit std::atomic<bool> g_stall_reported{false};

void report_once(std::atomic<bool>& flag, const std::string& name, const char* what) {
  if (flag.exchange(true)) return;
  exceptions::raise_diagnostic(root::format("task_processor ({}): {}.", name, what).c_str());
}

}  // namespace

// One site for both ways of finding the logger.
void task_processor::LogStateCheckStart(const std::shared_ptr<log::ILogger>* found) const {
  static constexpr log::LogSite kSite = QEL_SITE;
  constexpr const char* kText = "Check task processor state started for ";
  if (found == nullptr) {
    if (log::MayBeEnabled(log::level::debug)) log::Stream(log::level::debug, kSite) << kText << name_;
    return;
  }
  if (*found && (*found)->IsEnabled(log::level::debug))
    log::LogStream(*found, log::level::debug, kSite) << kText << name_;
}

bool task_processor::CheckProcessorState_NoLock(const std::shared_ptr<log::ILogger>* logger, std::int64_t now) {
  // The push of every task into a busy queue comes here: told that no logger takes the line,
  // it does not call out for it.
  if (logger == nullptr || *logger) LogStateCheckStart(logger);
  if (closed_.load() || queue_.empty()) return false;
  if (now <= add_saturated(resume_stamp_, kQuietAfterResume)) return false;
  return CheckForStall(now);
}

bool task_processor::CheckProcessorState_NoLock() { return CheckProcessorState_NoLock(nullptr, coarse_now_ticks()); }

// Out of line, so that the steps above, which end the check of most pushes, stay a short call.
[[gnu::noinline]] bool task_processor::CheckForStall(std::int64_t now) {
  if (detail::system_idle_share(now) < kBusyMachineIdleShare) return false;
  const std::int64_t head = queue_.top().enqueued;
  const bool busy = last_dequeue_ != 0 &&
                    add_saturated(std::max(last_dequeue_, head), microseconds_to_ticks(policy_->busy_timeout())) < now;
  const bool late = add_saturated(head, microseconds_to_ticks(policy_->not_processed_timeout())) < now;
  if (!busy && !late) return false;
  try {
    if (workers_.empty() && pending_starts_.load() == 0) {
      report_once(g_no_thread_reported, name_, "no processor thread is created and running");
      return true;
    }
    if (idle_.size() > arriving_.load()) {
      report_once(g_waiting_reported, name_, "waiting threads do not extract tasks");
      WakeIdle(false);
      return false;
    }
    if (pending_starts_.load() != 0) return false;
    report_once(g_stall_reported, name_,
                busy ? "all threads are busy for long time" : "task not processed for long time");
  } catch (const std::exception& e) {
    log::LogException(log::level::error, QEL_SITE, e, "qel::tasklib::task_processor::CheckProcessorState_NoLock");
  }
  bool start = false;
  if (add_saturated(extra_worker_stamp_, kExtraWorkerInterval) <= now) {
    extra_worker_stamp_ = now;
    start = true;
  }
  if (log::MayBeEnabled(log::level::debug))
    log::Stream(log::level::debug, QEL_SITE) << "Check task processor state ended";
  return start;
}

#if QEL_TEST_HOOKS
namespace testing {
void processor_probe::reset_stall_reports() {
  g_no_thread_reported.store(false);
  g_waiting_reported.store(false);
  g_stall_reported.store(false);
}
}  // namespace testing
#endif

}  // namespace qel::tasklib
