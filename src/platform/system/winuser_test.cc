/*
 * Checks the class table and the GUI thread answers through the public calls alone. The table
 * outlives a single test, so each class test uses a name of its own and has unregistered it by its
 * end. A class left behind would make a second run in the same process fail to register.
 */
#include "platform/winuser.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/errhandlingapi.h"
#include "platform/libloaderapi.h"
#include "platform/processthreadsapi.h"
#include "platform/winerror.h"

namespace qel::platform {
namespace {

LRESULT unused_procedure(HWND, UINT, WPARAM, LPARAM) { return 0; }

// Leaves hInstance null, which files the class under the main executable unless a test sets
// another instance.
WNDCLASSEXW record_for(LPCWSTR name) {
  WNDCLASSEXW record{};
  record.cbSize = sizeof(record);
  record.lpfnWndProc = &unused_procedure;
  record.lpszClassName = name;
  return record;
}

TEST(WindowClasses, RegisteredClassIsFoundCaseInsensitivelyUnderTheMainExecutable) {
  const WNDCLASSEXW record = record_for(L"Test-Class-A");
  ASSERT_NE(RegisterClassExW(&record), 0);
  WNDCLASSEXW found{};
  found.cbSize = sizeof(found);
  ASSERT_TRUE(GetClassInfoExW(GetModuleHandleW(nullptr), L"test-class-a", &found));
  EXPECT_EQ(found.lpfnWndProc, &unused_procedure);
  // The null instance was resolved for the key only; the stored record comes back as it was
  // registered.
  EXPECT_EQ(found.hInstance, nullptr);
  EXPECT_TRUE(GetClassInfoExW(nullptr, L"TEST-CLASS-A", &found));
  EXPECT_TRUE(UnregisterClassW(L"Test-Class-A", nullptr));
}

TEST(WindowClasses, DuplicateMissingAndMalformedGiveTheirErrors) {
  const WNDCLASSEXW record = record_for(L"Test-Class-B");
  ASSERT_NE(RegisterClassExW(&record), 0);
  WNDCLASSEXW bad_size = record;
  // One byte short of the 80 that RegisterClassExW demands.
  bad_size.cbSize = 79;
  WNDCLASSEXW found{};
  struct case_t {
    const char* what;
    std::function<BOOL()> call;
    DWORD error;
  };
  // The order of the rows matters: the first needs the class registered, the third removes it, and
  // the next two need it gone. That third row inverts its result, because the loop expects FALSE
  // from each call.
  const case_t cases[] = {
      {"register twice", [&] { return static_cast<BOOL>(RegisterClassExW(&record)); }, ERROR_CLASS_ALREADY_EXISTS},
      {"record of 79 bytes", [&] { return static_cast<BOOL>(RegisterClassExW(&bad_size)); }, ERROR_INVALID_PARAMETER},
      {"unregister", [] { return UnregisterClassW(L"Test-Class-B", nullptr) ? FALSE : TRUE; }, ERROR_SUCCESS},
      {"look up after unregistering", [&] { return GetClassInfoExW(nullptr, L"Test-Class-B", &found); },
       ERROR_CLASS_DOES_NOT_EXIST},
      {"unregister again", [] { return UnregisterClassW(L"Test-Class-B", nullptr); }, ERROR_CLASS_DOES_NOT_EXIST},
      {"class atom", [&] { return GetClassInfoExW(nullptr, reinterpret_cast<LPCWSTR>(0xC001), &found); },
       ERROR_INVALID_PARAMETER},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    // Keeps an error of the previous row from passing for this one, and lets the successful
    // unregister row read ERROR_SUCCESS.
    SetLastError(0);
    EXPECT_FALSE(c.call());
    EXPECT_EQ(GetLastError(), c.error);
  }
}

TEST(WindowClasses, ClassesOfOtherInstancesAreApart) {
  WNDCLASSEXW record = record_for(L"Test-Class-C");
  // Not a loaded module: the table uses a non-null instance merely as part of the key.
  record.hInstance = reinterpret_cast<HINSTANCE>(0x1000);
  ASSERT_NE(RegisterClassExW(&record), 0);
  WNDCLASSEXW found{};
  EXPECT_FALSE(GetClassInfoExW(nullptr, L"Test-Class-C", &found));
  EXPECT_TRUE(GetClassInfoExW(reinterpret_cast<HINSTANCE>(0x1000), L"Test-Class-C", &found));
  EXPECT_TRUE(UnregisterClassW(L"Test-Class-C", reinterpret_cast<HINSTANCE>(0x1000)));
}

TEST(GuiThreads, AConsoleProgramHasNoWindows) {
  GUITHREADINFO info{};
  info.cbSize = sizeof(info);
  // Set to a non-null value so that the check below proves the call cleared it.
  info.hwndActive = reinterpret_cast<HWND>(1);
  ASSERT_TRUE(GetGUIThreadInfo(GetCurrentThreadId(), &info));
  EXPECT_EQ(info.hwndActive, nullptr);
  EXPECT_EQ(info.hwndFocus, nullptr);
  EXPECT_FALSE(GetGUIThreadInfo(4'194'305, &info));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  info.cbSize = 4;
  EXPECT_FALSE(GetGUIThreadInfo(GetCurrentThreadId(), &info));
  EXPECT_FALSE(IsHungAppWindow(reinterpret_cast<HWND>(1)));
  // Window handles start far above 1, so this window cannot exist, and that is reported in place
  // of ERROR_NOT_SUPPORTED.
  EXPECT_FALSE(SendMessageCallbackW(reinterpret_cast<HWND>(1), 0, 0, 0, nullptr, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

}  // namespace
}  // namespace qel::platform
