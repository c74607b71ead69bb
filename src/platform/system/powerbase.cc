/*
 * Answers the last sleep and last wake queries by comparing a clock that runs during suspension
 * with one that stops. last_wake_100ns keeps the largest gap seen between them in a process-wide
 * record under a lock, and a clear growth of that gap means the machine slept since the previous
 * query. Both levels return the same value, since the monotonic clock does not advance during
 * sleep.
 */
#include "platform/powerbase.h"

#include <time.h>

#include <mutex>

#include "platform/processthreadsapi.h"
#include "platform/sysinfoapi.h"
#include "platform/winerror.h"

namespace qel::platform {
namespace {

// A suspension shorter than this is clock noise between the two clocks, not a sleep.
constexpr ULONGLONG kSleepNoise100ns = 10'000'000;

ULONGLONG clock_100ns(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  // 100 ns units: 2 s and 500 ns give 20,000,005.
  return static_cast<ULONGLONG>(ts.tv_sec) * 10'000'000 + static_cast<ULONGLONG>(ts.tv_nsec) / 100;
}

// This process's start on the monotonic clock.
ULONGLONG process_start_100ns() {
  FILETIME creation{}, exit{}, kernel{}, user{}, now_ft{};
  if (!GetProcessTimes(GetCurrentProcess(), &creation, &exit, &kernel, &user)) return 0;
  GetSystemTimeAsFileTime(&now_ft);
  const ULONGLONG age = filetime_to_u64(now_ft) - filetime_to_u64(creation);
  const ULONGLONG now = clock_100ns(CLOCK_MONOTONIC);
  // Zero rather than an unsigned wrap when the age exceeds the monotonic time.
  return age < now ? now - age : 0;
}

struct sleep_record {
  std::mutex lock;
  bool seen = false;
  ULONGLONG suspended = 0;  // CLOCK_BOOTTIME - CLOCK_MONOTONIC at the last query
  ULONGLONG last_wake = 0;  // 0: no sleep since boot
};

ULONGLONG last_wake_100ns() {
  static sleep_record record;
  std::lock_guard guard(record.lock);
  const ULONGLONG monotonic = clock_100ns(CLOCK_MONOTONIC);
  const ULONGLONG boot = clock_100ns(CLOCK_BOOTTIME);
  const ULONGLONG suspended = boot > monotonic ? boot - monotonic : 0;
  if (!record.seen) {
    record.seen = true;
    // There is no earlier query to compare with, so a sleep before it is dated to the process's
    // start.
    if (suspended >= kSleepNoise100ns) record.last_wake = process_start_100ns();
  } else if (suspended >= record.suspended + kSleepNoise100ns) {
    // The wake is dated to the query that noticed it.
    record.last_wake = monotonic;
  }
  // The baseline only rises, so one sleep is not counted twice.
  if (suspended > record.suspended) record.suspended = suspended;
  return record.last_wake;
}

}  // namespace

NTSTATUS CallNtPowerInformation(POWER_INFORMATION_LEVEL level, PVOID input, ULONG input_length, PVOID output,
                                ULONG output_length) {
  if (level != LastWakeTime && level != LastSleepTime) return STATUS_INVALID_PARAMETER;
  if (input != nullptr || input_length != 0 || output == nullptr) return STATUS_INVALID_PARAMETER;
  if (output_length < sizeof(ULONGLONG)) return STATUS_BUFFER_TOO_SMALL;
  *static_cast<ULONGLONG*>(output) = last_wake_100ns();
  return STATUS_SUCCESS;
}

}  // namespace qel::platform
