/*
 * Compares the process snapshot and the per-process queries with what the system reports by other
 * means: ps, /proc, readlink and getrusage. The cases start children through the test helpers or
 * look at the test process itself, read them through the Windows-style calls and check both the
 * values and the last error. That error belongs to the latest call that set it, so it is read
 * directly after the call under test. Where a case needs root, it passes over the part it cannot
 * set up or skips itself.
 */
#include "platform/tlhelp32.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "platform/errhandlingapi.h"
#include "platform/handleapi.h"
#include "platform/processthreadsapi.h"
#include "platform/psapi.h"
#include "platform/sysinfoapi.h"
#include "platform/unicode.h"
#include "platform/winerror.h"
#include "platform/winnt.h"
#include "platform/winternl.h"
#include "sandbox.h"

namespace qel::platform {
namespace {

// Walks the snapshot to its end instead of stopping at the match, because the check after the loop
// expects the error that only a step past the last entry leaves. Empty when no entry has this pid.
std::optional<PROCESSENTRY32W> snapshot_entry(DWORD pid) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  EXPECT_NE(snapshot, INVALID_HANDLE_VALUE);
  PROCESSENTRY32W entry{};
  // The size has to be right before the first step, which refuses any other. Each step overwrites
  // the whole entry with a stored one of the same size, so the loop need not set it again.
  entry.dwSize = sizeof(entry);
  std::optional<PROCESSENTRY32W> found;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
    if (entry.th32ProcessID == pid) found = entry;
  // Read before CloseHandle, so that it is still the error of the last step.
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  CloseHandle(snapshot);
  return found;
}

TEST(Toolhelp, SnapshotAgreesWithPs) {
  const test::child_process child(2);
  const auto entry = snapshot_entry(child.pid());
  ASSERT_TRUE(entry);
  // The "=" after each column drops its heading, so the stream starts with the values, in the
  // order they are extracted below. Extraction stops at white space, so this works for a command
  // name without spaces.
  std::istringstream ps(test::run_command("ps -o ppid=,comm=,nlwp= -p " + std::to_string(child.pid())));
  DWORD ppid = 0, threads = 0;
  std::string comm;
  ps >> ppid >> comm >> threads;
  EXPECT_EQ(entry->th32ParentProcessID, ppid);
  EXPECT_EQ(unicode::wide_to_utf8(entry->szExeFile), comm);
  EXPECT_EQ(entry->cntThreads, threads);
  // The 2 given to the child above plus its main thread.
  EXPECT_EQ(entry->cntThreads, 3u);
  EXPECT_EQ(entry->pcPriClassBase, 8);
}

// Covers the last resort for a cut name: the kernel's 15 bytes are a prefix of the first
// argument's file name but not of the image's, so the image is passed over and the 26-character
// name comes from the command line.
TEST(Toolhelp, NameCutByTheKernelIsCompleted) {
  // Through a link the executed file's name (and so the kernel's cut command name) differs
  // from the image's; the first argument still carries the whole name.
  const std::string link = test::sandbox_path("a-rather-long-program-name");
  ASSERT_EQ(::symlink("/bin/sleep", link.c_str()), 0);
  std::optional<PROCESSENTRY32W> entry;
  {
    const test::program_process program(link);
    EXPECT_EQ(program.command_name(), "a-rather-long-p");
    // The entry is a copy, so it can be checked after the program has gone out of scope; the
    // snapshot itself must be taken while the program runs.
    entry = snapshot_entry(program.pid());
  }
  ASSERT_TRUE(entry);
  EXPECT_EQ(std::wstring(entry->szExeFile), L"a-rather-long-program-name");
}

TEST(Toolhelp, RejectsOtherKindsAndSizes) {
  EXPECT_EQ(CreateToolhelp32Snapshot(0x8 /* modules */, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W entry{};
  // A wrong size is refused before the handle is looked up, so this fails although the snapshot is
  // open.
  entry.dwSize = 568;
  EXPECT_FALSE(Process32FirstW(snapshot, &entry));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseHandle(snapshot);
  // With the size right, the call gets as far as the handle, which is closed by now, and the error
  // changes accordingly.
  entry.dwSize = sizeof(entry);
  EXPECT_FALSE(Process32NextW(snapshot, &entry));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// The rows sit on the edges of the nice ranges: 1 and 14 are both below normal while 15 is already
// idle, and -10 is still above normal while -11 is high.
TEST(ProcessQueries, PriorityClassFollowsNice) {
  struct row {
    int nice;
    DWORD priority_class;
    LONG base_priority;
  };
  const row rows[] = {{0, NORMAL_PRIORITY_CLASS, 8},          {1, BELOW_NORMAL_PRIORITY_CLASS, 6},
                      {14, BELOW_NORMAL_PRIORITY_CLASS, 6},   {15, IDLE_PRIORITY_CLASS, 4},
                      {19, IDLE_PRIORITY_CLASS, 4},           {-1, ABOVE_NORMAL_PRIORITY_CLASS, 10},
                      {-10, ABOVE_NORMAL_PRIORITY_CLASS, 10}, {-11, HIGH_PRIORITY_CLASS, 13}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.nice);
    const test::child_process child(0, r.nice);
    if (!child.started()) continue;  // raising priority needs root
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, child.pid());
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(GetPriorityClass(process), r.priority_class);
    PROCESS_BASIC_INFORMATION basic{};
    EXPECT_EQ(NtQueryInformationProcess(process, ProcessBasicInformation, &basic, sizeof(basic), nullptr), 0);
    EXPECT_EQ(basic.BasePriority, r.base_priority);
    // The child was started by this process, which must therefore show up as its parent.
    EXPECT_EQ(basic.InheritedFromUniqueProcessId, GetCurrentProcessId());
    EXPECT_EQ(basic.UniqueProcessId, child.pid());
    CloseHandle(process);
  }
}

TEST(ProcessQueries, OpenChecksRightsAndPids) {
  // Linux caps pid_max at 4194304 on 64-bit systems, so no process can have this id.
  EXPECT_EQ(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 4194305), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(OpenProcess(0x0010 /* VM read */, FALSE, GetCurrentProcessId()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  HANDLE limited = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, GetCurrentProcessId());
  ASSERT_NE(limited, nullptr);
  HANDLE token = nullptr;
  // The limited query right on the process is enough to open its token.
  EXPECT_TRUE(OpenProcessToken(limited, TOKEN_QUERY, &token));
  CloseHandle(token);
  CloseHandle(limited);
  // The same call as before, now with a closed process handle: only the handle can be the reason
  // for the failure.
  EXPECT_FALSE(OpenProcessToken(limited, TOKEN_QUERY, &token));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// What an unprivileged account may learn about a process of root's: limited queries work, full
// queries and the image path are denied. Checked in a child that gives up root.
int unprivileged_query_outcome(DWORD root_pid) {
  // The group goes first: once the user id is no longer root's, the process may not change its
  // group any more.
  if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 10;  // not root: nothing to check
  // Each step returns a number of its own, since the exit status is all that the parent learns
  // from this child.
  if (OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, root_pid) != nullptr) return 1;
  if (GetLastError() != ERROR_ACCESS_DENIED) return 2;
  HANDLE limited = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, root_pid);
  if (limited == nullptr) return 3;
  wchar_t image[MAX_PATH];
  if (K32GetProcessImageFileNameW(limited, image, MAX_PATH) != 0 || GetLastError() != ERROR_ACCESS_DENIED) return 4;
  FILETIME creation{}, exit{}, kernel{}, user{};
  // A creation time of 0 would mean that the call succeeded without finding the start time.
  if (!GetProcessTimes(limited, &creation, &exit, &kernel, &user) || filetime_to_u64(creation) == 0) return 5;
  return 0;
}

TEST(ProcessQueries, OtherUsersProcessesAreQueriedOnlyLimited) {
  const test::child_process root_owned;
  const pid_t checker = ::fork();
  // _exit ends the forked copy without running destructors or the test framework's own exit work,
  // which belong to the parent.
  if (checker == 0) ::_exit(unprivileged_query_outcome(root_owned.pid()));
  int status = 0;
  ASSERT_EQ(::waitpid(checker, &status, 0), checker);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 10) GTEST_SKIP() << "needs root to change accounts";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ProcessQueries, TimesAndCountersOfThisProcess) {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  FILETIME creation{}, exit{}, kernel{}, user{};
  ASSERT_TRUE(GetProcessTimes(GetCurrentProcess(), &creation, &exit, &kernel, &user));
  EXPECT_LT(filetime_to_u64(creation), filetime_to_u64(now));
  // A process that is still running has no exit time.
  EXPECT_EQ(filetime_to_u64(exit), 0u);
  PROCESS_MEMORY_COUNTERS counters{};
  ASSERT_TRUE(K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters)));
  EXPECT_EQ(counters.cb, sizeof(counters));
  EXPECT_GT(counters.PageFaultCount, 0u);
  EXPECT_GT(counters.WorkingSetSize, 0u);
  EXPECT_GT(counters.PagefileUsage, 0u);
  wchar_t image[MAX_PATH] = {};
  const DWORD length = K32GetProcessImageFileNameW(GetCurrentProcess(), image, MAX_PATH);
  ASSERT_GT(length, 0u);
  char self[4096] = {};
  // readlink adds no terminator; the zeroed array, with one byte held back, provides it.
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
  EXPECT_EQ(unicode::wide_to_utf8(std::wstring_view(image, length)), self);
  EXPECT_EQ(K32GetProcessImageFileNameW(GetCurrentProcess(), image, 3), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST(ProcessQueries, PrivateUsageAndOwnTimesToTheMicrosecond) {
  PROCESS_MEMORY_COUNTERS_EX counters{};
  // The length passed in selects the extended structure, and cb answers which one was filled.
  ASSERT_TRUE(K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters)));
  EXPECT_EQ(counters.cb, sizeof(PROCESS_MEMORY_COUNTERS_EX));
  std::ifstream status("/proc/self/status");
  std::string line;
  unsigned long long data_kib = 0, swap_kib = 0;
  while (std::getline(status, line)) {
    // The prefix is 7 characters long; stoull skips the blanks after it and stops at the unit.
    if (line.rfind("VmData:", 0) == 0) data_kib = std::stoull(line.substr(7));
    if (line.rfind("VmSwap:", 0) == 0) swap_kib = std::stoull(line.substr(7));
  }
  // Both sides are in KiB. The tolerance of 4096 KiB, or 4 MiB, allows for memory that changes
  // between the two readings.
  EXPECT_NEAR(static_cast<double>(counters.PrivateUsage) / 1024, static_cast<double>(data_kib + swap_kib), 4096);
  // volatile keeps the compiler from dropping the loop, which is there to use up measurable user
  // time.
  volatile unsigned long long spin = 0;
  for (int i = 0; i < 20'000'000; ++i) spin = spin + i;
  FILETIME creation{}, exit{}, kernel{}, user{};
  ASSERT_TRUE(GetProcessTimes(GetCurrentProcess(), &creation, &exit, &kernel, &user));
  rusage usage{};
  ASSERT_EQ(::getrusage(RUSAGE_SELF, &usage), 0);
  // Converts to FILETIME units of 100 ns: 0.25 s is 250,000 microseconds, or 2,500,000 units.
  const ULONGLONG rusage_user = static_cast<ULONGLONG>(usage.ru_utime.tv_sec) * 10'000'000 + usage.ru_utime.tv_usec * 10;
  // getrusage was asked second, so its figure can only be equal or larger.
  EXPECT_LE(filetime_to_u64(user), rusage_user);
  EXPECT_GT(filetime_to_u64(user) + 100'000, rusage_user) << "within 10 ms: not the clock ticks of stat";
}

