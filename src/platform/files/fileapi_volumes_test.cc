#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>

#include "platform/errhandlingapi.h"
#include "platform/fileapi.h"
#include "platform/processthreadsapi.h"
#include "platform/psapi.h"
#include "platform/unicode.h"
#include "platform/winerror.h"
#include "sandbox.h"

namespace qel::platform {
namespace {

TEST(Volumes, OnePerMountWithItsMountPath) {
  // The oracle: the mount points as the kernel lists them (no escaped characters expected).
  std::istringstream listing(qel::test::run_command("awk '{print $5}' /proc/self/mountinfo"));
  std::multiset<std::string> expected;
  for (std::string line; std::getline(listing, line);) expected.insert(line == "/" ? line : line + "/");
  std::multiset<std::string> found;
  wchar_t volume[64];
  HANDLE search = FindFirstVolumeW(volume, 64);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  do {
    const std::wstring name = volume;
    ASSERT_TRUE(name.starts_with(L"\\\\?\\Volume{") && name.ends_with(L"}\\")) << unicode::wide_to_utf8(name);
    DWORD needed = 0;
    EXPECT_FALSE(GetVolumePathNamesForVolumeNameW(volume, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    std::wstring paths(needed, L'\0');
    ASSERT_TRUE(GetVolumePathNamesForVolumeNameW(volume, paths.data(), needed, &needed));
    found.insert(unicode::wide_to_utf8(paths.c_str()));
    wchar_t device[260];
    const std::wstring bare = name.substr(4, name.size() - 5);
    ASSERT_GT(QueryDosDeviceW(bare.c_str(), device, 260), 0u);
    EXPECT_TRUE(std::wstring(device).starts_with(L"\\Device\\QelVolume"));
  } while (FindNextVolumeW(search, volume, 64));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  FindVolumeClose(search);
  EXPECT_EQ(found, expected);
  EXPECT_EQ(QueryDosDeviceW(L"Volume{nothing}", nullptr, 0), 0u);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(Volumes, MappedFileNameIsDeviceFormOfTheExecutable) {
  wchar_t name[4096];
  auto* address = reinterpret_cast<void*>(&K32GetMappedFileNameW);
  const DWORD length = K32GetMappedFileNameW(GetCurrentProcess(), address, name, 4096);
  ASSERT_GT(length, 0u);
  const std::string text = unicode::wide_to_utf8(std::wstring(name, length));
  EXPECT_TRUE(text.starts_with("\\Device\\QelVolume")) << text;
  const std::string exe = qel::test::run_command("readlink /proc/" + std::to_string(::getpid()) + "/exe");
  const std::string file = exe.substr(exe.rfind('/') + 1, exe.size() - exe.rfind('/') - 2);
  EXPECT_TRUE(text.ends_with("/" + file)) << text;
  int local = 0;
  EXPECT_EQ(K32GetMappedFileNameW(GetCurrentProcess(), &local, name, 4096), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
}

}  // namespace
}  // namespace qel::platform
