/*
 * Gives now() its ticks from the first source that applies: a test's injected value, the system
 * function found in Kernel32.dll, or the steady clock. Where test hooks are built in,
 * scoped_unbiased_clock writes the process-wide atomics that now() and coarse_now() read, so an
 * injected time reaches every thread.
 */
#include "tasklib/unbiased_clock.h"

#include <atomic>

#include "platform/libloaderapi.h"
#include "platform/sysinfoapi.h"
#include "root/deadline.h"

namespace qel::tasklib {
namespace {

using query_function = platform::BOOL (*)(platform::ULONGLONG*);

query_function look_up_query() {
  const platform::HMODULE kernel32 = platform::GetModuleHandleW(L"Kernel32.dll");
  if (kernel32 == nullptr) return nullptr;
  return reinterpret_cast<query_function>(platform::GetProcAddress(kernel32, "QueryUnbiasedInterruptTime"));
}

}  // namespace

#if QEL_TEST_HOOKS
namespace detail {
constinit std::atomic<bool> g_clock_injected{false};
constinit std::atomic<std::int64_t> g_injected_ticks{0};
}  // namespace detail
#endif

unbiased_clock::time_point unbiased_clock::now() {
#if QEL_TEST_HOOKS
  if (detail::g_clock_injected.load(std::memory_order_acquire))
    return time_point(duration(detail::g_injected_ticks.load()));
#endif
  // Initialized once, on the first call that gets this far, even if threads race; a null result is
  // kept as well.
  static const query_function query = look_up_query();
  if (query != nullptr) {
    platform::ULONGLONG ticks = 0;
    query(&ticks);
    return time_point(duration(static_cast<rep>(ticks)));
  }
  // Nanoseconds to 100-ns ticks: 1'000 ns become 10.
  return time_point(duration(root::steady_nanoseconds() / 100));
}

#if QEL_TEST_HOOKS
namespace testing {

scoped_unbiased_clock::scoped_unbiased_clock(std::int64_t ticks) {
  // The value goes in before the flag is released, so a reader that sees the flag set does not
  // read an older value.
  detail::g_injected_ticks.store(ticks);
  detail::g_clock_injected.store(true, std::memory_order_release);
}
scoped_unbiased_clock::~scoped_unbiased_clock() { detail::g_clock_injected.store(false, std::memory_order_release); }
void scoped_unbiased_clock::set(std::int64_t ticks) { detail::g_injected_ticks.store(ticks); }
void scoped_unbiased_clock::advance_microseconds(std::int64_t microseconds) {
  detail::g_injected_ticks.fetch_add(microseconds * 10);
}
std::int64_t scoped_unbiased_clock::ticks() const { return detail::g_injected_ticks.load(); }

}  // namespace testing
#endif

}  // namespace qel::tasklib
