/*
 * Keeps one idle share for the whole process and renews it on demand, in whichever reader finds
 * the update time reached. The reader samples without the lock, and the update checks the time
 * again under it, so of several samples taken together the first one in wins and the rest are
 * dropped. The share covers the time between two accepted samples.
 */
#include "tasklib/processors/system_times.h"

#include <atomic>
#include <mutex>

#include "platform/sysinfoapi.h"
#include "root/critical_section.h"

namespace qel::tasklib::detail {
namespace {

struct system_times_state {
  // The first update is due at once, and its differences run from the sample taken here; until
  // then the share reads 0.0.
  system_times_state() {
    next_update.store(now_ticks());
    sample_system_times(last);
  }
  threading::critical_section lock;  // guards the updates
  // Written under the lock; read without it.
  std::atomic<std::int64_t> next_update;  // ticks
  std::atomic<double> idle_share{0.0};
  system_times_sample last;  // under lock
};

#if QEL_TEST_HOOKS
constinit std::atomic<testing::system_times_source> g_source{nullptr};
#endif

system_times_state& state() {
  static system_times_state instance;
  return instance;
}

}  // namespace

void sample_system_times(system_times_sample& sample) {
  sample.time = unbiased_clock::now();
#if QEL_TEST_HOOKS
  if (const auto source = g_source.load()) {
    if (!source(sample.idle, sample.kernel, sample.user)) sample.idle = sample.kernel = sample.user = 0;
    return;
  }
#endif
  platform::FILETIME idle{}, kernel{}, user{};
  if (!platform::GetSystemTimes(&idle, &kernel, &user)) {
    sample.idle = sample.kernel = sample.user = 0;
    return;
  }
  sample.idle = platform::filetime_to_u64(idle);
  sample.kernel = platform::filetime_to_u64(kernel);
  sample.user = platform::filetime_to_u64(user);
}

void update_system_times(const system_times_sample& sample) {
  system_times_state& s = state();
  std::lock_guard guard(s.lock);
  const std::int64_t ticks = sample.time.time_since_epoch().count();
  if (ticks < s.next_update.load()) return;
  // Kernel time includes idle time, so despite the name this is all processor time since the last
  // accepted sample: 6 s idle, 7 s kernel and 1 s user give 6 / 8 = 0.75.
  const double busy =
      static_cast<double>(sample.kernel - s.last.kernel) + static_cast<double>(sample.user - s.last.user);
  s.idle_share.store(busy == 0.0 ? 0.0 : static_cast<double>(sample.idle - s.last.idle) / busy);
  s.last = sample;
  // Stored after the share, so a reader that sees the new time and skips sampling does not load
  // the old share.
  s.next_update.store(add_saturated(ticks, microseconds_to_ticks(system_times_interval)));
}

void initialise_system_times() { state(); }

double system_idle_share() { return system_idle_share(now_ticks()); }

double system_idle_share(std::int64_t now) {
  system_times_state& s = state();
  if (now >= s.next_update.load()) {
    system_times_sample sample;
    sample_system_times(sample);
    update_system_times(sample);
  }
  return s.idle_share.load();
}

}  // namespace qel::tasklib::detail

#if QEL_TEST_HOOKS
namespace qel::tasklib::testing {
void set_system_times_source(system_times_source source) { detail::g_source.store(source); }
}  // namespace qel::tasklib::testing
#endif
