// The message-only windows of the layer: names, procedures, posts and sends on real threads.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/errhandlingapi.h"
#include "platform/processthreadsapi.h"
#include "platform/winerror.h"
#include "platform/winuser.h"

namespace qel::platform {
namespace {

// Both numbers lie above WM_USER, the range left to a window class for its own use, so they can't
// clash with system messages such as WM_DESTROY.
constexpr UINT kRecord = WM_USER + 1;
constexpr UINT kAnswer = WM_USER + 2;

// What the windows' procedure saw: (message, first parameter, thread).
struct seen_message {
  UINT message;
  WPARAM wparam;
  DWORD thread;
  bool operator==(const seen_message&) const = default;
};

// Guards seen, because the procedure appends on the thread that owns the window while a test reads
// from its own.
std::mutex seen_lock;
std::vector<seen_message> seen;

LRESULT recording_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // The reply is odd and so can't be mistaken for the 0 that a failed send returns: 20 gives 41,
  // and even 0 gives 1. It is not recorded.
  if (message == kAnswer) return static_cast<LRESULT>(wparam * 2 + 1);
  // Other messages get the default handling and stay out of the record, so tests can compare the
  // whole list exactly.
  if (message != kRecord && message != WM_DESTROY) return DefWindowProcW(window, message, wparam, lparam);
  std::lock_guard guard(seen_lock);
  seen.push_back({message, wparam, GetCurrentThreadId()});
  return 0;
}

// Answers 77 to whatever it gets, so a test can tell it from recording_procedure, which would
// answer 41 to the same send of 20.
LRESULT replacing_procedure(HWND, UINT, WPARAM, LPARAM) { return 77; }

// Empties the record while reading it. The record is shared by the whole process, so tests also
// call this first, to drop what an earlier test left behind.
std::vector<seen_message> take_seen() {
  std::lock_guard guard(seen_lock);
  return std::exchange(seen, {});
}

constexpr const wchar_t* kClass = L"Test-Message-Only";

void register_class_once() {
  // The static initialiser runs once per process, since registering the same class name again
  // would fail. The result is kept, so later callers still assert on it.
  static const bool registered = [] {
    WNDCLASSEXW record{};
    record.cbSize = sizeof(record);
    record.lpfnWndProc = &recording_procedure;
    record.lpszClassName = kClass;
    return RegisterClassExW(&record) != 0;
  }();
  ASSERT_TRUE(registered);
}

HWND create_window() { return CreateWindowExW(0, kClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr); }

// A thread that owns one window and pumps its messages until WM_QUIT, then destroys it.
class pumped_window {
 public:
  // The window has to be created on the new thread, because a window's messages go to the queue of
  // the thread that created it. Handle and thread id come back through the promise.
  pumped_window() {
    register_class_once();
    std::promise<std::pair<HWND, DWORD>> made;
    auto made_future = made.get_future();
    thread_ = std::thread([&made] {
      const HWND window = create_window();
      made.set_value({window, GetCurrentThreadId()});
      MSG msg{};
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
      // Runs on the owner's thread, as DestroyWindow requires, and puts WM_DESTROY at the end of
      // the record.
      DestroyWindow(window);
    });
    // Blocks until the window exists, so posts and sends can start as soon as the constructor
    // returns.
    std::tie(window_, thread_id_) = made_future.get();
  }
  ~pumped_window() { stop(); }
  void stop() {
    // After the first stop the thread is no longer joinable, so a test may call stop() itself and
    // the destructor then does nothing.
    if (!thread_.joinable()) return;
    PostMessageW(window_, WM_QUIT, 0, 0);
    // Once the join returns, the window is destroyed and its last message recorded.
    thread_.join();
  }
  HWND window() const { return window_; }
  DWORD thread_id() const { return thread_id_; }

