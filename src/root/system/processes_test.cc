/*
 * Compares the process functions with what ps, id, hostname and /proc say about the same
 * processes. The tests start children of their own, so that the pid, parent and number of threads
 * are known in advance. Injected failures, an identity variable and a protection scope bring about
 * the cases a normal run does not show. Small helpers turn the commands' output into numbers and
 * strings that can be compared with the entries.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <set>
#include <sstream>

#include "child_process.h"
#include "env_scope.h"
#include "expect_error.h"
#include "platform/processthreadsapi.h"
#include "platform/sysinfoapi.h"
#include "platform/testing/fault_injection.h"
#include "platform/testing/process_protection.h"
#include "platform/winerror.h"
#include "root/exceptions.h"
#include "root/systools.h"
#include "root/text.h"
#include "sandbox.h"

namespace qel::systools {
namespace {

namespace p = qel::platform;

// Threads the child runs besides its main one, so its entry shows 1 + 3 = 4.
constexpr int kChildThreads = 3;

// The zero defaults remain when ps prints nothing for the pid, so a vanished process cannot pass
// for a real one.
struct ps_row {
  std::uint32_t pid = 0, ppid = 0, threads = 0;
  std::string comm;
};

ps_row ps_of(std::uint32_t pid) {
  // The "=" after each column name suppresses the header line. The order of the columns must match
  // the reads below, and the name must not contain a space, as it is read as one word.
  std::istringstream out(test::run_command("ps -o pid=,ppid=,comm=,nlwp= -p " + std::to_string(pid)));
  ps_row row;
  out >> row.pid >> row.ppid >> row.comm >> row.threads;
  return row;
}

std::set<std::uint32_t> ps_pids_named(const std::string& name) {
  std::istringstream out(test::run_command("ps -C " + name + " -o pid="));
  std::set<std::uint32_t> pids;
  // Ends when no further number can be read, so no output gives an empty set.
  for (std::uint32_t pid; out >> pid;) pids.insert(pid);
  return pids;
}

// The result points into the given list and is valid only while that list lives unchanged; null
// means the pid is not in it.
const ProcessEntry* find_entry(const std::vector<ProcessEntry>& list, std::uint32_t pid) {
  auto it = std::find_if(list.begin(), list.end(), [&](const ProcessEntry& e) { return e.process_id == pid; });
  return it == list.end() ? nullptr : &*it;
}

// Takes off trailing newlines and spaces only; the padding ps puts before a number stays, and
// std::stoi skips it.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::wstring expected_user(const std::string& account) {
  // The host name stands in the place of the domain: on host box the account root becomes
  // \\box\root.
  return L"\\\\" + root::to_wide(trimmed(test::run_command("hostname"))) + L"\\" + root::to_wide(account);
}

std::uint64_t now_filetime() {
  p::FILETIME now{};
  p::GetSystemTimeAsFileTime(&now);
  return p::filetime_to_u64(now);
}

TEST(ProcessList, ChildFoundWithParentNameAndThreads) {
  // The two readings enclose the start of the child, which gives bounds for its creation time.
  const std::uint64_t before = now_filetime();
  const test::child_process child(kChildThreads);
  const std::uint64_t after = now_filetime();
  const auto list = get_process_list(L"");
  const ProcessEntry* entry = find_entry(list, child.pid());
  ASSERT_NE(entry, nullptr);
  const ps_row ps = ps_of(child.pid());
  EXPECT_EQ(entry->parent_process_id, ps.ppid);
  // A second, independent source for the parent: this test started the child itself.
  EXPECT_EQ(entry->parent_process_id, p::GetCurrentProcessId());
  EXPECT_EQ(entry->exe_name, root::to_wide(ps.comm));
  EXPECT_EQ(entry->thread_count, ps.threads);
  EXPECT_EQ(entry->thread_count, 1u + kChildThreads);
  EXPECT_EQ(entry->image_path,
            root::to_wide(trimmed(test::run_command("readlink /proc/" + std::to_string(child.pid()) + "/exe"))));
  EXPECT_EQ(entry->user, expected_user(trimmed(test::run_command("id -un"))));
  const std::string nice = trimmed(test::run_command("ps -o ni= -p " + std::to_string(child.pid())));
  // The class and base priority below belong to a nice value of 0; when the tests run under
  // another one, they are not checked.
  if (std::stoi(nice) == 0) {
    EXPECT_EQ(entry->priority_class, p::NORMAL_PRIORITY_CLASS);
    EXPECT_EQ(entry->base_priority, 8);
  }
  // Start times count in clock ticks and the boot moment is derived: allow a second either way.
  const std::uint64_t created = p::filetime_to_u64(entry->creation_time);
  // FILETIME counts units of 100 ns, so 10000000 of them are one second.
  EXPECT_GE(created + 10000000, before);
  EXPECT_LE(created, after + 10000000);
  EXPECT_EQ(entry->memory_counters.cb, sizeof(p::PROCESS_MEMORY_COUNTERS));
  EXPECT_GT(entry->memory_counters.WorkingSetSize, 0u);
  EXPECT_GE(entry->memory_counters.PeakWorkingSetSize, entry->memory_counters.WorkingSetSize);
  EXPECT_NE(find_entry(list, p::GetCurrentProcessId()), nullptr);
  // Process 1 is there on any running Linux system and usually belongs to another user, so the
  // list is not limited to own processes.
  EXPECT_NE(find_entry(list, 1), nullptr);
}

TEST(ProcessList, FilterMatchesNameInAnyCase) {
  // A name of this run only, so that no other process comes or goes under it meanwhile.
  const std::string name = "qelfilter" + std::to_string(::getpid() % 100000);
  const std::string link = test::sandbox_path(name);
  // A program started through a link runs under the link's name, which gives sleep a name that can
  // be filtered for.
  ASSERT_EQ(::symlink("/bin/sleep", link.c_str()), 0);
  const test::program_process first(link), second(link);
  // The processes run under the lower-case name while the filter is passed in upper case.
  std::wstring upper = root::to_wide(name);
  std::transform(upper.begin(), upper.end(), upper.begin(), ::towupper);
  std::set<std::uint32_t> found;
  for (const ProcessEntry& e : get_process_list(upper)) found.insert(e.process_id);
  EXPECT_EQ(found, ps_pids_named(name));
  // Comparing whole sets also catches a process listed that should not be, not just a missing one.
  EXPECT_EQ(found, (std::set<std::uint32_t>{first.pid(), second.pid()}));
  EXPECT_TRUE(get_process_list(L"no-such-process-name").empty());
  EXPECT_GT(get_process_list(L"").size(), found.size());
}

TEST(ProcessList, UnopenableProcessListedWithZeros) {
  const test::child_process child(kChildThreads);
  const p::testing::failure_scope faults;
  // The last argument limits the failure to this child. The count of -1 makes it last, since
  // listing one entry opens the process twice: for the details and for the user.
  p::testing::inject_failure("OpenProcess", p::ERROR_ACCESS_DENIED, -1, std::to_string(child.pid()));
  const auto list = get_process_list(L"");
  const ProcessEntry* entry = find_entry(list, child.pid());
  ASSERT_NE(entry, nullptr);
  // This and the next three values come from the snapshot, so they are right even without opening
  // the process.
  EXPECT_EQ(entry->parent_process_id, p::GetCurrentProcessId());
  EXPECT_EQ(entry->exe_name, root::to_wide(ps_of(child.pid()).comm));
  EXPECT_EQ(entry->thread_count, 1u + kChildThreads);
  EXPECT_EQ(entry->base_priority, 8);
  EXPECT_EQ(entry->image_path, L"");
  EXPECT_EQ(entry->priority_class, 0u);
  EXPECT_EQ(entry->user, L"");
  EXPECT_EQ(p::filetime_to_u64(entry->creation_time), 0u);
  EXPECT_EQ(entry->kernel_time, 0u);
  EXPECT_EQ(entry->user_time, 0u);
  const p::PROCESS_MEMORY_COUNTERS zero{};
  // Covers the size field as well: it is 0 here, while a process that was read has the structure's
  // size in it.
  EXPECT_EQ(std::memcmp(&entry->memory_counters, &zero, sizeof(zero)), 0);
}

TEST(Processes, ParentOfOpenedChild) {
  const test::child_process child(kChildThreads);
  const scoped_handle process = open_process(child.pid());
  EXPECT_EQ(get_parent_process_id(process.get()), p::GetCurrentProcessId());
  EXPECT_EQ(get_parent_process_id(p::GetCurrentProcess()), static_cast<std::uint32_t>(::getppid()));
}

TEST(Processes, OpenFailuresCarryCodeAndPid) {
  // 4194305 is above the largest pid Linux hands out.
  const auto no_process = test::error_of([&] { open_process(4194305); });
  EXPECT_EQ(no_process.code(), 87);
  EXPECT_STREQ(no_process.what(), "Unable to get handle for pid: 4194305!");
  const p::testing::failure_scope faults;
  p::testing::inject_failure("OpenProcessToken", p::ERROR_ACCESS_DENIED);
  // Opening the process still succeeds, so the error comes from the second step and carries that
  // step's message, without a pid.
  const auto no_token = test::error_of([&] { open_process_token(p::GetCurrentProcessId()); });
  EXPECT_EQ(no_token.code(), 5);
  EXPECT_STREQ(no_token.what(), "failed to open process token");
  EXPECT_EQ(get_process_user(4194305), L"");
}

TEST(Processes, UserOfProcessFollowsIdentity) {
  struct row {
    const char* uid;
    const char* account;
  };
  for (const row& r : {row{"0", "root"}, row{"65534", "nobody"}}) {
    SCOPED_TRACE(r.uid);
    // Declared inside the loop, so each identity is undone before the next row sets its own.
    const test::env_scope identity("QEL_TOKEN_UID", r.uid);
    EXPECT_EQ(get_process_user(p::GetCurrentProcessId()), expected_user(r.account));
  }
  const test::env_scope unknown("QEL_TOKEN_UID", "3999999");  // no account: no user
  EXPECT_EQ(get_process_user(p::GetCurrentProcessId()), L"");
}

TEST(Processes, CurrentProcessIsNotProtected) { EXPECT_FALSE(is_current_process_protected()); }

// Only the protection type counts, and only "protected light" (1); the signer bits do not.
TEST(Processes, ProtectedLightIsTheTypeInTheLowBits) {
  // 0x31 and 0x61 share the low bits 1 and differ above them; 0x30 has the same upper bits as 0x31
  // but type 0.
  const std::pair<p::UCHAR, bool> cases[] = {{0x01, true}, {0x31, true}, {0x61, true}, {0x02, false}, {0x30, false}};
  for (const auto& [protection, expected] : cases) {
    SCOPED_TRACE(static_cast<int>(protection));
    const p::testing::protection_scope scope(protection);
    EXPECT_EQ(is_current_process_protected(), expected);
  }
  // The last scope has ended, so the ordinary state must be back.
  EXPECT_FALSE(is_current_process_protected());
}

}  // namespace
}  // namespace qel::systools
