/*
 * Checks the sleep and wake queries on whatever machine runs them. It cannot cause a suspension,
 * so it works out from the same two clocks whether one has happened and picks the matching
 * expectation; the second test covers refused arguments.
 */
#include "platform/powerbase.h"

#include <gtest/gtest.h>
#include <time.h>

#include "platform/winerror.h"

namespace qel::platform {
namespace {

ULONGLONG clock_100ns(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<ULONGLONG>(ts.tv_sec) * 10'000'000 + static_cast<ULONGLONG>(ts.tv_nsec) / 100;
}

TEST(PowerInformation, SleepAndWakeFollowTheSuspendedTime) {
  // Starting at 1 shows that a zero result was really written by the call.
  ULONGLONG sleep = 1, wake = 1;
  ASSERT_EQ(CallNtPowerInformation(LastSleepTime, nullptr, 0, &sleep, sizeof(sleep)), STATUS_SUCCESS);
  ASSERT_EQ(CallNtPowerInformation(LastWakeTime, nullptr, 0, &wake, sizeof(wake)), STATUS_SUCCESS);
  EXPECT_EQ(sleep, wake) << "the tick clock stands still while the machine sleeps";
  // Read after both queries, so it is an upper limit for the wake time they returned.
  const ULONGLONG monotonic = clock_100ns(CLOCK_MONOTONIC);
  const bool slept = clock_100ns(CLOCK_BOOTTIME) - monotonic >= 10'000'000;
  if (slept) {
    EXPECT_GT(wake, 0u);
    EXPECT_LE(wake, monotonic) << "never in the future";
  } else {
    EXPECT_EQ(wake, 0u) << "no sleep since boot";
  }
}

TEST(PowerInformation, OtherLevelsAndBuffers) {
  ULONGLONG value = 0;
  EXPECT_EQ(CallNtPowerInformation(static_cast<POWER_INFORMATION_LEVEL>(11), nullptr, 0, &value, sizeof(value)),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(CallNtPowerInformation(static_cast<POWER_INFORMATION_LEVEL>(99), nullptr, 0, &value, sizeof(value)),
            STATUS_INVALID_PARAMETER);
  // The result needs eight bytes; four are refused.
  EXPECT_EQ(CallNtPowerInformation(LastWakeTime, nullptr, 0, &value, 4), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(CallNtPowerInformation(LastWakeTime, nullptr, 0, nullptr, 8), STATUS_INVALID_PARAMETER);
}

}  // namespace
}  // namespace qel::platform
