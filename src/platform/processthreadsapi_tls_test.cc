/*
 * Exercises the thread-local slots and LocalAlloc through their public calls, on success, on bad
 * arguments and under injected failures. A test that injects a failure first declares a
 * failure_scope. Results are checked together with the last error, since null alone does not tell
 * a failure from an empty slot.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/errhandlingapi.h"
#include "platform/processthreadsapi.h"
#include "platform/testing/fault_injection.h"
#include "platform/winbase.h"
#include "platform/winerror.h"

namespace qel::platform {
namespace {

TEST(TlsSlotsConcurrency, ValuesArePerThread) {
  const DWORD index = TlsAlloc();
  ASSERT_NE(index, TLS_OUT_OF_INDEXES);
  int mine = 1;
  int theirs = 2;
  ASSERT_TRUE(TlsSetValue(index, &mine));
  std::thread other([&] {
    // The main thread has already stored &mine in this slot, so null here shows that the value did
    // not cross threads.
    EXPECT_EQ(TlsGetValue(index), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_TRUE(TlsSetValue(index, &theirs));
    EXPECT_EQ(TlsGetValue(index), &theirs);
  });
  other.join();
  // The join puts the other thread's store before this read, so &mine proves that the store went
  // elsewhere.
  EXPECT_EQ(TlsGetValue(index), &mine);
  EXPECT_TRUE(TlsSetValue(index, nullptr));
  EXPECT_TRUE(TlsFree(index));
}

TEST(TlsSlots, UnallocatedIndexesAndInjectedFailures) {
  qel::platform::testing::failure_scope scope;
  // 5000 lies past the 1088 slots, so the range check alone refuses it.
  EXPECT_EQ(TlsGetValue(5000), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(TlsSetValue(5000, nullptr));
  EXPECT_FALSE(TlsFree(5000));
  qel::platform::testing::inject_failure("TlsAlloc", ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(TlsAlloc(), TLS_OUT_OF_INDEXES);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
}

TEST(LocalMemory, FixedBlocksOnlyAndInjectedShortage) {
  qel::platform::testing::failure_scope scope;
  auto* zeroed = static_cast<unsigned char*>(LocalAlloc(LPTR, 16));
  ASSERT_NE(zeroed, nullptr);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(zeroed[i], 0);
  EXPECT_EQ(LocalFree(zeroed), nullptr);
  // Only fixed blocks are supported, so the movable flag is refused as a bad argument.
  EXPECT_EQ(LocalAlloc(0x2 /* LMEM_MOVEABLE */, 16), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  qel::platform::testing::inject_failure("LocalAlloc", ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(LocalAlloc(LMEM_FIXED, 16), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
}

}  // namespace
}  // namespace qel::platform
