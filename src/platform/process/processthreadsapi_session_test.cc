#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/errhandlingapi.h"
#include "platform/processthreadsapi.h"
#include "platform/winerror.h"
#include "platform/wtsapi32.h"

namespace qel::platform {
namespace {

// The oracle: the kernel's own file, 4294967295 meaning no login session.
DWORD KernelSessionOfSelf() {
  std::ifstream in("/proc/self/sessionid");
  unsigned long long value = 0;
  in >> value;
  return value >= 0xFFFFFFFFull ? 0 : static_cast<DWORD>(value);
}

TEST(Sessions, ProcessIdToSessionIdReadsTheLoginSession) {
  DWORD session = 12345;
  ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
  EXPECT_EQ(session, KernelSessionOfSelf());
  EXPECT_FALSE(ProcessIdToSessionId(0x7FFFFFF0, &session)) << "no such process";
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(ProcessIdToSessionId(GetCurrentProcessId(), nullptr));
}

TEST(Sessions, ConnectStateOfTheCurrentServer) {
  const DWORD own = KernelSessionOfSelf();
  wchar_t* buffer = nullptr;
  DWORD bytes = 0;
  ASSERT_TRUE(WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, own, WTSConnectState, &buffer, &bytes));
  ASSERT_EQ(bytes, 4u);
  EXPECT_EQ(*reinterpret_cast<WTS_CONNECTSTATE_CLASS*>(buffer), own == 0 ? WTSDisconnected : WTSActive);
  WTSFreeMemory(buffer);
  EXPECT_FALSE(WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, 0x7FFFFFF0, WTSConnectState, &buffer, &bytes))
      << "a session without a process";
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  int other = 0;
  EXPECT_FALSE(WTSQuerySessionInformationW(&other, own, WTSConnectState, &buffer, &bytes));
  EXPECT_FALSE(
      WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, own, static_cast<WTS_INFO_CLASS>(5), &buffer, &bytes));
}

}  // namespace
}  // namespace qel::platform
