/*
 * These tests drive the platform layer's thread calls and compare the answers with what the Linux
 * kernel reports through system calls and /proc/self. They cover starting a thread and reading its
 * exit code, thread and process ids, thread-local slots, processor time, opening a thread by id,
 * and counting threads and descriptors. Tests that need a second live thread either block one on
 * an event or use a helper that spins until told to end. That helper's shutdown also waits for the
 * kernel's bookkeeping, so checks made afterwards do not race with it.
 */
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/errhandlingapi.h"
#include "platform/handleapi.h"
#include "platform/processthreadsapi.h"
#include "platform/synchapi.h"
#include "platform/winerror.h"

namespace qel::platform {
namespace {

// The parameter is an event handle. Blocking on it keeps the thread alive for as long as the test
// wants to look at a running thread, and 42 cannot be mistaken for the 259 reported while it runs.
DWORD finish_when_set(LPVOID parameter) {
  WaitForSingleObject(static_cast<HANDLE>(parameter), INFINITE);
  return 42;
}

TEST(ThreadCreation, HandleSignalledWithTheExitCodeWhenTheRoutineReturns) {
  // Manual reset and initially unset: the new thread blocks until SetEvent below, so the "still
  // active" checks cannot race with its end.
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD tid = 0;
  HANDLE thread = CreateThread(nullptr, 0, &finish_when_set, go, 0, &tid);
  ASSERT_NE(thread, nullptr);
  EXPECT_NE(tid, 0u);
  EXPECT_NE(tid, GetCurrentThreadId());
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 259u) << "still active";
  // A timeout of 0 only polls, so this returns at once while the routine is still blocked.
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT);
  SetEvent(go);
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 42u);
  CloseHandle(thread);
  CloseHandle(go);
}

