/*
 * Checks the processor and memory-layout answers against what the running system reports through
 * nproc, lscpu, /proc/cpuinfo and sysconf. One test runs itself again under strace to count file
 * opens, and one sets an environment variable to change the native architecture.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "platform/errhandlingapi.h"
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
  // The architecture is chosen at compile time, so this holds in an x86-64 build.
  EXPECT_EQ(info.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_AMD64);
  EXPECT_EQ(info.dwNumberOfProcessors, std::stoul(test::run_command("nproc --all")));
  // The mask has one bit per processor and 64 bits at most, hence the min.
  EXPECT_EQ(static_cast<unsigned>(__builtin_popcountll(info.dwActiveProcessorMask)),
            std::min(64ul, std::stoul(test::run_command("nproc --all"))));
  EXPECT_LT(info.lpMinimumApplicationAddress, info.lpMaximumApplicationAddress);
  EXPECT_EQ(info.wProcessorLevel, std::stoul(test::run_command("grep -m1 '^cpu family' /proc/cpuinfo | cut -d: -f2")));
}

// The processor's identity is read from /proc/cpuinfo once per process (strace counts the
// opens); every later answer is still the system's.
TEST(SystemInfo, ProcessorIdentityStaysTheSystems) {
  // In the traced run only these three calls are made; the code below counts their opens in the
  // trace.
  if (test::in_traced_run()) {
    SYSTEM_INFO info{};
    for (int call = 0; call < 3; ++call) GetSystemInfo(&info);
    return;
  }
  std::istringstream trace(test::run_this_test_traced("openat"));
  int opens = 0;
  // Adds 1 for each trace line naming the file; three uncached calls would give 3.
  for (std::string line; std::getline(trace, line);) opens += line.find("/proc/cpuinfo") != std::string::npos;
  EXPECT_EQ(opens, 1) << "read once, however often asked";

  const auto field = [](const char* name) {
    return std::stoul(
        test::run_command(std::string("grep -m1 '^") + name + "[[:space:]]*:' /proc/cpuinfo | cut -d: -f2"));
  };
  const unsigned long family = field("cpu family");
  const unsigned long revision = (field("model") << 8) | (field("stepping") & 0xFF);
  for (int call = 0; call < 3; ++call) {
    SCOPED_TRACE(call);
    SYSTEM_INFO info{};
    // The last call goes through GetNativeSystemInfo, which shares the cached identity.
    if (call == 2) {
      GetNativeSystemInfo(&info);
    } else {
      GetSystemInfo(&info);
    }
    EXPECT_EQ(info.wProcessorLevel, family);
    EXPECT_EQ(info.wProcessorRevision, revision);
  }
}

TEST(SystemInfo, NativeArchitectureFollowsConfiguration) {
  setenv("QEL_NATIVE_MACHINE", "aarch64", 1);
  SYSTEM_INFO info{};
  GetNativeSystemInfo(&info);
  // Removed before the checks so that the setting does not reach later tests.
  unsetenv("QEL_NATIVE_MACHINE");
  EXPECT_EQ(info.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_ARM64);
  EXPECT_EQ(info.dwAllocationGranularity, 65536u);
}

TEST(SystemInfo, ProcessorCoresMatchLscpu) {
  DWORD length = 0;
  // A null buffer asks for the size only: the call fails with ERROR_INSUFFICIENT_BUFFER (122) and
  // sets length in bytes.
  ASSERT_FALSE(GetLogicalProcessorInformationEx(RelationProcessorCore, nullptr, &length));
  ASSERT_EQ(GetLastError(), 122u);
  std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX> records(length /
                                                               sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX));
  ASSERT_TRUE(GetLogicalProcessorInformationEx(RelationProcessorCore, records.data(), &length));
  unsigned logical = 0;
  for (const auto& r : records) {
    EXPECT_EQ(r.Size, 48u);
    // One bit per hardware thread, so the sum over the cores is the number of processors.
    logical += static_cast<unsigned>(__builtin_popcountll(r.Processor.GroupMask[0].Mask));
  }
  // lscpu lists one line per online processor with its core number.
  const std::string cores =
      test::run_command("lscpu -p=CORE,ONLINE | grep -v '^#' | grep ',Y' | cut -d, -f1 | sort -u | wc -l");
  EXPECT_EQ(records.size(), std::stoul(cores));
  EXPECT_EQ(logical, std::stoul(test::run_command("nproc --all")));
  // Relation 1 is not RelationProcessorCore, so the call is refused with ERROR_INVALID_PARAMETER
  // (87) whatever the buffer.
  EXPECT_FALSE(
      GetLogicalProcessorInformationEx(static_cast<LOGICAL_PROCESSOR_RELATIONSHIP>(1), records.data(), &length));
  EXPECT_EQ(GetLastError(), 87u);
}

}  // namespace
}  // namespace qel::platform
