/*
 * Checks that LocalAlloc zeroes on request, refuses movable blocks and reports an injected
 * shortage through the last error.
 */
#include <gtest/gtest.h>

#include "platform/errhandlingapi.h"
#include "platform/testing/fault_injection.h"
#include "platform/winbase.h"
#include "platform/winerror.h"

namespace qel::platform {
namespace {

TEST(LocalMemory, FixedBlocksOnlyAndInjectedShortage) {
  qel::platform::testing::failure_scope scope;
  auto* zeroed = static_cast<unsigned char*>(LocalAlloc(LPTR, 16));
  ASSERT_NE(zeroed, nullptr);
  // Only the zeroing flag promises this content; a plain fixed block starts with indeterminate
  // bytes.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(zeroed[i], 0);
  EXPECT_EQ(LocalFree(zeroed), nullptr);
  EXPECT_EQ(LocalAlloc(0x2 /* LMEM_MOVEABLE */, 16), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Makes the shortage reproducible without exhausting real memory.
  qel::platform::testing::inject_failure("LocalAlloc", ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(LocalAlloc(LMEM_FIXED, 16), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
}

}  // namespace
}  // namespace qel::platform
