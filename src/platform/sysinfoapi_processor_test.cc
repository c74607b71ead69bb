/*
 * Compares the system information calls with what sysconf, nproc and /proc/cpuinfo report on the
 * running machine, so that most expected values come from the host, not from constants.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/sysinfoapi.h"
#include "platform/winternl.h"
#include "sandbox.h"

namespace qel::platform {
namespace {

TEST(SystemInfo, FactsMatchTheSystem) {
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  EXPECT_EQ(info.dwPageSize, static_cast<DWORD>(sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(info.dwAllocationGranularity, 65536u);
  EXPECT_EQ(info.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_AMD64);
  EXPECT_EQ(info.dwNumberOfProcessors, std::stoul(test::run_command("nproc --all")));
  // Plain nproc counts the processors this process may run on, while --all counts the installed
  // ones, so the two expectations differ under a restricted affinity mask.
  EXPECT_EQ(static_cast<unsigned>(__builtin_popcountll(info.dwActiveProcessorMask)),
            std::stoul(test::run_command("nproc")));
  EXPECT_LT(info.lpMinimumApplicationAddress, info.lpMaximumApplicationAddress);
  EXPECT_EQ(info.wProcessorLevel, std::stoul(test::run_command("grep -m1 '^cpu family' /proc/cpuinfo | cut -d: -f2")));
}

TEST(SystemInfo, NativeArchitectureFollowsConfiguration) {
  setenv("QEL_NATIVE_MACHINE", "aarch64", 1);
  SYSTEM_INFO info{};
  GetNativeSystemInfo(&info);
  // Removed again because the environment is shared by the whole test process.
  unsetenv("QEL_NATIVE_MACHINE");
  EXPECT_EQ(info.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_ARM64);
  EXPECT_EQ(info.dwAllocationGranularity, 65536u);
}

}  // namespace
}  // namespace qel::platform
