#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/errhandlingapi.h"
#include "platform/handleapi.h"
#include "platform/synchapi.h"
#include "platform/winerror.h"
#include "sandbox.h"

namespace qel::platform {
namespace {

constexpr const wchar_t* kName = L"Global\\TestMutex-1";

TEST(NamedMutex, ASecondHandleWaitsUntilTheOwnerReleases) {
  HANDLE first = CreateMutexW(nullptr, TRUE, kName);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  HANDLE second = CreateMutexW(nullptr, TRUE, kName);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(WaitForSingleObject(second, 50), WAIT_TIMEOUT);
  EXPECT_FALSE(ReleaseMutex(second));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  EXPECT_TRUE(ReleaseMutex(first));
  EXPECT_EQ(WaitForSingleObject(second, 1000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);  // already owned
  EXPECT_TRUE(ReleaseMutex(second));
  EXPECT_TRUE(CloseHandle(first));
  EXPECT_TRUE(CloseHandle(second));
}

TEST(NamedMutex, ClosingWithoutReleaseLeavesItAbandoned) {
  HANDLE owner = CreateMutexW(nullptr, TRUE, kName);
  ASSERT_NE(owner, nullptr);
  EXPECT_TRUE(CloseHandle(owner));
  HANDLE next = CreateMutexW(nullptr, TRUE, kName);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(WaitForSingleObject(next, INFINITE), WAIT_ABANDONED);
  EXPECT_TRUE(ReleaseMutex(next));
  EXPECT_TRUE(CloseHandle(next));
  HANDLE clean = CreateMutexW(nullptr, TRUE, kName);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_TRUE(CloseHandle(clean));
}

TEST(NamedMutex, ALinkInPlaceOfTheLockFileIsNotFollowed) {
  const std::string folder = test::sandbox_path("run/lock/qel");
  std::filesystem::create_directories(folder);
  const std::string target = test::sandbox_path("elsewhere");
  test::write_file(target, "");
  std::filesystem::create_symlink(target, folder + "/Global_TestMutex-1");
  EXPECT_EQ(CreateMutexW(nullptr, TRUE, kName), nullptr);
  EXPECT_EQ(CreateMutexW(nullptr, TRUE, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(test::read_file(target), "");
}

}  // namespace
}  // namespace qel::platform
