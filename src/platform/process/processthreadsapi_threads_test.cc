#include <gtest/gtest.h>

#include <thread>

#include "platform/errhandlingapi.h"
#include "platform/processthreadsapi.h"
#include "platform/winerror.h"

namespace qel::platform {
namespace {

TEST(ThreadLocalSlots, EachThreadSeesItsOwnValue) {
  const DWORD slot = TlsAlloc();
  ASSERT_NE(slot, TLS_OUT_OF_INDEXES);
  int mine = 1, theirs = 2;
  ASSERT_TRUE(TlsSetValue(slot, &mine));
  std::thread other([&] {
    SetLastError(5);
    EXPECT_EQ(TlsGetValue(slot), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);  // a stored null is told apart by the last error
    EXPECT_TRUE(TlsSetValue(slot, &theirs));
    EXPECT_EQ(TlsGetValue(slot), &theirs);
  });
  other.join();
  EXPECT_EQ(TlsGetValue(slot), &mine);
  EXPECT_TRUE(TlsFree(slot));
  EXPECT_FALSE(TlsSetValue(TLS_OUT_OF_INDEXES, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(ThreadCycleTime, NanosecondsOfProcessorTimeOfTheCurrentThreadOnly) {
  ULONGLONG before = 0, after = 0;
  ASSERT_TRUE(QueryThreadCycleTime(GetCurrentThread(), &before));
  volatile ULONGLONG spin = 0;
  for (int i = 0; i < 3000000; ++i) spin = spin + i;
  ASSERT_TRUE(QueryThreadCycleTime(GetCurrentThread(), &after));
  EXPECT_GT(after, before);
  EXPECT_FALSE(QueryThreadCycleTime(GetCurrentProcess(), &after));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(ThreadTimes, CurrentThreadHasACreationTimeAndNoExit) {
  FILETIME creation{}, exit{}, kernel{}, user{};
  ASSERT_TRUE(GetThreadTimes(GetCurrentThread(), &creation, &exit, &kernel, &user));
  EXPECT_GT(filetime_to_u64(creation), 116444736000000000ULL);  // after 1970
  EXPECT_EQ(filetime_to_u64(exit), 0u);
  EXPECT_FALSE(GetThreadTimes(GetCurrentProcess(), &creation, &exit, &kernel, &user));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
}  // namespace qel::platform
