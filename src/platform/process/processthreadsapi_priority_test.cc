/*
 * Checks thread creation, priorities and descriptions against both the layer's own record and what
 * Linux reports for the same thread. Tests that need a foreign thread park one on an event, so
 * that its tid stays valid while it is inspected. Tests of the calling thread run inside a
 * std::thread, which keeps changed policies and names away from the thread of the test runner. The
 * kernel's side is read through getpriority, ioprio_get, sched_getscheduler and the thread's comm
 * name.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/errhandlingapi.h"
#include "platform/handleapi.h"
#include "platform/heapapi.h"
#include "platform/libloaderapi.h"
#include "platform/processthreadsapi.h"
#include "platform/synchapi.h"
#include "platform/sysinfoapi.h"
#include "platform/winerror.h"
#include "platform/winternl.h"

namespace qel::platform {
namespace {

// A thread of CreateThread that waits until told to finish, so that its record stays alive.
class parked_thread {
 public:
  // The event is of the manual-reset kind: once set it stays set, so a finish that comes before
  // the thread has begun to wait is not lost.
  explicit parked_thread(DWORD flags = 0) {
    go_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    handle_ = CreateThread(nullptr, 0, &park, go_, flags, &tid_);
  }
  // The thread must have ended before the event is closed, because it waits on that handle.
  ~parked_thread() {
    finish();
    CloseHandle(handle_);
    CloseHandle(go_);
  }
  // May be called twice, as it is when a test ends the thread early and the destructor follows.
  // The resume releases a thread created suspended and does nothing to a running one.
  void finish() {
    SetEvent(go_);
    ResumeThread(handle_);
    WaitForSingleObject(handle_, INFINITE);
  }
  HANDLE handle() const { return handle_; }
  DWORD tid() const { return tid_; }

 private:
  // The event arrives as the thread's parameter, so the routine needs nothing from the object
  // itself.
  static DWORD park(LPVOID go) {
    WaitForSingleObject(static_cast<HANDLE>(go), INFINITE);
    return 0;
  }
  HANDLE go_ = nullptr;
  HANDLE handle_ = nullptr;
  DWORD tid_ = 0;
};

// Lets the routine below note when it ran: it copies the stage it finds, 0 before the resume and 1
// after.
std::atomic<int> g_stage{0};

DWORD record_stage(LPVOID seen) {
  static_cast<std::atomic<int>*>(seen)->store(g_stage.load());
  // A value other than 0, so that the exit code read later cannot be mistaken for an untouched
  // variable.
  return 7;
}

// A routine that started too early would store 0 in place of 1, and one that never ran would leave
// -1.
TEST(ThreadCreation, SuspendedThreadRunsOnlyAfterResume) {
  g_stage = 0;
  std::atomic<int> seen{-1};
  DWORD tid = 0;
  HANDLE thread = CreateThread(nullptr, 0, &record_stage, &seen, CREATE_SUSPENDED, &tid);
  ASSERT_NE(thread, nullptr);
  EXPECT_NE(tid, 0u) << "the thread exists before it runs";
  // A timeout of 0 only looks at the state: the thread must not have ended while suspended.
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT);
  g_stage = 1;
  // The stage is set before the resume, and the resume returns the earlier suspend count, 1.
  EXPECT_EQ(ResumeThread(thread), 1u);
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(seen.load(), 1) << "the routine ran after the resume";
  EXPECT_EQ(ResumeThread(thread), 0u) << "a running (or ended) thread is not suspended";
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 7u);
  CloseHandle(thread);
}

// The event is a valid handle of the wrong kind, so this covers the check of the type and not just
// that of a missing handle.
TEST(ThreadCreation, ResumeOfAnotherHandleIs6) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(ResumeThread(event), static_cast<DWORD>(-1));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(event);
}

// Asks the kernel, not the record, so the test sees what was really applied to this one thread.
int nice_of_thread(DWORD tid) {
  errno = 0;
  return ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
}

// Lowering a priority works without privileges, so those rows demand the exact step, such as 10
// for LOWEST. Rows that may need a raise use -20, the smallest nice value there is, and so accept
// a refusal.
TEST(ThreadPriority, KeepsTheLogicalValueAndLowersTheNiceValue) {
  struct row {
    int priority;
    int lowest_nice;  // the nice value is at least this (raising may be refused)
  };
  const row rows[] = {{THREAD_PRIORITY_IDLE, 19},          {THREAD_PRIORITY_LOWEST, 10},
                      {THREAD_PRIORITY_BELOW_NORMAL, 5},   {THREAD_PRIORITY_NORMAL, -20},
                      {THREAD_PRIORITY_ABOVE_NORMAL, -20}, {THREAD_PRIORITY_HIGHEST, -20},
                      {THREAD_PRIORITY_TIME_CRITICAL, -20}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.priority);
    // A new thread for every row, so that no nice value is left over from the row before.
    parked_thread thread;
    EXPECT_EQ(GetThreadPriority(thread.handle()), THREAD_PRIORITY_NORMAL);
    ASSERT_TRUE(SetThreadPriority(thread.handle(), r.priority));
    EXPECT_EQ(GetThreadPriority(thread.handle()), r.priority);
    EXPECT_GE(nice_of_thread(thread.tid()), r.lowest_nice);
    HANDLE opened = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, thread.tid());
    EXPECT_EQ(GetThreadPriority(opened), r.priority) << "a handle of OpenThread reads the same record";
    CloseHandle(opened);
  }
}

TEST(ThreadPriority, ErrorsFollowTheHandleAndTheValue) {
  parked_thread thread;
  // 3 lies between HIGHEST and TIME_CRITICAL but is no priority, and it is refused although the
  // handle is good.
  EXPECT_FALSE(SetThreadPriority(thread.handle(), 3));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_FALSE(SetThreadPriority(event, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(GetThreadPriority(event), THREAD_PRIORITY_ERROR_RETURN);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(event);
  HANDLE opened = OpenThread(THREAD_QUERY_INFORMATION, FALSE, thread.tid());
  // -1 is a valid priority, so the refusal comes from the handle: one from OpenThread can read the
  // record but not write it.
  EXPECT_FALSE(SetThreadPriority(opened, -1));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(opened);
  EXPECT_FALSE(SetThreadPriority(thread.handle(), THREAD_MODE_BACKGROUND_BEGIN)) << "not the calling thread";
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(ThreadPriority, BackgroundModeOfTheCallingThread) {
  // This thread has no handle from CreateThread; its record is made by the first call that needs
  // it. A failed ASSERT leaves only the lambda.
  std::thread([] {
    ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL));
    ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN));
    EXPECT_EQ(::sched_getscheduler(0), SCHED_IDLE);
    // The mode changes the scheduling policy but not the recorded priority.
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_BELOW_NORMAL);
    EXPECT_FALSE(SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN));
    EXPECT_EQ(GetLastError(), ERROR_THREAD_MODE_ALREADY_BACKGROUND);
    ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_END));
    EXPECT_FALSE(SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_END));
    EXPECT_EQ(GetLastError(), ERROR_THREAD_MODE_NOT_BACKGROUND);
  }).join();
}

TEST(ThreadPriority, EndedThreadKeepsItsLogicalValue) {
  parked_thread thread;
  ASSERT_TRUE(SetThreadPriority(thread.handle(), THREAD_PRIORITY_LOWEST));
  thread.finish();
  // The handle keeps the record after the thread has ended. The call stores the value there and
  // makes no system call.
  EXPECT_TRUE(SetThreadPriority(thread.handle(), THREAD_PRIORITY_BELOW_NORMAL)) << "nothing reaches a reused tid";
  EXPECT_EQ(GetThreadPriority(thread.handle()), THREAD_PRIORITY_BELOW_NORMAL);
}

// The shift drops the level and leaves the class: the idle value 24576 >> 13 is 3.
int io_priority_class_of(DWORD tid) { return static_cast<int>(::syscall(SYS_ioprio_get, 1, tid)) >> 13; }

// The rows share one thread and run in order, and the checks after the loop look at what the last
// successful rows left behind. Reordering the rows can change what those checks see.
TEST(NtSetInformationThread, IoAndPagePriorities) {
  parked_thread thread;
  HANDLE opened = OpenThread(THREAD_QUERY_INFORMATION, FALSE, thread.tid());
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  struct row {
    const char* name;
    HANDLE handle;
    THREADINFOCLASS type;
    ULONG value;
    ULONG length;
    NTSTATUS expected;
  };
  // Each failing row breaks one rule only. The valid length is 4, the size of a ULONG, and the
  // negative base priorities are passed as the unsigned numbers with the same bits.
  const row rows[] = {
      {"page normal", thread.handle(), ThreadPagePriority, 5, 4, STATUS_SUCCESS},
      {"page too high", thread.handle(), ThreadPagePriority, 8, 4, STATUS_INVALID_PARAMETER},
      {"io high", thread.handle(), ThreadIoPriority, 3, 4, STATUS_SUCCESS},
      {"io critical", thread.handle(), ThreadIoPriority, 4, 4, STATUS_INVALID_PARAMETER},
      {"wrong length", thread.handle(), ThreadIoPriority, 2, 8, STATUS_INFO_LENGTH_MISMATCH},
      {"other class", thread.handle(), static_cast<THREADINFOCLASS>(23), 2, 4, STATUS_INVALID_INFO_CLASS},
      {"OpenThread handle", opened, ThreadIoPriority, 2, 4, STATUS_ACCESS_DENIED},
      {"not a thread", event, ThreadIoPriority, 2, 4, STATUS_INVALID_HANDLE},
      {"io very low", thread.handle(), ThreadIoPriority, 0, 4, STATUS_SUCCESS},
      {"base below normal", thread.handle(), ThreadBasePriority, static_cast<ULONG>(-1), 4, STATUS_SUCCESS},
      {"base idle", thread.handle(), ThreadBasePriority, static_cast<ULONG>(-15), 4, STATUS_INVALID_PARAMETER},
      {"base highest", thread.handle(), ThreadBasePriority, 3, 4, STATUS_INVALID_PARAMETER},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Two elements, so that the row which claims 8 bytes has 8 bytes behind it.
    ULONG buffer[2] = {r.value, 0};
    EXPECT_EQ(NtSetInformationThread(r.handle, r.type, buffer, r.length), r.expected);
  }
  EXPECT_EQ(io_priority_class_of(thread.tid()), 3) << "very low is the idle I/O class";
  EXPECT_EQ(GetThreadPriority(thread.handle()), THREAD_PRIORITY_BELOW_NORMAL) << "the base priority is the logical one";
  CloseHandle(event);
  CloseHandle(opened);
}

// Frees the block it was given and returns a copy. A null text comes back as "<null>", which keeps
// it apart from an empty description.
std::wstring description_of(HANDLE thread) {
  LPWSTR text = nullptr;
  EXPECT_EQ(GetThreadDescription(thread, &text), S_OK);
  if (text == nullptr) return L"<null>";
  std::wstring copy(text);
  LocalFree(text);
  return copy;
}

TEST(ThreadDescription, FullTextKeptKernelNameCutAndGivenBack) {
  parked_thread thread;
  // Taken before the first description, since this is the name an empty description must restore.
  const std::string before = thread_name_of(thread.tid());
  EXPECT_EQ(description_of(thread.handle()), L"") << "Linux's own name is no description";
  ASSERT_EQ(SetThreadDescription(thread.handle(), L"worker-\u00e9t\u00e9 of the global pool"), S_OK);
  EXPECT_EQ(description_of(thread.handle()), L"worker-\u00e9t\u00e9 of the global pool");
  // "worker-" is 7 bytes, the two accented letters take 2 each and the t takes 1, which makes 12;
  // " of" fills the remaining 3.
  EXPECT_EQ(thread_name_of(thread.tid()), "worker-\xc3\xa9t\xc3\xa9 of") << "15 bytes";
  HANDLE opened = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, thread.tid());
  EXPECT_EQ(description_of(opened), L"worker-\u00e9t\u00e9 of the global pool");
  EXPECT_EQ(SetThreadDescription(opened, L"x"), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  CloseHandle(opened);
  // Clearing the description empties the text and puts the saved name back in the kernel.
  ASSERT_EQ(SetThreadDescription(thread.handle(), L""), S_OK);
  EXPECT_EQ(description_of(thread.handle()), L"");
  EXPECT_EQ(thread_name_of(thread.tid()), before);
  EXPECT_EQ(SetThreadDescription(thread.handle(), nullptr), E_INVALIDARG);
}

// A description whose kernel form (15 bytes) the thread shows already writes nothing, which a
// name written behind the layer's back reveals; a name given through the debugger's naming
// exception is noticed, and the next description writes its name again.
TEST(ThreadDescription, AnUnchangedKernelNameIsNotWrittenAgain) {
  std::thread([] {
    const DWORD self = GetCurrentThreadId();
    // The text has 16 characters, one more than the kernel keeps, so the last letter is lost.
    ASSERT_EQ(SetThreadDescription(GetCurrentThread(), L"global_task_proc"), S_OK);
    EXPECT_EQ(thread_name_of(self), "global_task_pro");
    ASSERT_EQ(::prctl(PR_SET_NAME, "behind", 0, 0, 0), 0);
    // The first 15 characters match the earlier description, so the kernel form is equal and only
    // the stored text changes.
    ASSERT_EQ(SetThreadDescription(GetCurrentThread(), L"global_task_proc - a task"), S_OK);
    EXPECT_EQ(description_of(GetCurrentThread()), L"global_task_proc - a task");
    EXPECT_EQ(thread_name_of(self), "behind") << "same kernel form: nothing written";
    ASSERT_EQ(SetThreadDescription(GetCurrentThread(), L"short"), S_OK);
    EXPECT_EQ(thread_name_of(self), "short");
    // The words in the order notify_debugger reads them: the type, the address of the name and the
    // thread id.
    const ULONG_PTR record[3] = {0x1000, reinterpret_cast<ULONG_PTR>("by debugger"), ULONG_PTR{self}};
    // The exception carries a name and no error, so the handler ends it here and the thread goes
    // on.
    seh_try([&] { RaiseException(0x406D1388, 0, 3, record); },
            [](EXCEPTION_POINTERS*) { return EXCEPTION_EXECUTE_HANDLER; });
    EXPECT_EQ(thread_name_of(self), "by debugger");
    ASSERT_EQ(SetThreadDescription(GetCurrentThread(), L"short"), S_OK);
    EXPECT_EQ(thread_name_of(self), "short") << "written again after the debugger's name";
    // Restoring the original name changes the remembered kernel form, so the long description
    // after it has to be written again.
    ASSERT_EQ(SetThreadDescription(GetCurrentThread(), L""), S_OK);
    ASSERT_EQ(SetThreadDescription(GetCurrentThread(), L"global_task_proc"), S_OK);
    EXPECT_EQ(thread_name_of(self), "global_task_pro");
  }).join();
}

TEST(ThreadDescription, CallingThreadAndBadHandles) {
  std::thread([] {
    ASSERT_EQ(SetThreadDescription(GetCurrentThread(), L"self"), S_OK);
    EXPECT_EQ(description_of(GetCurrentThread()), L"self");
    EXPECT_EQ(thread_name_of(GetCurrentThreadId()), "self");
  }).join();
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Starts as a non-null pointer to show that a failed call sets it to null.
  LPWSTR text = reinterpret_cast<LPWSTR>(1);
  EXPECT_EQ(GetThreadDescription(event, &text), HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(SetThreadDescription(event, L"x"), HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));
  CloseHandle(event);
}

// The counts a thread reads of itself move with every description and priority it is given, by
// itself or through its handle, and with nothing else.
TEST(ThreadSettingChanges, CountDescriptionsAndPrioritiesGivenToTheThread) {
  std::thread([] {
    // Only differences from these first readings are checked, so it does not matter what the
    // counts start at.
    const DWORD descriptions = GetThreadDescriptionChanges();
    const DWORD priorities = GetThreadPriorityChanges();
    ASSERT_EQ(SetThreadDescription(GetCurrentThread(), L"counted"), S_OK);
    EXPECT_EQ(SetThreadDescription(GetCurrentThread(), nullptr), E_INVALIDARG);
    EXPECT_EQ(GetThreadDescriptionChanges(), descriptions + 1) << "a refused description is none";
    ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL));
    EXPECT_FALSE(SetThreadPriority(GetCurrentThread(), 3));
    ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN));
    ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_END));
    LONG base = THREAD_PRIORITY_NORMAL;
    ASSERT_EQ(NtSetInformationThread(GetCurrentThread(), ThreadBasePriority, &base, sizeof base), STATUS_SUCCESS);
    ULONG io = 2;
    ASSERT_EQ(NtSetInformationThread(GetCurrentThread(), ThreadIoPriority, &io, sizeof io), STATUS_SUCCESS);
    // The four are BELOW_NORMAL, the begin and the end of the background mode, and the base
    // priority. The refused 3 and the I/O priority add nothing.
    EXPECT_EQ(GetThreadPriorityChanges(), priorities + 4) << "two priorities, the mode twice, the base priority";
    EXPECT_EQ(GetThreadDescriptionChanges(), descriptions + 1);
  }).join();
  // Shared with the thread through its parameter and kept on this stack, so the thread must end
  // before the test leaves.
  struct counts {
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE given = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD descriptions = 0, priorities = 0;
  } seen;
  const auto routine = [](LPVOID parameter) -> DWORD {
    auto& c = *static_cast<counts*>(parameter);
    // Read before ready is set: the main thread waits for that event before it changes anything,
    // so both changes fall between the two readings.
    const DWORD descriptions = GetThreadDescriptionChanges(), priorities = GetThreadPriorityChanges();
    SetEvent(c.ready);
    WaitForSingleObject(c.given, INFINITE);
    c.descriptions = GetThreadDescriptionChanges() - descriptions;
    c.priorities = GetThreadPriorityChanges() - priorities;
    return 0;
  };
  HANDLE thread = CreateThread(nullptr, 0, routine, &seen, CREATE_SUSPENDED, nullptr);
  ASSERT_NE(thread, nullptr);
  ResumeThread(thread);
  ASSERT_EQ(WaitForSingleObject(seen.ready, INFINITE), WAIT_OBJECT_0);
  ASSERT_EQ(SetThreadDescription(thread, L"through the handle"), S_OK);
  ASSERT_TRUE(SetThreadPriority(thread, THREAD_PRIORITY_LOWEST));
  SetEvent(seen.given);
  // The thread writes its results just before it returns, so they are read only after this wait.
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  CloseHandle(seen.given);
  CloseHandle(seen.ready);
  EXPECT_EQ(seen.descriptions, 1u);
  EXPECT_EQ(seen.priorities, 1u);
}

// Code that looks the functions up by name must get the very functions that direct calls use,
// hence the comparison of addresses.
TEST(ThreadDescription, ExportedByTheKernel32PseudoModule) {
  HMODULE kernel32 = GetModuleHandleW(L"Kernel32.dll");
  ASSERT_NE(kernel32, nullptr);
  EXPECT_EQ(GetProcAddress(kernel32, "SetThreadDescription"), reinterpret_cast<FARPROC>(&SetThreadDescription));
  EXPECT_EQ(GetProcAddress(kernel32, "GetThreadDescription"), reinterpret_cast<FARPROC>(&GetThreadDescription));
  EXPECT_EQ(GetProcAddress(kernel32, "QueryUnbiasedInterruptTime"),
            reinterpret_cast<FARPROC>(&QueryUnbiasedInterruptTime));
  EXPECT_EQ(GetProcAddress(kernel32, "GetTickCount64"), reinterpret_cast<FARPROC>(&GetTickCount64));
}

}  // namespace
}  // namespace qel::platform
