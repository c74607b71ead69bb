// The library's clock for stamps and stall checks: 100-ns ticks that stand still while the
// machine sleeps, so that a suspend does not look like a stalled queue.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ratio>

#include "platform/sysinfoapi.h"
#include "qel_test_hooks.h"

namespace qel::tasklib {

#if QEL_TEST_HOOKS
namespace detail {
// A test's clock, answered by now() and coarse_now() while injected.
extern constinit std::atomic<bool> g_clock_injected;
extern constinit std::atomic<std::int64_t> g_injected_ticks;
}  // namespace detail
#endif

struct unbiased_clock {
  using rep = std::int64_t;
  using period = std::ratio<1, 10'000'000>;
  using duration = std::chrono::duration<rep, period>;
  using time_point = std::chrono::time_point<unbiased_clock, duration>;
  static constexpr bool is_steady = true;

  // The system's unbiased interrupt time (looked up once in "Kernel32.dll"), else the steady
  // clock in 100-ns units.
  static time_point now();
  // The same clock as the last clock tick left it (behind by at most a tick of 1-10 ms), at a
  // third of the cost: for stamps that are taken per task and compared with time-outs of
  // seconds. An injected test clock answers here too. Inline: a task takes two.
  static time_point coarse_now() {
#if QEL_TEST_HOOKS
    if (detail::g_clock_injected.load(std::memory_order_acquire))
      return time_point(duration(detail::g_injected_ticks.load()));
#endif
    platform::ULONGLONG ticks = 0;
    platform::QueryUnbiasedInterruptTimeCoarse(&ticks);
    return time_point(duration(static_cast<rep>(ticks)));
  }
};

// The current time point as a count of ticks.
inline std::int64_t now_ticks() { return unbiased_clock::now().time_since_epoch().count(); }
inline std::int64_t coarse_now_ticks() { return unbiased_clock::coarse_now().time_since_epoch().count(); }

// Ticks of 100 ns; this value stands for never.
inline constexpr std::int64_t never_ticks = 0x7FFFFFFFFFFFFFFF;

// Microseconds (never stays never) as ticks.
constexpr std::int64_t microseconds_to_ticks(std::int64_t microseconds) {
  if (microseconds == never_ticks) return never_ticks;
  if (microseconds > never_ticks / 10) return never_ticks;
  return microseconds * 10;
}

// Sums and differences of ticks or microseconds in which never on either side stays never; a
// result beyond the range is never (or the smallest value below it).
constexpr std::int64_t add_saturated(std::int64_t a, std::int64_t b) {
  if (a == never_ticks || b == never_ticks) return never_ticks;
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return a > 0 ? never_ticks : -never_ticks - 1;
  return sum;
}
constexpr std::int64_t subtract_saturated(std::int64_t a, std::int64_t b) {
  if (a == never_ticks || b == never_ticks) return never_ticks;
  std::int64_t difference = 0;
  if (__builtin_sub_overflow(a, b, &difference)) return a > b ? never_ticks : -never_ticks - 1;
  return difference;
}

#if QEL_TEST_HOOKS
namespace testing {
// While one lives, unbiased_clock::now answers the value it holds (in ticks), whatever thread
// asks; tests move it forward instead of waiting.
class scoped_unbiased_clock {
 public:
  explicit scoped_unbiased_clock(std::int64_t ticks);
  scoped_unbiased_clock(const scoped_unbiased_clock&) = delete;
  scoped_unbiased_clock& operator=(const scoped_unbiased_clock&) = delete;
  ~scoped_unbiased_clock();
  void set(std::int64_t ticks);
  void advance_microseconds(std::int64_t microseconds);
  std::int64_t ticks() const;
};
}  // namespace testing
#endif

}  // namespace qel::tasklib
