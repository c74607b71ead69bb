/*
 * Samples the performance counter and the calling thread's processor times, supplies the
 * frequencies that scale them, and keeps the table of open uses per thread. The samplers share no
 * state and leave a value untouched when its system call fails. The table lives in a lifetime
 * singleton; acquire and release first ask whether it can be had, then work under its lock. Each
 * acquire is meant to be paired with a release of the same thread id, since an entry goes only
 * when its count returns to zero.
 */
#include "perfstats/perfstats.h"

#include <limits>
#include <mutex>

#include "lifetime/longevities.h"
#include "lifetime/singleton.h"
#include "platform/processthreadsapi.h"
#include "platform/profileapi.h"
#include "platform/sysinfoapi.h"
#include "root/systools.h"

namespace qel::perfstats {
namespace {

namespace p = qel::platform;

using stats_singleton =
    lifetime::basic_singleton<ThreadStats, lifetime::const_longevity_traits<lifetime::longevity::low_level>>;

// While the system shuts the process down, other threads may have died holding the lock, so
// the table is then used without it.
class table_lock {
 public:
  // The decision is taken once and remembered, so the destructor unlocks exactly when the
  // constructor locked, even if shutdown begins in between.
  explicit table_lock(std::shared_mutex& lock) : lock_(lock), locked_(!root::dll_shutdown_in_progress()) {
    if (locked_) lock_.lock();
  }
  table_lock(const table_lock&) = delete;
  table_lock& operator=(const table_lock&) = delete;
  ~table_lock() {
    if (locked_) lock_.unlock();
  }

 private:
  std::shared_mutex& lock_;
  bool locked_;
};

constexpr std::size_t kInitialBuckets = 8;

}  // namespace

TimePoint TimePoint::now() {
  TimePoint point;
  p::LARGE_INTEGER counter{};
  if (p::QueryPerformanceCounter(&counter)) point.counter = counter.QuadPart;
  p::ULONGLONG cycles = 0;
  if (p::QueryThreadCycleTime(p::GetCurrentThread(), &cycles)) point.cycles = cycles;
  return point;
}

double qpc_frequency() {
  static const double frequency = [] {
    p::LARGE_INTEGER value{};
    // NaN carries through later arithmetic, where a frequency of 0 would be a divisor of zero.
    if (!p::QueryPerformanceFrequency(&value) || value.QuadPart == 0) return std::numeric_limits<double>::quiet_NaN();
    return static_cast<double>(value.QuadPart);
  }();
  return frequency;
}

// An exception leaves the static uninitialised, so the next call reads again.
double cpu_frequency() {
  // The registry value is in MHz: 2904 gives 2904000000 Hz.
  static const double frequency = static_cast<double>(detail::read_processor_mhz()) * 1e6;
  return frequency;
}

std::int64_t filetime_ticks_to_unix_ticks(std::uint64_t filetime_ticks) {
  // Subtracts unsigned and then converts, so times before 1970 come out negative: FILETIME 0, as
  // for a thread still running, gives minus the epoch offset.
  return static_cast<std::int64_t>(filetime_ticks - p::FILETIME_UNIX_EPOCH);
}

thread_times get_current_thread_times(thread_times previous) {
  p::ULONGLONG cycles = 0;
  if (p::QueryThreadCycleTime(p::GetCurrentThread(), &cycles)) {
    previous.cycle_time = cycles;
    previous.cycle_time_valid = true;
  }
  p::FILETIME creation{}, exit{}, kernel{}, user{};
  if (p::GetThreadTimes(p::GetCurrentThread(), &creation, &exit, &kernel, &user)) {
    previous.creation_time = filetime_ticks_to_unix_ticks(p::filetime_to_u64(creation));
    previous.exit_time = filetime_ticks_to_unix_ticks(p::filetime_to_u64(exit));
    // Kernel and user times are durations, not dates, so no epoch is subtracted.
    previous.kernel_time = static_cast<std::int64_t>(p::filetime_to_u64(kernel));
    previous.user_time = static_cast<std::int64_t>(p::filetime_to_u64(user));
    previous.times_valid = true;
  }
  return previous;
}

ThreadStats::ThreadStats() : threads_(kInitialBuckets) { threads_.max_load_factor(1.0F); }

bool ThreadStats::is_available() noexcept {
  try {
    stats_singleton::instance();
    return true;
  } catch (...) {
    return false;
  }
}

ThreadStats& ThreadStats::instance() { return stats_singleton::instance(); }

thread_times ThreadStats::acquire(std::uint32_t thread_id) {
  if (!is_available()) return thread_times{};
  ThreadStats& self = instance();
  table_lock guard(self.lock_);
  // Creates the entry with zero uses when the thread is new, so the first acquire leaves a count
  // of 1. The record is returned as a copy, made while the lock is held.
  entry& found = self.threads_[thread_id];
  ++found.uses;
  return found.stored;
}

thread_times ThreadStats::release(std::uint32_t thread_id) {
  if (!is_available()) return thread_times{};
  ThreadStats& self = instance();
  table_lock guard(self.lock_);
  auto it = self.threads_.find(thread_id);
  if (it == self.threads_.end()) return thread_times{};
  // Copied first, because erasing the entry destroys the record.
  const thread_times stored = it->second.stored;
  if (--it->second.uses == 0) self.threads_.erase(it);
  return stored;
}

#if QEL_TEST_HOOKS
// Looks up with find and not with [], so asking about a thread creates no entry.
std::uint64_t ThreadStats::use_count(std::uint32_t thread_id) {
  ThreadStats& self = instance();
  table_lock guard(self.lock_);
  auto it = self.threads_.find(thread_id);
  return it == self.threads_.end() ? 0 : it->second.uses;
}
#endif  // QEL_TEST_HOOKS

}  // namespace qel::perfstats
