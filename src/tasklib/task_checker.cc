/*
 * Runs an endless loop that sleeps for one interval, asks examination_due whether this pass
 * counts, and calls the supplied checks if so. The decision draws on the debugger state, the
 * unbiased clock, the tick count and the last wake-up time, and a failed reading means no
 * examination. With test hooks built in, the small helpers around the platform calls first look at
 * g_answers, so a test can stand in for the machine.
 */
#include "tasklib/task_checker.h"

#include <atomic>
#include <exception>
#include <limits>

#include "platform/debugapi.h"
#include "platform/libloaderapi.h"
#include "platform/powerbase.h"
#include "tasklib/cancellation/cancellation.h"
#include "tasklib/cancellation/this_task.h"
#include "tasklib/unbiased_clock.h"

namespace qel::tasklib {
namespace {

#if QEL_TEST_HOOKS
// Set by the test scope and read by the checker's threads. The release store and the acquire load
// make the filled-in answers visible to a thread that sees the pointer.
std::atomic<const testing::task_checker_answers*> g_answers{nullptr};
// Holds a return statement, so it leaves the function it stands in when an answer is set.
// Otherwise control falls through to the real call below it.
#define QEL_CHECKER_ANSWER(member, ...)                                                     \
  if (const auto* a = g_answers.load(std::memory_order_acquire); a != nullptr && a->member) \
    return a->member(__VA_ARGS__);
#else
#define QEL_CHECKER_ANSWER(member, ...)
#endif

void checker_sleep(std::int64_t microseconds) {
  QEL_CHECKER_ANSWER(sleep, microseconds)
  CancellableSleep(microseconds);
}

bool debugger_present() {
  QEL_CHECKER_ANSWER(debugger_present)
  return platform::IsDebuggerPresent() != 0;
}

// Looked up at each pass, as a system may lack it.
bool tick_count(std::uint64_t& milliseconds) {
  QEL_CHECKER_ANSWER(tick_count, milliseconds)
  const platform::HMODULE kernel32 = platform::GetModuleHandleW(L"Kernel32.dll");
  if (kernel32 == nullptr) return false;
  const auto get = reinterpret_cast<platform::ULONGLONG (*)()>(platform::GetProcAddress(kernel32, "GetTickCount64"));
  if (get == nullptr) return false;
  milliseconds = get();
  return true;
}

platform::NTSTATUS last_wake_time(std::uint64_t& wake_ticks) {
  QEL_CHECKER_ANSWER(last_wake_time, wake_ticks)
  platform::ULONGLONG value = 0;
  const platform::NTSTATUS status =
      platform::CallNtPowerInformation(platform::LastWakeTime, nullptr, 0, &value, sizeof value);
  wake_ticks = value;
  return status;
}

#undef QEL_CHECKER_ANSWER

// Milliseconds as microseconds, kept at the largest value on overflow.
std::int64_t uptime_microseconds(std::uint64_t milliseconds) {
  // Whole milliseconds that still fit after the multiplication: 9'223'372'036'854'775 gives a
  // product that fits, one more would overflow.
  constexpr std::uint64_t largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1000;
  if (milliseconds > largest) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(milliseconds) * 1000;
}

// Whether this pass examines: the module is old enough, no debugger, and the system has been
// awake long enough.
bool examination_due(std::int64_t start) {
  if (debugger_present()) return false;
  // With passes at about 180 s and 360 s after start, the first falls inside the 300 s and the
  // second is the earliest that can examine.
  if (unbiased_clock::now().time_since_epoch().count() < add_saturated(start, detail::checker_quiet_start))
    return false;
  std::uint64_t milliseconds = 0;
  if (!tick_count(milliseconds)) return false;
  std::uint64_t wake_ticks = 0;
  if (last_wake_time(wake_ticks) != 0) return false;
  // The wake time counts 100 ns ticks, so dividing by 10 gives microseconds. The quotient of any
  // 64-bit value fits the signed type.
  const std::int64_t wake = static_cast<std::int64_t>(wake_ticks / 10);
  // Exactly 180 s since the wake-up is enough; 179 s is not. A wake time later than the uptime
  // gives a negative difference and also means no.
  return subtract_saturated(uptime_microseconds(milliseconds), wake) >= detail::checker_quiet_after_wake;
}

}  // namespace

namespace detail {

void run_task_checker(const std::function<void()>& examine) {
  const std::int64_t start = unbiased_clock::now().time_since_epoch().count();
  for (;;) {
    // Stands outside the try block, so the canceled_exception of a cancelled sleep leaves the
    // loop. The same exception thrown by the checks ends only that pass.
    checker_sleep(checker_interval);
    if (!examination_due(start)) continue;
    try {
      examine();
    } catch (const std::exception&) {
    } catch (const canceled_exception&) {
    }
  }
}

}  // namespace detail

#if QEL_TEST_HOOKS
namespace testing {
scoped_task_checker_answers::scoped_task_checker_answers(task_checker_answers answers) {
  g_answers.store(new task_checker_answers(std::move(answers)), std::memory_order_release);
}
scoped_task_checker_answers::~scoped_task_checker_answers() { delete g_answers.exchange(nullptr); }
}  // namespace testing
#endif

}  // namespace qel::tasklib
