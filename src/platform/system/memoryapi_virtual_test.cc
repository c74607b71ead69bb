/*
 * Runs the virtual memory calls against real pages and checks both their results and what the
 * hardware then permits. Stores go through guarded_call, which yields the exception code when the
 * write faults and the callback's own result otherwise. Each test reserves its own region and
 * releases it, and the error codes are read right after the call that failed.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/errhandlingapi.h"
#include "platform/excpt.h"
#include "platform/memoryapi.h"

namespace qel::platform {
namespace {

// The volatile store keeps the compiler from dropping the write whose fault is being tested.
DWORD write_first_byte(void* address) {
  *static_cast<volatile char*>(address) = 1;
  return 0;
}

TEST(VirtualMemory, ReserveCommitDecommitRelease) {
  constexpr SIZE_T kSize = 1 << 20;
  char* base = static_cast<char*>(VirtualAlloc(nullptr, kSize, MEM_RESERVE, PAGE_NOACCESS));
  ASSERT_NE(base, nullptr);
  DWORD ignored = 0;
  EXPECT_EQ(guarded_call(write_first_byte, base, &ignored), static_cast<DWORD>(STATUS_ACCESS_VIOLATION));
  // Commits the first 8192 bytes only, so the write at base + 8192 below must still fault.
  ASSERT_EQ(VirtualAlloc(base, 8192, MEM_COMMIT, PAGE_READWRITE), base);
  std::memset(base, 0x5A, 8192);
  EXPECT_EQ(guarded_call(write_first_byte, base + 8192, &ignored), static_cast<DWORD>(STATUS_ACCESS_VIOLATION));
  EXPECT_TRUE(VirtualFree(base, 8192, MEM_DECOMMIT));
  EXPECT_EQ(guarded_call(write_first_byte, base, &ignored), static_cast<DWORD>(STATUS_ACCESS_VIOLATION));
  EXPECT_FALSE(VirtualFree(base, kSize, MEM_RELEASE));  // the size must be 0
  EXPECT_EQ(GetLastError(), 87u);
  EXPECT_TRUE(VirtualFree(base, 0, MEM_RELEASE));
  // The first release removed the region's entry, so the same base is now unknown: 487, not 87.
  EXPECT_FALSE(VirtualFree(base, 0, MEM_RELEASE));
  EXPECT_EQ(GetLastError(), 487u);
}

TEST(VirtualMemory, ReserveAndCommitAtOnceAndBadArguments) {
  char* block = static_cast<char*>(VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  ASSERT_NE(block, nullptr);
  // The last byte of the block must be usable too.
  block[4095] = 7;
  EXPECT_TRUE(VirtualFree(block, 0, MEM_RELEASE));
  EXPECT_EQ(VirtualAlloc(nullptr, 4096, MEM_RESERVE, 0x3), nullptr);
  EXPECT_EQ(GetLastError(), 87u);
  EXPECT_EQ(VirtualAlloc(nullptr, 0, MEM_RESERVE, PAGE_READWRITE), nullptr);
  // A type bit other than commit and reserve is refused before anything is mapped.
  EXPECT_EQ(VirtualAlloc(nullptr, 4096, 0x80000, PAGE_READWRITE), nullptr);
  EXPECT_EQ(GetLastError(), 87u);
}

}  // namespace
}  // namespace qel::platform

namespace qel::platform {
namespace {

TEST(VirtualMemory, ProtectTellsTheOldProtectionAndTakesEffect) {
  char* page = static_cast<char*>(VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  ASSERT_NE(page, nullptr);
  DWORD old = 0;
  // Eight bytes are enough to change the whole page, as protection works by page.
  ASSERT_TRUE(VirtualProtect(page, 8, PAGE_READONLY, &old));
  EXPECT_EQ(old, PAGE_READWRITE);
  DWORD ignored = 0;
  EXPECT_EQ(guarded_call(write_first_byte, page, &ignored), static_cast<DWORD>(STATUS_ACCESS_VIOLATION));
  ASSERT_TRUE(VirtualProtect(page, 8, PAGE_EXECUTE_WRITECOPY, &old));
  EXPECT_EQ(old, PAGE_READONLY);
  EXPECT_EQ(guarded_call(write_first_byte, page, &ignored), 0u) << "copy-on-write is writable";
  ASSERT_TRUE(VirtualProtect(page, 8, PAGE_READWRITE, &old));
  // The copy-on-write request was applied as PAGE_EXECUTE_READWRITE, and that is what comes back
  // as the old value.
  EXPECT_EQ(old, PAGE_EXECUTE_READWRITE);
  EXPECT_FALSE(VirtualProtect(page, 8, 0x1234, &old));
  EXPECT_EQ(GetLastError(), 87u);
  EXPECT_TRUE(VirtualFree(page, 0, MEM_RELEASE));
  EXPECT_FALSE(VirtualProtect(page, 8, PAGE_READONLY, &old)) << "no longer mapped";
  EXPECT_EQ(GetLastError(), 487u);
}

}  // namespace
}  // namespace qel::platform
