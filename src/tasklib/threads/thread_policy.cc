/*
 * Decides from an idle time, an idle count and a thread count how long a worker sleeps, whether it
 * ends and whether another may start. The decisions read their limits through the virtual getters,
 * and the three constructors supply only the numbers.
 */
#include "tasklib/threads/thread_policy.h"

#include "platform/processthreadsapi.h"

namespace qel::tasklib::detail {
namespace {

constexpr std::int64_t kIdleTimeout = 10'000'000;
constexpr std::int64_t kNotProcessedTimeout = 120'000'000;
constexpr std::int64_t kBusyTimeout = 60'000'000;

}  // namespace

// The answer is the whole limit, not what is left of it: with a limit of 10 s, 3 s idle still
// gives 10 s, and 11 s idle gives no_timeout.
std::int64_t thread_policy_base::idle_wait_timeout(std::int64_t idle) {
  const std::int64_t limit = idle_timeout();
  if (limit == no_timeout) return limit;
  if (idle == no_timeout) return no_timeout;
  return limit >= idle ? limit : no_timeout;
}

bool thread_policy_base::should_idle_thread_exit(task_processor_ifc*, thread*, std::int64_t idle, std::uint32_t,
                                                 std::uint32_t idle_count) {
  if (idle_count < kept_idle_threads()) return false;
  // An idle time of no_timeout exceeds even an endless limit, so this test has to come before the
  // one on the limit.
  if (idle == no_timeout) return true;
  const std::int64_t limit = idle_timeout();
  if (limit == no_timeout) return false;
  return idle >= limit;
}

bool thread_policy_base::may_start_thread(std::uint32_t thread_count) {
  const std::uint32_t limit = max_threads();
  return limit == 0 || thread_count < limit;
}

std_priority_thread_policy::std_priority_thread_policy()
    : thread_policy_base({30, 10, kIdleTimeout, platform::THREAD_PRIORITY_NORMAL, platform::THREAD_PRIORITY_NORMAL,
                          platform::THREAD_PRIORITY_NORMAL, kNotProcessedTimeout, kBusyTimeout}) {}

low_priority_thread_policy::low_priority_thread_policy()
    : thread_policy_base({20, 0, kIdleTimeout, platform::THREAD_PRIORITY_NORMAL, platform::THREAD_PRIORITY_BELOW_NORMAL,
                          platform::THREAD_PRIORITY_NORMAL, no_timeout, kBusyTimeout}) {}

background_priority_thread_policy::background_priority_thread_policy()
    : thread_policy_base({20, 0, kIdleTimeout, platform::THREAD_PRIORITY_NORMAL, platform::THREAD_MODE_BACKGROUND_BEGIN,
                          platform::THREAD_MODE_BACKGROUND_END, no_timeout, kBusyTimeout}) {}

}  // namespace qel::tasklib::detail
