/*
 * Tests the clock, memory, processor-time and version calls. Live readings are checked by
 * relations between them, such as order and bounds, while conversions and error paths are
 * table-driven with exact values. Where clocks are compared, the order of the reads matters, since
 * the bounds rest on one read coming after another.
 */
#include "platform/sysinfoapi.h"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <vector>

#include "platform/errhandlingapi.h"
#include "platform/profileapi.h"
#include "platform/testing/fault_injection.h"
#include "platform/winternl.h"

namespace qel::platform {
namespace {

// Conversions go both ways around the 1970 epoch. One tick before it must give -1, so the
// difference has to be signed.
TEST(SysInfo, TicksSince1970RoundTrip) {
  struct tick_case {
    FILETIME filetime;
    LONGLONG unix_ticks;
  };
  const std::vector<tick_case> cases = {
      {u64_to_filetime(FILETIME_UNIX_EPOCH), 0},
      {u64_to_filetime(FILETIME_UNIX_EPOCH + 10'000'000), 10'000'000},
      {u64_to_filetime(FILETIME_UNIX_EPOCH - 1), -1},
      {u64_to_filetime(133'000'000'000'000'000ULL), 133'000'000'000'000'000LL - 116'444'736'000'000'000LL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unix_ticks);
    EXPECT_EQ(filetime_to_unix_ticks(c.filetime), c.unix_ticks);
    EXPECT_EQ(filetime_to_u64(unix_ticks_to_filetime(c.unix_ticks)), filetime_to_u64(c.filetime));
  }
}

TEST(SysInfo, SystemTimeIsTheClockSince1601) {
  const auto before = static_cast<LONGLONG>(std::time(nullptr));
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  // Whole seconds since 1970, comparable with time(); five seconds of slack allow for a slow run.
  const LONGLONG seconds = filetime_to_unix_ticks(now) / 10'000'000;
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, before + 5);
}

TEST(SysInfo, MachineFacts) {
  MEMORYSTATUSEX memory{};
  // GlobalMemoryStatusEx refuses the struct unless dwLength holds its size.
  memory.dwLength = sizeof memory;
  ASSERT_TRUE(GlobalMemoryStatusEx(&memory));
  EXPECT_GT(memory.ullTotalPhys, 0u);
  EXPECT_LE(memory.ullAvailPhys, memory.ullTotalPhys);
  EXPECT_GE(memory.ullTotalPageFile, memory.ullTotalPhys);
  EXPECT_LE(memory.dwMemoryLoad, 100u);
  FILETIME idle{}, kernel{}, user{};
  ASSERT_TRUE(GetSystemTimes(&idle, &kernel, &user));
  EXPECT_GE(filetime_to_u64(kernel), filetime_to_u64(idle));  // kernel time includes idle time
  LARGE_INTEGER first{}, second{}, frequency{};
  ASSERT_TRUE(QueryPerformanceCounter(&first));
  ASSERT_TRUE(QueryPerformanceCounter(&second));
  EXPECT_GE(second.QuadPart, first.QuadPart);
  ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
  // Ten million counts per second make one count 100 ns, so dividing a count by 10,000 gives
  // milliseconds below.
  EXPECT_EQ(frequency.QuadPart, 10'000'000);
  // Both monotonic counters read the same clock: milliseconds and 100-ns units.
  const ULONGLONG ticks = GetTickCount64();
  // ticks was read after second, so it cannot be lower; rounding down on both sides keeps that
  // order.
  EXPECT_GE(ticks, static_cast<ULONGLONG>(second.QuadPart / 10'000));
  EXPECT_LE(ticks, static_cast<ULONGLONG>(second.QuadPart / 10'000) + 5'000);
  // The unbiased time and the 32-bit tick count read the same clock too.
  ULONGLONG unbiased = 0;
  ASSERT_TRUE(QueryUnbiasedInterruptTime(&unbiased));
  EXPECT_GE(unbiased / 10'000, ticks);
  EXPECT_LE(unbiased / 10'000, ticks + 5'000);
  const DWORD ticks32 = GetTickCount();
  // Unsigned 32-bit subtraction stays right across the wrap: 3 - 0xFFFFFFFF is 4.
  EXPECT_LE(static_cast<DWORD>(ticks32 - static_cast<DWORD>(ticks)), 5'000u) << "the low 32 bits of GetTickCount64";
  // Cleared first so that the code checked below must come from the failing call.
  SetLastError(0);
  EXPECT_FALSE(QueryUnbiasedInterruptTime(nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// The coarse read is the precise clock as the last tick left it: never ahead of a precise read
// taken after it, never more than a tick (10 ms at the slowest kernel rate) behind one before it.
TEST(SysInfo, CoarseUnbiasedTimeTrailsThePreciseOneByATickAtMost) {
  constexpr ULONGLONG kTick = 100'000;  // 10 ms in 100-ns units
  ULONGLONG before = 0, coarse = 0, after = 0, coarse_again = 0;
  ASSERT_TRUE(QueryUnbiasedInterruptTime(&before));
  ASSERT_TRUE(QueryUnbiasedInterruptTimeCoarse(&coarse));
  ASSERT_TRUE(QueryUnbiasedInterruptTime(&after));
  ASSERT_TRUE(QueryUnbiasedInterruptTimeCoarse(&coarse_again));
  EXPECT_LE(coarse, after);
  // Written as an addition because before - kTick would wrap in unsigned arithmetic if before were
  // under 10 ms.
  EXPECT_GE(coarse + kTick, before);
  // Two coarse reads within one tick may be equal, hence not strictly greater.
  EXPECT_GE(coarse_again, coarse);
  SetLastError(0);
  EXPECT_FALSE(QueryUnbiasedInterruptTimeCoarse(nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(SysInfo, BadArgumentsAndInjectedFailures) {
  // Each call prepares its own failure and returns the API's result, so one loop can check the
  // FALSE return and the error code for bad arguments and injected failures alike.
  struct failure_case {
    const char* name;
    std::function<BOOL()> call;
    DWORD error;
  };
  const std::vector<failure_case> cases = {
      {"memory status of the wrong size",
       [] {
         MEMORYSTATUSEX memory{};
         // Any size but sizeof(MEMORYSTATUSEX) is refused before the memory is read.
         memory.dwLength = 8;
         return GlobalMemoryStatusEx(&memory);
       },
       ERROR_INVALID_PARAMETER},
      {"injected memory status failure",
       [] {
         testing::inject_failure("GlobalMemoryStatusEx", 8);
         MEMORYSTATUSEX memory{};
         // A valid size gets past the argument check, which comes before the injected failure.
         memory.dwLength = sizeof memory;
         return GlobalMemoryStatusEx(&memory);
       },
       8},
      {"injected processor times failure",
       [] {
         testing::inject_failure("GetSystemTimes", 31);
         FILETIME a{}, b{}, c{};
         return GetSystemTimes(&a, &b, &c);
       },
       31},
      {"injected performance counter failure",
       [] {
         testing::inject_failure("QueryPerformanceCounter", 87);
         LARGE_INTEGER counter{};
         return QueryPerformanceCounter(&counter);
       },
       87},
      {"null product type", [] { return GetProductInfo(10, 0, 0, 0, nullptr); }, ERROR_INVALID_PARAMETER},
  };
  testing::failure_scope scope;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    EXPECT_FALSE(c.call());
    EXPECT_EQ(GetLastError(), c.error);
  }
}

TEST(SysInfo, VersionRecordSizes) {
  struct size_case {
    ULONG size;
    NTSTATUS status;
  };
  // Two record sizes are accepted; 0 and a size above both are refused, as the returned NTSTATUS
  // tells.
  const std::vector<size_case> cases = {
      {284, STATUS_SUCCESS}, {276, STATUS_SUCCESS}, {0, STATUS_INVALID_PARAMETER}, {300, STATUS_INVALID_PARAMETER}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    RTL_OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = c.size;
    EXPECT_EQ(RtlGetVersion(&info), c.status);
  }
}

}  // namespace
}  // namespace qel::platform
