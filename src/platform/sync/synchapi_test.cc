#include "platform/synchapi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/errhandlingapi.h"
#include "platform/handleapi.h"
#include "platform/processthreadsapi.h"
#include "platform/sync/critical_section.h"
#include "platform/sync/waitable.h"

namespace qel::platform {
namespace {

TEST(Synch, EventResetModes) {
  struct row {
    BOOL manual;
    DWORD second_wait;
  };
  for (const row& r : {row{TRUE, WAIT_OBJECT_0}, row{FALSE, WAIT_TIMEOUT}}) {
    SCOPED_TRACE(r.manual);
    HANDLE event = CreateEventW(nullptr, r.manual, TRUE, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), r.second_wait);
    EXPECT_TRUE(CloseHandle(event));
  }
}

// A reset takes a set event back to not set, and leaves one that is not set alone; a closed
// handle fails with 6.
TEST(Synch, ResetEventClearsASetEventOfEitherMode) {
  for (const BOOL manual : {TRUE, FALSE})
    for (const BOOL initial : {TRUE, FALSE}) {
      SCOPED_TRACE(::testing::Message() << "manual " << manual << ", initially set " << initial);
      HANDLE event = CreateEventW(nullptr, manual, initial, nullptr);
      ASSERT_NE(event, nullptr);
      EXPECT_TRUE(ResetEvent(event));
      EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
      EXPECT_TRUE(SetEvent(event));
      EXPECT_TRUE(ResetEvent(event));
      EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
      EXPECT_TRUE(CloseHandle(event));
      SetLastError(0);
      EXPECT_FALSE(ResetEvent(event));
      EXPECT_EQ(GetLastError(), 6u);
    }
}

TEST(Synch, WaitAnyReturnsLowestSignalledIndex) {
  HANDLE events[3] = {CreateEventW(nullptr, TRUE, FALSE, nullptr), CreateEventW(nullptr, TRUE, TRUE, nullptr),
                      CreateEventW(nullptr, TRUE, TRUE, nullptr)};
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(3, events, TRUE, 10), WAIT_TIMEOUT);
  SetEvent(events[0]);
  EXPECT_EQ(WaitForMultipleObjects(3, events, TRUE, 0), WAIT_OBJECT_0);
  for (HANDLE e : events) CloseHandle(e);
}

TEST(Synch, BadHandleFailsWithInvalidHandle) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  CloseHandle(event);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(CloseHandle(event));
}

TEST(SynchConcurrency, SetEventWakesBlockedWaiter) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::atomic<DWORD> result{WAIT_FAILED};
  std::thread waiter([&] { result = WaitForSingleObject(event, INFINITE); });
  Sleep(20);
  SetEvent(event);
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_OBJECT_0);
  CloseHandle(event);
}

// A set event wakes its waiters after leaving the wait lock. A wait that ends meanwhile (here by
// its time-out, finding the event set) keeps its wake-up until the wake is given: the wake-up
// lives on the waiter's stack.
TEST(SynchConcurrency, AWaitThatEndsBeforeItsWakeIsGivenKeepsItsWakeUpUntilThen) {
  // The moments of this test's two threads only: other tests' threads may still wait and set.
  static std::atomic<std::thread::id> waiting_thread{};
  static std::atomic<std::thread::id> setting_thread{};
  static std::atomic<int> stage{0};  // 1: the wait is registered, 2: it ended and awaits the wake
  static std::atomic<bool> awaited{false};
  stage = 0;
  awaited = false;
  waiting_thread = std::thread::id();
  setting_thread = std::this_thread::get_id();
  detail::wake_moments moments;
  moments.registered = [] {
    if (std::this_thread::get_id() == waiting_thread.load()) stage.store(1);
  };
  moments.taken = [] {
    if (std::this_thread::get_id() != setting_thread.load()) return;
    // Bounded only for a wait that does not keep its wake-up (the failure).
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (stage.load() != 2 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    awaited = stage.load() == 2;
  };
  moments.awaiting = [] {
    if (std::this_thread::get_id() == waiting_thread.load()) stage.store(2);
  };
  const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  detail::g_wake_moments.store(&moments);
  DWORD result = WAIT_FAILED;
  std::thread waiter([&] {
    waiting_thread = std::this_thread::get_id();
    result = WaitForSingleObject(event, 20);
  });
  while (stage.load() == 0) std::this_thread::yield();  // it blocks once it leaves the lock
  EXPECT_TRUE(SetEvent(event));
  waiter.join();
  detail::g_wake_moments.store(nullptr);
  EXPECT_TRUE(awaited) << "the wait ended before the wake taken for it was given";
  EXPECT_EQ(result, WAIT_OBJECT_0);
  CloseHandle(event);
}

TEST(SynchConcurrency, CriticalSectionIsRecursiveAndExclusive) {
  CRITICAL_SECTION section;
  InitializeCriticalSection(&section);
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        EnterCriticalSection(&section);
        EnterCriticalSection(&section);
        ++counter;
        LeaveCriticalSection(&section);
        LeaveCriticalSection(&section);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 40000);
  DeleteCriticalSection(&section);
}

// Entries that find the section taken (the threads contend all the time) still record who
// holds it, and a nested entry by the holder never waits.
TEST(SynchConcurrency, ContendedEntriesRecordTheirOwner) {
  CRITICAL_SECTION section;
  InitializeCriticalSection(&section);
  std::atomic<int> wrong_owner{0};
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      const DWORD self = GetCurrentThreadId();
      for (int i = 0; i < 20000; ++i) {
        EnterCriticalSection(&section);
        if (detail::critical_section_owner(&section) != self) ++wrong_owner;
        EnterCriticalSection(&section);
        ++counter;
        LeaveCriticalSection(&section);
        if (detail::critical_section_owner(&section) != self) ++wrong_owner;
        LeaveCriticalSection(&section);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 120000);
  EXPECT_EQ(wrong_owner.load(), 0);
  EXPECT_EQ(detail::critical_section_owner(&section), 0u);
  DeleteCriticalSection(&section);
}

}  // namespace
}  // namespace qel::platform
