/*
 * Checks heap and local allocation, including the error codes of refused calls, and the
 * interlocked operations, which need no heap and run on a single thread here.
 */
#include "platform/heapapi.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/errhandlingapi.h"
#include "platform/interlockedapi.h"

namespace qel::platform {
namespace {

TEST(Heap, ZeroedAllocationAndFreeOfTheProcessHeap) {
  HANDLE heap = GetProcessHeap();
  ASSERT_NE(heap, nullptr);
  EXPECT_EQ(GetProcessHeap(), heap);
  auto* bytes = static_cast<unsigned char*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, 4096));
  ASSERT_NE(bytes, nullptr);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(bytes[i], 0) << i;
  EXPECT_TRUE(HeapFree(heap, 0, bytes));
  // Freeing null succeeds, as it does with the C allocator.
  EXPECT_TRUE(HeapFree(heap, 0, nullptr));
}

TEST(Heap, ForeignHeapsAndUnknownFlagsAreRefused) {
  struct case_t {
    HANDLE heap;
    DWORD flags;
    DWORD error;
  };
  // Any address other than the process heap's value serves as a foreign heap.
  int other = 0;
  for (case_t c : {case_t{&other, 0, ERROR_INVALID_HANDLE}, case_t{GetProcessHeap(), 0x4, ERROR_INVALID_PARAMETER}}) {
    SCOPED_TRACE(c.error);
    // Cleared so that the error of the previous case cannot satisfy this one.
    SetLastError(0);
    EXPECT_EQ(HeapAlloc(c.heap, c.flags, 16), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
    // The heap and the flags are checked before the pointer, so even a null block is refused.
    EXPECT_FALSE(HeapFree(c.heap, c.flags, nullptr));
    EXPECT_EQ(GetLastError(), c.error);
  }
}

TEST(LocalMemory, FixedZeroedMemoryAndNullOnFree) {
  // LMEM_FIXED is zero, so the combination equals LMEM_ZEROINIT alone.
  auto* bytes = static_cast<char*>(LocalAlloc(LMEM_FIXED | LMEM_ZEROINIT, 64));
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(std::memcmp(bytes, std::string(64, '\0').data(), 64), 0);
  EXPECT_EQ(LocalFree(bytes), nullptr);
  EXPECT_EQ(LocalAlloc(0x0002 /* movable */, 8), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Interlocked, OperationsReturnWhatTheTargetHeldBefore) {
  LONGLONG wide = 1LL << 40;
  EXPECT_EQ(InterlockedCompareExchange64(&wide, 3, 1), 1LL << 40);  // no match: unchanged
  EXPECT_EQ(wide, 1LL << 40);
  // The operand now matches, so 3 is stored, but the result is still the earlier value.
  EXPECT_EQ(InterlockedCompareExchange64(&wide, 3, 1LL << 40), 1LL << 40);
  EXPECT_EQ(wide, 3);
  int a = 0, b = 0;
  PVOID pointer = &a;
  // The pointer holds the address of a, not null, so nothing is exchanged and the next call still
  // finds a.
  EXPECT_EQ(InterlockedCompareExchangePointer(&pointer, &b, nullptr), &a);
  EXPECT_EQ(InterlockedExchangePointer(&pointer, &b), &a);
  EXPECT_EQ(pointer, &b);
}

}  // namespace
}  // namespace qel::platform
