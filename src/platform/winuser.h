// Window classes without windows. The framework registers one hidden class per process to carry
// a pointer that every module of the process can find; no window, message or drawing exists
// on Linux. The class table is process-wide: a shared library with its own copy of the layer
// uses the main executable's table when the executable exports it (linked with exports).
#pragma once

#include "platform/windef.h"

namespace qel::platform {

using HWND = struct hwnd_tag*;
using HICON = struct hicon_tag*;
using HCURSOR = HICON;
using HBRUSH = struct hbrush_tag*;
using ATOM = WORD;
using WPARAM = UINT_PTR;
using LPARAM = LONG_PTR;
using LRESULT = LONG_PTR;
using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);

struct WNDCLASSEXW {
  UINT cbSize;
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCWSTR lpszMenuName;
  LPCWSTR lpszClassName;
  HICON hIconSm;
};
static_assert(sizeof(WNDCLASSEXW) == 80);

// Class names are case-insensitive (ASCII folding) and belong to an instance; a null instance
// is the main executable's. cbSize must be 80 (87). 1410 when the class exists. Class atoms
// (integer names) are not supported (87). The record is kept as given, with its name copied.
ATOM RegisterClassExW(const WNDCLASSEXW* record);
// The record of a registered class, lpszClassName pointing at the caller's name; 1411 when
// there is none.
BOOL GetClassInfoExW(HINSTANCE instance, LPCWSTR class_name, WNDCLASSEXW* record);
// 1411 when there is no such class.
BOOL UnregisterClassW(LPCWSTR class_name, HINSTANCE instance);

inline constexpr int SM_SHUTTINGDOWN = 0x2000;

// System metrics. SM_SHUTTINGDOWN is 0: Linux does not tell a process that the system is
// going down (it is sent SIGTERM). Every other index answers 0, as for an unknown index.
int GetSystemMetrics(int index);

// --- Windows of a thread ---
// A console program on Linux owns no window: the GUI facts below answer as for a thread without
// any, and a window handle is never valid.

struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};

struct GUITHREADINFO {
  DWORD cbSize;
  DWORD flags;
  HWND hwndActive;
  HWND hwndFocus;
  HWND hwndCapture;
  HWND hwndMenuOwner;
  HWND hwndMoveSize;
  HWND hwndCaret;
  RECT rcCaret;
};

// Any running thread of this process: every window field null (87 for cbSize other than the
// record's size or a thread that is not this process's).
BOOL GetGUIThreadInfo(DWORD thread_id, GUITHREADINFO* info);
// FALSE: no window exists to be hung.
BOOL IsHungAppWindow(HWND window);

using SENDASYNCPROC = void (*)(HWND window, UINT message, ULONG_PTR data, LRESULT result);
// FALSE with 1400 (invalid window handle): there is no window to send to.
BOOL SendMessageCallbackW(HWND window, UINT message, WPARAM wparam, LPARAM lparam, SENDASYNCPROC callback,
                          ULONG_PTR data);

}  // namespace qel::platform
