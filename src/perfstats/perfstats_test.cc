/*
 * Tests the table of open uses, the sampling of thread times and counters, and the two
 * frequencies. The table and the computed processor clock belong to the whole process, so tests
 * share them: each table test works with its own thread ids, and the clock test relies on no
 * earlier successful read. Failing system calls are simulated by injecting an error for a named
 * call, which shows that a failed part keeps its earlier or initial value.
 */
#include "perfstats/perfstats.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/processthreadsapi.h"
#include "platform/sysinfoapi.h"
#include "platform/testing/fault_injection.h"
#include "platform/winerror.h"

namespace qel::perfstats {
namespace {

namespace p = qel::platform;

bool all_flags_clear(const thread_times& record) {
  return !record.cycle_time_valid && !record.times_valid && !record.reserved_valid;
}

TEST(ThreadStats, ReleasingAThreadNeverAcquiredChangesNothing) {
  // An id that no test acquires, so the table has no entry for it.
  const std::uint32_t thread = 0xFFFFFF01;
  EXPECT_TRUE(all_flags_clear(ThreadStats::release(thread)));
  EXPECT_EQ(ThreadStats::use_count(thread), 0u);
}

TEST(ThreadStats, TwoAcquisitionsAndTwoReleasesLeaveNoEntry) {
  const std::uint32_t thread = p::GetCurrentThreadId();
  ThreadStats::acquire(thread);
  const thread_times stored = ThreadStats::acquire(thread);
  EXPECT_TRUE(all_flags_clear(stored));  // created empty; nothing writes it
  EXPECT_EQ(ThreadStats::use_count(thread), 2u);
  ThreadStats::release(thread);
  EXPECT_EQ(ThreadStats::use_count(thread), 1u);
  ThreadStats::release(thread);
  EXPECT_EQ(ThreadStats::use_count(thread), 0u);
  EXPECT_TRUE(ThreadStats::is_available());
}

TEST(ThreadStatsConcurrency, CountsStayExactUnderSixteenThreads) {
  // Used by this test alone. Its uses are never released and stay in the table afterwards, so
  // another test must not count on this id.
  const std::uint32_t shared_thread = 0xFFFFFF02;
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      for (int n = 0; n < 200; ++n) {
        // The shared id only gains uses, so a lost increment would show in the total. Each
        // thread's own id goes from 0 to 1 and back, which creates and erases entries while other
        // threads use the same table.
        ThreadStats::acquire(shared_thread);
        ThreadStats::acquire(static_cast<std::uint32_t>(i));
        ThreadStats::release(static_cast<std::uint32_t>(i));
      }
    });
  go.store(true);
  for (auto& t : threads) t.join();
  // 16 threads with 200 acquisitions each leave 3200 open uses.
  EXPECT_EQ(ThreadStats::use_count(shared_thread), 16u * 200u);
  for (std::uint32_t i = 0; i < 16; ++i) EXPECT_EQ(ThreadStats::use_count(i), 0u);
}

TEST(ThreadTimes, FilledForTheCallingThreadWithTheReservedPartCarriedThrough) {
  thread_times previous;
  // A marker in the part that the function does not fill, to see that it comes back unchanged.
  previous.reserved[0] = 0xAB;
  previous.reserved_valid = true;
  volatile std::uint64_t spin = 0;
  for (int i = 0; i < 2000000; ++i) spin = spin + i;  // some processor time to measure
  const thread_times now = get_current_thread_times(previous);
  EXPECT_TRUE(now.cycle_time_valid);
  EXPECT_GT(now.cycle_time, 0u);
  EXPECT_TRUE(now.times_valid);
  EXPECT_EQ(now.exit_time, -static_cast<std::int64_t>(p::FILETIME_UNIX_EPOCH));  // still running: FILETIME 0
  p::FILETIME system_now{};
  p::GetSystemTimeAsFileTime(&system_now);
  EXPECT_GT(now.creation_time, 0);
  // The thread was created before the clock was read, so its creation time, converted by the same
  // offset, cannot be later.
  EXPECT_LE(now.creation_time, filetime_ticks_to_unix_ticks(p::filetime_to_u64(system_now)));
  EXPECT_GE(now.kernel_time + now.user_time, 0);
  EXPECT_TRUE(now.reserved_valid);
  EXPECT_EQ(now.reserved[0], 0xAB);
}