TEST(ProcessQueries, EnumeratedIdsHoldThisProcessAndAreCutToTheBuffer) {
  std::vector<DWORD> ids(8192);
  DWORD returned = 0;
  ASSERT_TRUE(K32EnumProcesses(ids.data(), static_cast<DWORD>(ids.size() * sizeof(DWORD)), &returned));
  // The count comes back in bytes, not in ids.
  ids.resize(returned / sizeof(DWORD));
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_NE(std::find(ids.begin(), ids.end(), GetCurrentProcessId()), ids.end());
  DWORD two[2] = {};
  ASSERT_TRUE(K32EnumProcesses(two, sizeof(two), &returned));
  EXPECT_EQ(returned, sizeof(two)) << "a full buffer: the caller asks again with more room";
  // Ids are in ascending order, so a short buffer receives the lowest ones.
  EXPECT_EQ(two[0], ids[0]);
}

TEST(ProcessQueries, NativeQueryChecksClassAndLength) {
  PROCESS_BASIC_INFORMATION basic{};
  // 40 bytes are fewer than the 48 passed in the next query, so the length is refused; that query
  // has the full length and fails on its class, with a different status.
  EXPECT_EQ(NtQueryInformationProcess(GetCurrentProcess(), ProcessBasicInformation, &basic, 40, nullptr),
            static_cast<NTSTATUS>(0xC0000004));
  EXPECT_EQ(NtQueryInformationProcess(GetCurrentProcess(), static_cast<PROCESSINFOCLASS>(7), &basic, 48, nullptr),
            static_cast<NTSTATUS>(0xC0000003));
  // Starts as a value other than the expected 0, which proves that the query wrote the byte.
  UCHAR protection = 0xFF;
  EXPECT_EQ(NtQueryInformationProcess(GetCurrentProcess(), ProcessProtectionInformation, &protection, 1, nullptr), 0);
  EXPECT_EQ(protection, 0);
}

}  // namespace
}  // namespace qel::platform