 private:
  std::thread thread_;
  HWND window_ = nullptr;
  DWORD thread_id_ = 0;
};

TEST(MessageOnlyWindows, OneNumberPerNameInTheRegisteredRange) {
  const UINT first = RegisterWindowMessageW(L"Test-Message-Name-1");
  EXPECT_GE(first, 0xC000u);
  EXPECT_LE(first, 0xFFFFu);
  // Names are matched without regard to case, so this spelling must give the first number again.
  EXPECT_EQ(RegisterWindowMessageW(L"test-message-NAME-1"), first);
  EXPECT_EQ(RegisterWindowMessageW(L"Test-Message-Name-1"), first);
  const UINT second = RegisterWindowMessageW(L"Test-Message-Name-2");
  EXPECT_NE(second, 0u);
  EXPECT_NE(second, first);
  // Cleared first, so that the code checked below must come from the failing call.
  SetLastError(0);
  EXPECT_EQ(RegisterWindowMessageW(L""), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(MessageOnlyWindows, SameThreadSendCallsTheProcedureAtOnceAndDestroyGivesWmDestroy) {
  register_class_once();
  take_seen();
  const HWND window = create_window();
  ASSERT_NE(window, nullptr);
  const DWORD self = GetCurrentThreadId();
  EXPECT_EQ(SendMessageW(window, kRecord, 5, 0), 0);
  EXPECT_EQ(SendMessageW(window, kAnswer, 20, 0), 41);
  // Only the kRecord send is listed, and with the test's own thread id, which shows that the
  // procedure ran on the calling thread.
  EXPECT_EQ(take_seen(), (std::vector<seen_message>{{kRecord, 5, self}}));

  // Subclassing: the setter hands back the class procedure, and the new one answers.
  SetLastError(5);
  const LONG_PTR previous = SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&replacing_procedure));
  // The last error was 5 before the call, so this shows that a successful set resets it.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(previous, reinterpret_cast<LONG_PTR>(&recording_procedure));
  EXPECT_EQ(GetWindowLongPtrW(window, GWLP_WNDPROC), reinterpret_cast<LONG_PTR>(&replacing_procedure));
  EXPECT_EQ(SendMessageW(window, kAnswer, 20, 0), 77);
  // Reaches the old procedure directly, though the window still has the new one: 3 * 2 + 1 = 7.
  EXPECT_EQ(CallWindowProcW(reinterpret_cast<WNDPROC>(previous), window, kAnswer, 3, 0), 7);
  // Without this, replacing_procedure would take WM_DESTROY and the record checked below would
  // stay empty.
  SetWindowLongPtrW(window, GWLP_WNDPROC, previous);

  // A message posted but not yet fetched is dropped with the window.
  EXPECT_TRUE(PostMessageW(window, kRecord, 9, 0));
  EXPECT_TRUE(DestroyWindow(window));
  EXPECT_EQ(take_seen(), (std::vector<seen_message>{{WM_DESTROY, 0, self}}));
  EXPECT_FALSE(PostMessageW(window, kRecord, 1, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST(MessageOnlyWindows, UnknownWindowsAndUnsupportedUsesGiveTheirErrors) {
  register_class_once();
  const HWND unknown = reinterpret_cast<HWND>(1);
  const HWND window = create_window();
  ASSERT_NE(window, nullptr);
  // Each lambda returns true when its call fails in that call's own way (FALSE, 0 or null), so one
  // loop can check them all.
  struct case_t {
    const char* what;
    std::function<bool()> failed;
    DWORD error;
  };
  // The cases that use the live window fail for their index or for lack of support, not for the
  // handle.
  const case_t cases[] = {
      {"post", [&] { return !PostMessageW(unknown, kRecord, 0, 0); }, ERROR_INVALID_WINDOW_HANDLE},
      {"post to null", [&] { return !PostMessageW(nullptr, kRecord, 0, 0); }, ERROR_INVALID_WINDOW_HANDLE},
      {"send", [&] { return SendMessageW(unknown, kAnswer, 1, 0) == 0; }, ERROR_INVALID_WINDOW_HANDLE},
      {"destroy", [&] { return !DestroyWindow(unknown); }, ERROR_INVALID_WINDOW_HANDLE},
      {"set procedure", [&] { return SetWindowLongPtrW(unknown, GWLP_WNDPROC, 0) == 0; }, ERROR_INVALID_WINDOW_HANDLE},
      {"get procedure", [&] { return GetWindowLongPtrW(unknown, GWLP_WNDPROC) == 0; }, ERROR_INVALID_WINDOW_HANDLE},
      {"other index", [&] { return GetWindowLongPtrW(window, -21) == 0; }, ERROR_INVALID_INDEX},
      {"send with callback, foreign", [&] { return !SendMessageCallbackW(unknown, 0, 0, 0, nullptr, 0); },
       ERROR_INVALID_WINDOW_HANDLE},
      {"send with callback, own", [&] { return !SendMessageCallbackW(window, 0, 0, 0, nullptr, 0); },
       ERROR_NOT_SUPPORTED},
      {"unknown class",
       [] {
         return CreateWindowExW(0, L"No-Such-Class", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr) ==
                nullptr;
       },
       ERROR_CANNOT_FIND_WND_CLASS},
      {"not message-only",
       [] { return CreateWindowExW(0, kClass, L"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr) == nullptr; },
       ERROR_INVALID_PARAMETER},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    // Without the reset, a code left by the case before could pass for this one's.
    SetLastError(0);
    EXPECT_TRUE(c.failed());
    EXPECT_EQ(GetLastError(), c.error);
  }
  // The window is never the thread's active one.
  GUITHREADINFO info{};
  info.cbSize = sizeof(info);
  ASSERT_TRUE(GetGUIThreadInfo(GetCurrentThreadId(), &info));
  EXPECT_EQ(info.hwndActive, nullptr);
  EXPECT_TRUE(DestroyWindow(window));
}

TEST(MessageOnlyWindowsConcurrency, PostsRunInOrderOnTheOwnersThread) {
  take_seen();
  // Kept outside the block, because the window object is gone by the time the records are
  // compared.
  DWORD owner = 0;
  {
    // Leaving the block joins the thread, so the records are complete before they are read.
    pumped_window pumped;
    owner = pumped.thread_id();
    for (WPARAM i = 1; i <= 3; ++i) EXPECT_TRUE(PostMessageW(pumped.window(), kRecord, i, 0));
    // WM_QUIT, posted last by stop(), is fetched after the three.
  }
  EXPECT_EQ(take_seen(), (std::vector<seen_message>{
                             {kRecord, 1, owner}, {kRecord, 2, owner}, {kRecord, 3, owner}, {WM_DESTROY, 0, owner}}));
}

TEST(MessageOnlyWindowsConcurrency, CrossThreadSendWaitsForTheOwner) {
  take_seen();
  pumped_window pumped;
  EXPECT_EQ(SendMessageW(pumped.window(), kAnswer, 10, 0), 21);
  // The send returned only after the owner handled it: the record is there without any wait.
  EXPECT_EQ(SendMessageW(pumped.window(), kRecord, 4, 0), 0);
  EXPECT_EQ(take_seen(), (std::vector<seen_message>{{kRecord, 4, pumped.thread_id()}}));
  // Sends from several threads at once each get their own answer.
  constexpr int kSenders = 4;
  // Releases the senders only when all four have arrived, so that their sends overlap.
  std::latch start(kSenders);
  std::vector<std::thread> senders;
  // Sized beforehand, so each thread writes its own element and the vector never grows under them.
  std::vector<LRESULT> answers(kSenders);
  for (int i = 0; i < kSenders; ++i)
    senders.emplace_back([&, i] {
      start.arrive_and_wait();
      answers[i] = SendMessageW(pumped.window(), kAnswer, static_cast<WPARAM>(i), 0);
    });
  for (auto& sender : senders) sender.join();
  // Sender i expects 2 * i + 1 at index i, so swapped answers would show up.
  EXPECT_EQ(answers, (std::vector<LRESULT>{1, 3, 5, 7}));
}

TEST(MessageOnlyWindowsConcurrency, SendToAWindowWhoseThreadEndsAnswersZero) {
  pumped_window pumped;
  const HWND window = pumped.window();
  // Joins the owner, so the window is already destroyed when the send below starts.
  pumped.stop();
  SetLastError(0);
  // A live window would have answered 21.
  EXPECT_EQ(SendMessageW(window, kAnswer, 10, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

}  // namespace
}  // namespace qel::platform
