/*
 * Checks the numbers of the three policies and the decisions drawn from them, calling the methods
 * directly, without a processor or a worker. The cases sit on and beside the limits, where a
 * changed comparison would show. Objects built straight from thread_policy_base supply what none
 * of the three has: an endless idle time-out and an unlimited thread count.
 */
#include "tasklib/threads/thread_policy.h"

#include <gtest/gtest.h>

#include <memory>

#include "mi/version_check.h"
#include "platform/processthreadsapi.h"

namespace qel::tasklib {
namespace thread_policy_test {

constexpr std::int64_t kSecond = 1'000'000;

TEST(ThreadPolicy, NumbersOfTheThreePolicies) {
  struct row {
    const char* name;
    std::shared_ptr<task_processor_thread_policy_ifc> policy;
    std::uint32_t max_threads, kept;
    int task, after;
    std::int64_t not_processed;
  };
  // The priorities are literals, so the rows also pin the values of the platform constants that
  // the constructors pass.
  const row rows[] = {
      {"standard", std::make_shared<detail::std_priority_thread_policy>(), 30, 10, 0, 0, 120 * kSecond},
      {"low", std::make_shared<detail::low_priority_thread_policy>(), 20, 0, -1, 0, no_timeout},
      {"background", std::make_shared<detail::background_priority_thread_policy>(), 20, 0, 0x10000, 0x20000,
       no_timeout},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.policy->max_threads(), r.max_threads);
    EXPECT_EQ(r.policy->kept_idle_threads(), r.kept);
    EXPECT_EQ(r.policy->idle_timeout(), 10 * kSecond);
    EXPECT_EQ(r.policy->start_priority(), 0);
    EXPECT_EQ(r.policy->task_priority(), r.task);
    EXPECT_EQ(r.policy->after_task_priority(), r.after);
    EXPECT_EQ(r.policy->not_processed_timeout(), r.not_processed);
    EXPECT_EQ(r.policy->busy_timeout(), 60 * kSecond);
    // The 8 repeats what InterfaceVersion returns in the header, so the two have to change
    // together.
    EXPECT_EQ(r.policy->InterfaceVersion(mi::interface_tag<task_processor_thread_policy_ifc>{}), 8u);
    EXPECT_NO_THROW(mi::CheckInterfaceVersion(*r.policy));
  }
}

TEST(ThreadPolicy, IdleWaitTimeout) {
  detail::std_priority_thread_policy standard;
  EXPECT_EQ(standard.idle_wait_timeout(3 * kSecond), 10 * kSecond);
  EXPECT_EQ(standard.idle_wait_timeout(10 * kSecond), 10 * kSecond);
  EXPECT_EQ(standard.idle_wait_timeout(11 * kSecond), no_timeout);
  EXPECT_EQ(standard.idle_wait_timeout(no_timeout), no_timeout);
  // The third number is the idle time-out; with no_timeout there, the method returns before it
  // looks at the idle time.
  detail::thread_policy_base endless({0, 0, no_timeout, 0, 0, 0, no_timeout, no_timeout});
  EXPECT_EQ(endless.idle_wait_timeout(3 * kSecond), no_timeout);
}

TEST(ThreadPolicy, ShouldIdleThreadExit) {
  detail::std_priority_thread_policy standard;
  detail::low_priority_thread_policy low;
  detail::background_priority_thread_policy background;
  detail::thread_policy_base endless({0, 0, no_timeout, 0, 0, 0, no_timeout, no_timeout});
  // The rows hold references, so the policies declared above must outlive them.
  struct row {
    const char* name;
    task_processor_thread_policy_ifc& policy;
    std::int64_t idle;
    std::uint32_t idle_count;
    bool exits;
  };
  // The idle count is tested first: 9 is below the 10 kept, so that worker stays even when its
  // idle time is no_timeout. With 10 idle the time decides, and 9'900'000 falls short of
  // 10'000'000. Background keeps none, so even a count of 0 gets as far as the time.
  const row rows[] = {
      {"standard, 10 idle, 9.9 s", standard, 9'900'000, 10, false},
      {"standard, 10 idle, 10 s", standard, 10 * kSecond, 10, true},
      {"standard, 12 idle, 10 s", standard, 10 * kSecond, 12, true},
      {"standard, 9 idle, 10 s", standard, 10 * kSecond, 9, false},
      {"standard, 9 idle, never", standard, no_timeout, 9, false},
      {"standard, 10 idle, never", standard, no_timeout, 10, true},
      {"low, 1 idle, 10 s", low, 10 * kSecond, 1, true},
      {"low, 1 idle, 9.9 s", low, 9'900'000, 1, false},
      {"background, 0 idle, 10 s", background, 10 * kSecond, 0, true},
      {"no time-out", endless, 100 * kSecond, 5, false},
      {"no time-out, never idle", endless, no_timeout, 5, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Null pointers will do, since the base class uses neither the processor nor the worker; the
    // thread count of 30 is ignored too.
    EXPECT_EQ(r.policy.should_idle_thread_exit(nullptr, nullptr, r.idle, 30, r.idle_count), r.exits);
  }
}

TEST(ThreadPolicy, MayStartThread) {
  detail::std_priority_thread_policy standard;
  detail::low_priority_thread_policy low;
  // A first number of 0 lifts the limit. Otherwise the count must be below it: 29 leaves room for
  // a thirtieth thread, 30 does not.
  detail::thread_policy_base unlimited({0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_TRUE(standard.may_start_thread(29));
  EXPECT_FALSE(standard.may_start_thread(30));
  EXPECT_TRUE(low.may_start_thread(19));
  EXPECT_FALSE(low.may_start_thread(20));
  EXPECT_TRUE(unlimited.may_start_thread(100'000));
}

}  // namespace thread_policy_test
}  // namespace qel::tasklib
