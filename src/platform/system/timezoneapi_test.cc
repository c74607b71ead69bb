/*
 * Compares FileTimeToSystemTime with GNU date for chosen seconds, from the 1601 epoch to the last
 * second of year 9999, and checks its upper limit.
 */
#include "platform/timezoneapi.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/errhandlingapi.h"
#include "platform/sysinfoapi.h"
#include "platform/winerror.h"
#include "sandbox.h"

namespace qel::platform {
namespace {

TEST(FileTimeToSystemTime, AgreesWithGnuDate) {
  // Seconds since 1970 and their calendar form from GNU date, the independent oracle.
  for (long long seconds : {0LL, 951782400LL, 1715073302LL, -11644473600LL, 4102444799LL, 253402300799LL}) {
    SCOPED_TRACE(seconds);
    // 1,170,000 ticks add 117 ms, which must show in wMilliseconds and leave the seconds alone,
    // also for times before 1970.
    const FILETIME ft = unix_ticks_to_filetime(seconds * 10'000'000 + 1'170'000);
    SYSTEMTIME st{};
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &st));
    char ours[64];
    std::snprintf(ours, sizeof ours, "%04u-%02u-%02u %02u:%02u:%02u %u", st.wYear, st.wMonth, st.wDay, st.wHour,
                  st.wMinute, st.wSecond, st.wDayOfWeek);
    const std::string expected = qel::test::run_command("date -u -d @" + std::to_string(seconds) + " '+%Y-%m-%d %H:%M:%S %w'");
    // date ends its line with a newline; %w counts Sunday as 0, as wDayOfWeek does.
    EXPECT_EQ(std::string(ours) + "\n", expected);
    EXPECT_EQ(st.wMilliseconds, 117);
  }
}

TEST(FileTimeToSystemTime, RejectsValuesWithTheTopBitSet) {
  // The smallest refused value; one less is still converted.
  const FILETIME ft = u64_to_filetime(0x8000000000000000ULL);
  SYSTEMTIME st{};
  EXPECT_FALSE(FileTimeToSystemTime(&ft, &st));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace qel::platform
