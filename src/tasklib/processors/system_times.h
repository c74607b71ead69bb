// The system-wide share of idle processor time, sampled at most every 30 s; the task
// processors' state check keeps quiet while the machine is busy anyway.
#pragma once

#include <cstdint>

#include "qel_test_hooks.h"
#include "tasklib/unbiased_clock.h"

namespace qel::tasklib::detail {

struct system_times_sample {
  unbiased_clock::time_point time{};
  std::uint64_t user = 0;
  std::uint64_t kernel = 0;  // includes the idle time
  std::uint64_t idle = 0;
};

// The update interval, in microseconds.
inline constexpr std::int64_t system_times_interval = 30'000'000;

// Fills the sample with the clock and GetSystemTimes (zeros when that fails).
void sample_system_times(system_times_sample& sample);

// Takes the sample into the process-wide state unless it comes before the next update: the idle
// share becomes the idle difference over the kernel-plus-user difference (0.0 when that is 0).
void update_system_times(const system_times_sample& sample);

// The start-up step: the state's lock, its first update time (now) and first sample. Later calls
// keep what the first made; the state also makes itself on first use.
void initialise_system_times();

// The processor check's reading: a new sample when the update time has come, then the share.
// `now`: the caller's look at the unbiased clock (ticks), when it has just taken one. Between
// updates it takes no lock, so that the state check of every push into a busy queue does not
// meet every other processor's here.
double system_idle_share();
double system_idle_share(std::int64_t now);

}  // namespace qel::tasklib::detail

#if QEL_TEST_HOOKS
namespace qel::tasklib::testing {
// Replaces GetSystemTimes for the sampler (null restores it).
using system_times_source = bool (*)(std::uint64_t& idle, std::uint64_t& kernel, std::uint64_t& user);
void set_system_times_source(system_times_source source);
}  // namespace qel::tasklib::testing
#endif
