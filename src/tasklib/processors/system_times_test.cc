/*
 * Feeds hand-made samples, and later a counting source, to the process-wide idle share and checks
 * when a sample is accepted and what share follows. The state outlives each test, so a test that
 * updates it must use later times than the one before: the second starts 10'000 s after the first,
 * well past any update time the first left. The last test reads the real clock and system times
 * into a local sample and leaves the state alone.
 */
#include "tasklib/processors/system_times.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/sysinfoapi.h"
#include "tasklib/unbiased_clock.h"

namespace qel::tasklib::detail {
namespace system_times_test {

// Far from the real clock, and below the times of the processor tests.
constexpr std::int64_t kBase = 500'000'000'000'000'000;
constexpr std::int64_t kTicksPerSecond = 10'000'000;

system_times_sample at(std::int64_t ticks, std::uint64_t idle, std::uint64_t kernel, std::uint64_t user) {
  system_times_sample sample;
  sample.time = unbiased_clock::time_point(unbiased_clock::duration(ticks));
  sample.idle = idle;
  sample.kernel = kernel;
  sample.user = user;
  return sample;
}

TEST(SystemTimes, IdleShareOverKernelPlusUserAndNoSecondUpdateWithin30s) {
  testing::scoped_unbiased_clock clock(kBase);
  update_system_times(at(kBase, 1'000, 5'000, 5'000));
  const std::int64_t later = kBase + 30 * kTicksPerSecond;
  update_system_times(at(later, 1'000 + 2 * kTicksPerSecond, 5'000 + 5 * kTicksPerSecond, 5'000 + 3 * kTicksPerSecond));
  clock.set(later + 29 * kTicksPerSecond);
  EXPECT_DOUBLE_EQ(system_idle_share(), 0.25) << "2 s idle in 8 s of kernel plus user time";
  // One second too early, so the sample is dropped and does not become the base of the next
  // difference either.
  update_system_times(at(later + 29 * kTicksPerSecond, 0, 7, 7));
  EXPECT_DOUBLE_EQ(system_idle_share(), 0.25) << "a second sample within 30 s changes nothing";
  // Exactly 30 s is enough. The counters equal those of the last accepted sample, so the divisor
  // is 0 and the share is set to 0.0 without dividing.
  const std::int64_t third = later + 30 * kTicksPerSecond;
  update_system_times(at(third, 1'000 + 2 * kTicksPerSecond, 5'000 + 5 * kTicksPerSecond, 5'000 + 3 * kTicksPerSecond));
  EXPECT_DOUBLE_EQ(system_idle_share(), 0.0) << "no time passed: the share is 0";
}

std::atomic<int> g_samples{0};

// The n-th sample: n seconds idle in 4n seconds of kernel time.
bool counting_source(std::uint64_t& idle, std::uint64_t& kernel, std::uint64_t& user) {
  const auto n = static_cast<std::uint64_t>(g_samples.fetch_add(1) + 1);
  idle = n * kTicksPerSecond;
  kernel = 4 * n * kTicksPerSecond;
  user = 0;
  return true;
}

// The state check hands the sampler the time it has just read: a new sample comes when that
// time reaches the next update (30 s after the last sample), whatever the clock says meanwhile.
TEST(SystemTimes, AReadingAtAGivenTimeSamplesOnlyOnceThatTimeIsDue) {
  const std::int64_t base = kBase + 10'000 * kTicksPerSecond;
  testing::scoped_unbiased_clock clock(base);
  update_system_times(at(base, 0, 0, 0));
  testing::set_system_times_source(&counting_source);
  struct restore {
    ~restore() { testing::set_system_times_source(nullptr); }
  } restored;
  const std::int64_t due = base + 30 * kTicksPerSecond;
  // The sampler stamps its sample from this clock; left at `base`, the sample would come before
  // the update time and be dropped.
  clock.set(due);
  system_idle_share(due - 1);
  EXPECT_EQ(g_samples.load(), 0) << "one tick before the update";
  EXPECT_DOUBLE_EQ(system_idle_share(due), 0.25) << "1 s idle in 4 s of kernel time";
  EXPECT_EQ(g_samples.load(), 1);
  // The share alone could not show a second sample, which would also give (2 - 1) / (8 - 4) =
  // 0.25; the count below does.
  EXPECT_DOUBLE_EQ(system_idle_share(due + 29 * kTicksPerSecond), 0.25);
  EXPECT_EQ(g_samples.load(), 1) << "within 30 s of the sample";
}

TEST(SystemTimes, SampleTakesTheClockAndTheSystemTimes) {
  system_times_sample sample;
  sample_system_times(sample);
  EXPECT_GT(sample.kernel, 0u);
  EXPECT_GE(sample.kernel, sample.idle) << "the kernel time includes the idle time";
  const auto after = unbiased_clock::now();
  EXPECT_LE(sample.time, after);
  platform::ULONGLONG unbiased = 0;
  platform::QueryUnbiasedInterruptTime(&unbiased);
  EXPECT_LE(after.time_since_epoch().count(), static_cast<std::int64_t>(unbiased)) << "the same clock";
}

}  // namespace system_times_test
}  // namespace qel::tasklib::detail
