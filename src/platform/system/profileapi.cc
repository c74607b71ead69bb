/*
 * Provides a performance counter in 100 ns ticks of the monotonic clock, with the matching fixed
 * frequency of 10,000,000 per second.
 */
#include "platform/profileapi.h"

#include <time.h>

#include "platform/detail/faults.h"
#include "platform/detail/posix.h"

namespace qel::platform {

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
  if (count == nullptr) return detail::fail_with(ERROR_INVALID_PARAMETER);
  if (auto error = detail::injected_failure("QueryPerformanceCounter")) return detail::fail_with(*error);
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // 3 s and 250 ns become 30,000,002 ticks; the remainder is cut off. The factor must equal the
  // frequency reported below.
  count->QuadPart = static_cast<LONGLONG>(ts.tv_sec) * 10'000'000 + ts.tv_nsec / 100;
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  if (frequency == nullptr) return detail::fail_with(ERROR_INVALID_PARAMETER);
  frequency->QuadPart = 10'000'000;
  return TRUE;
}

}  // namespace qel::platform
