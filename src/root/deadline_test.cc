#include "root/deadline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace qel::root {
namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;

// A start far from the clock's epoch, so that sums below and above it are both visible.
const steady_clock::time_point kStart{std::chrono::hours(24 * 365)};

TEST(Deadline, TimeLeftAtEachMomentOfAWait) {
  struct case_t {
    std::int64_t limit;  // microseconds from kStart
    nanoseconds later;   // when it is asked
    std::int64_t remaining;
    bool passed;
  };
  const case_t cases[] = {
      {1500, nanoseconds(0), 1500, false},
      {1500, microseconds(1000), 500, false},
      {1500, nanoseconds(1'499'001), 0, false},  // less than a microsecond left
      {1500, microseconds(1500), 0, true},
      {1500, std::chrono::hours(24), 0, true},
      {1500, -microseconds(500), 2000, false},  // a clock read before the start
      {0, nanoseconds(0), 0, true},
      {-7, nanoseconds(0), 0, true},  // a negative span has passed as well
      {no_time_limit, nanoseconds(0), no_time_limit, false},
      {no_time_limit, std::chrono::hours(24 * 365 * 100), no_time_limit, false},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + " us asked after " + std::to_string(c.later.count()) + " ns");
    const deadline until(c.limit, kStart);
    EXPECT_EQ(until.remaining_microseconds(kStart + c.later), c.remaining);
    EXPECT_EQ(until.passed(kStart + c.later), c.passed);
  }
}

TEST(Deadline, ASpanBeyondTheClockIsNoLimit) {
  const steady_clock::time_point late = steady_clock::time_point::max() - microseconds(10);
  const std::int64_t spans[] = {11, 1'000'000, no_time_limit - 1};
  for (const std::int64_t span : spans) {
    SCOPED_TRACE(span);
    const deadline until(span, late);
    EXPECT_EQ(until.remaining_microseconds(late + microseconds(10)), no_time_limit);
    EXPECT_FALSE(until.passed(late + microseconds(10)));
  }
  const deadline within(9, late);
  EXPECT_EQ(within.remaining_microseconds(late), 9);
  EXPECT_TRUE(within.passed(late + microseconds(9)));
}

TEST(Deadline, DefaultsToTheSteadyClock) {
  const std::int64_t before = steady_nanoseconds();
  const deadline until(60'000'000);
  const std::int64_t left = until.remaining_microseconds();
  EXPECT_GT(left, 0);
  EXPECT_LE(left, 60'000'000);
  EXPECT_FALSE(until.passed());
  EXPECT_LE(before, steady_nanoseconds());
  EXPECT_TRUE(deadline(0).passed());
}

}  // namespace
}  // namespace qel::root
