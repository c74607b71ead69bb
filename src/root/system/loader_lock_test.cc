/*
 * Checks that the loader functions are found at start-up and that holds on the lock nest within a
 * thread.
 */
#include <gtest/gtest.h>

#include "root/systools.h"

namespace qel::systools {
namespace {

bool held_by_this_thread() {
  const auto& api = detail::loader_api();
  // Calls through the table without null checks, so the availability assertion must come first.
  return api.is_critical_section_locked_by_thread(api.get_current_peb()->LoaderLock) != 0;
}

TEST(LoaderLock, FoundAtStartUpAndReleasedByScope) {
  ASSERT_TRUE(detail::loader_api_available());
  EXPECT_TRUE(detail::init_loader_api());
  EXPECT_FALSE(detail::loader_api().dll_shutdown_in_progress());
  EXPECT_FALSE(root::dll_shutdown_in_progress());
  {
    LoaderLock outer;
    outer.lock();
    EXPECT_NE(outer.cookie(), 0u);
    {
      LoaderLock inner;
      inner.lock();
      EXPECT_TRUE(held_by_this_thread());
    }
    // The inner release undoes only its own hold; the outer one still counts.
    EXPECT_TRUE(held_by_this_thread());
  }
  EXPECT_FALSE(held_by_this_thread());
  { const LoaderLock never_locked; }  // a zero cookie unlocks nothing
  EXPECT_FALSE(held_by_this_thread());
}

}  // namespace
}  // namespace qel::systools
