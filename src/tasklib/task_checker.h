// The routine of the tasks module's "task checker" thread: every 180 s it looks whether the
// global processor stalls or the scheduler thread died, but not in the module's first 300 s,
// not while a debugger holds the process, and not within 180 s of the machine's last wake-up,
// when every queue looks late.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/windef.h"
#include "qel_test_hooks.h"

namespace qel::tasklib {

namespace detail {

inline constexpr std::int64_t checker_interval = 180'000'000;       // microseconds
inline constexpr std::int64_t checker_quiet_start = 3'000'000'000;  // ticks: 300 s
inline constexpr std::int64_t checker_quiet_after_wake = 180'000'000;

// Runs until the calling thread's work is cancelled, which leaves it as canceled_exception.
// `examine` runs the checks; what it throws is swallowed.
void run_task_checker(const std::function<void()>& examine);

}  // namespace detail

#if QEL_TEST_HOOKS
namespace testing {
// While one lives, the checker asks these in place of the system (each may be left empty to ask
// the system) and sleeps through `sleep` in place of CancellableSleep.
struct task_checker_answers {
  std::function<void(std::int64_t microseconds)> sleep;
  std::function<bool()> debugger_present;
  // False: GetTickCount64 is missing.
  std::function<bool(std::uint64_t& milliseconds)> tick_count;
  std::function<platform::NTSTATUS(std::uint64_t& wake_ticks)> last_wake_time;
};
class scoped_task_checker_answers {
 public:
  explicit scoped_task_checker_answers(task_checker_answers answers);
  scoped_task_checker_answers(const scoped_task_checker_answers&) = delete;
  scoped_task_checker_answers& operator=(const scoped_task_checker_answers&) = delete;
  ~scoped_task_checker_answers();
};
}  // namespace testing
#endif

}  // namespace qel::tasklib
