/*
 * Checks the affinity mask and the current directory against what the shell tools nproc and pwd
 * report for the same environment.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/errhandlingapi.h"
#include "platform/processenv.h"
#include "platform/processthreadsapi.h"
#include "platform/unicode.h"
#include "platform/winbase.h"
#include "sandbox.h"

namespace qel::platform {
namespace {

TEST(ProcessAffinity, MaskMatchesNproc) {
  DWORD_PTR process = 0, system = 0;
  ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
  EXPECT_EQ(static_cast<unsigned long>(__builtin_popcountll(process)), std::stoul(test::run_command("nproc")));
  // No CPU may be in the process mask without being in the system mask.
  EXPECT_EQ(process & ~system, 0u);
  EXPECT_FALSE(GetProcessAffinityMask(reinterpret_cast<HANDLE>(8), &process, &system));
  EXPECT_EQ(GetLastError(), 6u);
}

TEST(CurrentDirectory, MatchesPwd) {
  wchar_t buffer[4096];
  const DWORD length = GetCurrentDirectoryW(4096, buffer);
  ASSERT_GT(length, 0u);
  std::string pwd = test::run_command("pwd -P");
  // Drops the newline that ends the command's output.
  pwd.pop_back();
  EXPECT_EQ(unicode::wide_to_utf8(std::wstring(buffer, length)), pwd);
  // A buffer that is too small yields the required size, terminator included.
  EXPECT_EQ(GetCurrentDirectoryW(1, buffer), length + 1);
}

}  // namespace
}  // namespace qel::platform