TEST(ThreadTimes, PartsWhoseCallFailsKeepTheirPreviousValues) {
  p::testing::failure_scope clear;
  // Both calls fail, so neither part may change: the values 5 and 6 must survive and the flags
  // must stay clear.
  p::testing::inject_failure("QueryThreadCycleTime", p::ERROR_ACCESS_DENIED, 1);
  p::testing::inject_failure("GetThreadTimes", p::ERROR_ACCESS_DENIED, 1);
  thread_times previous;
  previous.cycle_time = 5;
  previous.user_time = 6;
  const thread_times now = get_current_thread_times(previous);
  EXPECT_EQ(now.cycle_time, 5u);
  EXPECT_FALSE(now.cycle_time_valid);
  EXPECT_EQ(now.user_time, 6);
  EXPECT_FALSE(now.times_valid);
}

TEST(ThreadTimes, FiletimeConversionToTicksSince1970) {
  struct case_t {
    std::uint64_t filetime;
    std::int64_t unix_ticks;
  };
  // The first value is 1970-01-01 in FILETIME ticks and must map to 0. The last adds
  // 17000000000000000 ticks of 100 ns, which is 1700000000 seconds.
  for (case_t c : {case_t{116444736000000000ULL, 0}, case_t{116444736000000000ULL + 12345, 12345},
                   case_t{116444736000000000ULL + 17000000000000000ULL, 17000000000000000LL}}) {
    SCOPED_TRACE(c.filetime);
    EXPECT_EQ(filetime_ticks_to_unix_ticks(c.filetime), c.unix_ticks);
  }
}

TEST(TimePoint, SamplesTheCounterAndTheThreadsProcessorTime) {
  const TimePoint first = TimePoint::now();
  // The volatile variable keeps the compiler from dropping the loop, whose processor time must
  // show up between the two samples.
  volatile std::uint64_t spin = 0;
  for (int i = 0; i < 2000000; ++i) spin = spin + i;
  const TimePoint second = TimePoint::now();
  EXPECT_GT(first.counter, 0);
  // The counter may stand still between two samples but not run back, while the cycles must have
  // grown through the loop.
  EXPECT_GE(second.counter, first.counter);
  EXPECT_GT(second.cycles, first.cycles);
  p::testing::failure_scope clear;
  p::testing::inject_failure("QueryThreadCycleTime", p::ERROR_ACCESS_DENIED, 1);
  EXPECT_EQ(TimePoint::now().cycles, 0u);
}

// At this rate one tick of the counter is 100 ns, the same unit as FILETIME.
TEST(Frequencies, PerformanceCounterRunsAtTenMegahertz) { EXPECT_EQ(qpc_frequency(), 1e7); }

}  // namespace
}  // namespace qel::perfstats

#include "platform/winreg.h"
#include "root/registry.h"

namespace qel::perfstats {
namespace {

// The order matters: the failing read has to come first, since a successful one is kept for the
// rest of the process and the function would then no longer throw.
TEST(Frequencies, ProcessorClockFromTheRegistrysMhzValueAndRetriedAfterAFailure) {
  p::HKEY key = nullptr;
  ASSERT_EQ(p::RegCreateKeyExW(p::HKEY_LOCAL_MACHINE, L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", 0, nullptr,
                               p::REG_OPTION_VOLATILE, p::KEY_ALL_ACCESS, nullptr, &key, nullptr),
            0);
  // The value may or may not exist at this point, so the result of the deletion is not checked.
  p::RegDeleteValueW(key, L"~MHz");
  EXPECT_THROW(cpu_frequency(), registry::exceptions::registry_error);  // not computed: the next call reads again
  const p::DWORD mhz = 2904;
  ASSERT_EQ(p::RegSetValueExW(key, L"~MHz", 0, p::REG_DWORD, reinterpret_cast<const p::BYTE*>(&mhz), sizeof mhz), 0);
  // 2904 MHz times 1e6, which a double holds exactly, so comparing for equality is sound.
  EXPECT_EQ(cpu_frequency(), 2904000000.0);
  p::RegCloseKey(key);
}

}  // namespace
}  // namespace qel::perfstats