TEST(ThreadCreation, UnsupportedArgumentsAre87) {
  // The routine is valid here, so the creation flag alone has to cause the refusal; the next call
  // turns this round with flags of 0 and a null routine.
  EXPECT_EQ(CreateThread(nullptr, 0, &finish_when_set, nullptr, 0x10000 /* stack reservation */, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// The ids are kept after the first call: each thread has its own, and a forked child its own.
TEST(CurrentIds, EachThreadAndAForkedChildHaveTheirOwn) {
  const DWORD process = GetCurrentProcessId();
  const DWORD thread = GetCurrentThreadId();
  EXPECT_EQ(process, static_cast<DWORD>(::getpid()));
  EXPECT_EQ(thread, static_cast<DWORD>(::syscall(SYS_gettid)));
  EXPECT_EQ(thread, process) << "the test runs on the main thread";
  DWORD other = 0;
  std::thread([&] { other = GetCurrentThreadId(); }).join();
  EXPECT_NE(other, thread);
  EXPECT_NE(other, 0u);
  // The parent has asked for both ids by now, so the child starts with a copy of whatever was kept
  // and must still answer with its own numbers.
  const pid_t child = ::fork();
  if (child == 0) {
    // A failed expectation in the child would be recorded in the child's copy of the test
    // framework, so the result travels back as the exit status. _exit also skips the exit handlers
    // and stream buffers inherited from the parent.
    const bool own = GetCurrentProcessId() == static_cast<DWORD>(::getpid()) &&
                     GetCurrentThreadId() == static_cast<DWORD>(::syscall(SYS_gettid)) &&
                     GetCurrentProcessId() != process;
    ::_exit(own ? 0 : 1);
  }
  // fork gives -1 on failure, and waitpid(-1) would wait for whichever child ends first, so the
  // test stops here in that case.
  ASSERT_GT(child, 0);
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ThreadLocalSlots, EachThreadSeesItsOwnValue) {
  const DWORD slot = TlsAlloc();
  ASSERT_NE(slot, TLS_OUT_OF_INDEXES);
  int mine = 1, theirs = 2;
  ASSERT_TRUE(TlsSetValue(slot, &mine));
  std::thread other([&] {
    // A nonzero last error is planted first; otherwise the ERROR_SUCCESS check below would pass
    // even if TlsGetValue left the last error alone.
    SetLastError(5);
    EXPECT_EQ(TlsGetValue(slot), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);  // a stored null is told apart by the last error
    EXPECT_TRUE(TlsSetValue(slot, &theirs));
    EXPECT_EQ(TlsGetValue(slot), &theirs);
  });
  other.join();
  // The other thread stored &theirs in the same slot number, and that must not have reached this
  // thread's value.
  EXPECT_EQ(TlsGetValue(slot), &mine);
  EXPECT_TRUE(TlsFree(slot));
  EXPECT_FALSE(TlsSetValue(TLS_OUT_OF_INDEXES, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(ThreadCycleTime, NanosecondsOfProcessorTimeOfTheCurrentThread) {
  ULONGLONG before = 0, after = 0;
  ASSERT_TRUE(QueryThreadCycleTime(GetCurrentThread(), &before));
  // volatile makes the compiler keep every addition, so the loop really uses processor time
  // between the two readings.
  volatile ULONGLONG spin = 0;
  for (int i = 0; i < 3000000; ++i) spin = spin + i;
  ASSERT_TRUE(QueryThreadCycleTime(GetCurrentThread(), &after));
  EXPECT_GT(after, before);
  // The current-process pseudo-handle is a valid handle of the wrong kind, which must give
  // ERROR_INVALID_HANDLE and not a time.
  EXPECT_FALSE(QueryThreadCycleTime(GetCurrentProcess(), &after));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(ThreadTimes, CurrentThreadHasACreationTimeAndNoExit) {
  FILETIME creation{}, exit{}, kernel{}, user{};
  ASSERT_TRUE(GetThreadTimes(GetCurrentThread(), &creation, &exit, &kernel, &user));
  // FILETIME counts 100-ns units from 1601. 1970 lies 11,644,473,600 seconds later, and times
  // 10,000,000 that is the number compared here.
  EXPECT_GT(filetime_to_u64(creation), 116444736000000000ULL);  // after 1970
  EXPECT_EQ(filetime_to_u64(exit), 0u);
  EXPECT_FALSE(GetThreadTimes(GetCurrentProcess(), &creation, &exit, &kernel, &user));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// Another thread of this process, busy until told to end; its id is known once it runs.
class BusyThread {
 public:
  // The constructor returns once the thread has stored its nonzero id, so id() gives a usable
  // thread id from then on and the thread is known to be running.
  BusyThread()
      : thread_([this] {
          id_.store(GetCurrentThreadId());
          volatile ULONGLONG spin = 0;
          while (!stop_.load()) spin = spin + 1;
        }) {
    while (id_.load() == 0) std::this_thread::yield();
  }
  ~BusyThread() { End(); }
  // Also waits (at most 10 s) for the kernel to drop the thread's /proc/self/task entry, which
  // it may do a moment after the join has returned.
  void End() {
    // The flag must be set before the join, or the loop would not end. A second call, such as the
    // destructor's after an explicit End, leaves at the joinable check.
    stop_.store(true);
    if (!thread_.joinable()) return;
    thread_.join();
    const std::string entry = "/proc/self/task/" + std::to_string(id_.load());
    // The limit keeps a test from hanging if the entry stays, for example because the kernel gave
    // the same id to a new thread.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::filesystem::exists(entry) && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  }
  DWORD id() const { return id_.load(); }

 private:
  // Members are initialised in the order of declaration, so thread_ has to stay last: its routine
  // uses id_ and stop_ as soon as it starts.
  std::atomic<DWORD> id_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(OpenThread, ThreadsOfThisProcessGiveTimesAndRunTime) {
  BusyThread busy;
  HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, busy.id());
  ASSERT_NE(thread, nullptr);
  FILETIME creation{}, exit{}, kernel{}, user{};
  ASSERT_TRUE(GetThreadTimes(thread, &creation, &exit, &kernel, &user));
  FILETIME own_creation{}, own_exit{}, own_kernel{}, own_user{};
  ASSERT_TRUE(GetThreadTimes(GetCurrentThread(), &own_creation, &own_exit, &own_kernel, &own_user));
  // Equality is allowed because both threads may have started within the same step of the clock.
  EXPECT_GE(filetime_to_u64(creation), filetime_to_u64(own_creation)) << "started after this thread";
  EXPECT_EQ(filetime_to_u64(exit), 0u);
  ULONGLONG before = 0, after = 0;
  ASSERT_TRUE(QueryThreadCycleTime(thread, &before));
  // This thread sleeps while the other one spins, so a growing count shows that the handle's own
  // thread is measured.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(QueryThreadCycleTime(thread, &after));
  EXPECT_GT(after, before) << "the busy thread ran";
  // End returns after the task entry has gone (or its time limit), which the two failing queries
  // below depend on. The handle itself stays open and must still close normally.
  busy.End();
  EXPECT_FALSE(QueryThreadCycleTime(thread, &after)) << "an ended thread leaves /proc/self/task";
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(GetThreadTimes(thread, &creation, &exit, &kernel, &user));
  EXPECT_TRUE(CloseHandle(thread));
}

TEST(OpenThread, OtherIdsAndRightsAre87) {
  // 4,194,305 is one more than 2^22, the highest limit Linux allows for ids, so no thread can have
  // it. The third pair names a live thread of this process, which leaves the access value as the
  // reason for the refusal.
  for (const auto& [access, id] : {std::pair<DWORD, DWORD>{THREAD_QUERY_INFORMATION, 4'194'305},
                                   {THREAD_QUERY_LIMITED_INFORMATION, 1},  // init's thread, not ours
                                   {0x0001, GetCurrentThreadId()},
                                   {THREAD_QUERY_INFORMATION, 0}}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(OpenThread(access, FALSE, id), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
}

TEST(ThreadIds, TheKernelsListOfThisProcess) {
  // Two extra threads: one stays alive throughout and must be listed, the other is ended midway
  // and must disappear from a second listing.
  BusyThread a, b;
  std::vector<DWORD> listed;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    listed.push_back(static_cast<DWORD>(std::stoul(entry.path().filename().string())));
  // Directory iteration has no defined order, so the reference list is sorted; the vector
  // comparison then also requires the function's own result to be ascending.
  std::sort(listed.begin(), listed.end());
  const std::vector<DWORD> ids = thread_ids_of_current_process();
  EXPECT_EQ(ids, listed);
  EXPECT_NE(std::find(ids.begin(), ids.end(), a.id()), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), GetCurrentThreadId()), ids.end());
  b.End();
  const std::vector<DWORD> after = thread_ids_of_current_process();
  EXPECT_EQ(std::find(after.begin(), after.end(), b.id()), after.end()) << "gone once ended";
}

TEST(ProcessHandleCount, OpenDescriptorsOfThisProcess) {
  DWORD before = 0, after = 0;
  ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &before));
  std::vector<int> descriptors;
  // This relies on descriptor 0 being open: a failed dup would add nothing and the count would
  // fall short of nine.
  for (int i = 0; i < 9; ++i) descriptors.push_back(::dup(0));
  ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &after));
  EXPECT_EQ(after, before + 9);
  std::size_t listed = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++listed;
  // The iterator holds a descriptor of its own while it lists. With 3 open at first, the count is
  // 12 after the nine dups while the folder shows 13 entries.
  EXPECT_EQ(after, listed - 1) << "the listing's own descriptor is not counted";
  for (int fd : descriptors) ::close(fd);
  EXPECT_FALSE(GetProcessHandleCount(GetCurrentProcess(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace qel::platform
