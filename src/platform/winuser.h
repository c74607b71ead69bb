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
using HMENU = struct hmenu_tag*;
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

// String resources (RT_STRING) of a module: a PE file's resource section, or the PE image that
// our executables and shared objects carry in their ELF section "qel_version_image"; a null
// instance is the main executable. Copies at most size - 1 characters and a NUL and returns the
// characters copied. 0 for an empty string (the buffer then holds an empty text); 0 with 1812,
// 1813 or 1814 when the module has no resources, no string table or no such string (the buffer
// is left as it was), 126 for an unknown module. A size of 0 (the read-only pointer form of
// Windows) is not supported: 87.
int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int size);

inline constexpr int SM_SHUTTINGDOWN = 0x2000;

// System metrics. SM_SHUTTINGDOWN is 0: Linux does not tell a process that the system is
// going down (it is sent SIGTERM). Every other index answers 0, as for an unknown index.
int GetSystemMetrics(int index);

// --- Windows of a thread ---
// A console program on Linux owns no visible window: the GUI facts below answer as for a thread
// without any. The message-only windows further down are never active or focused.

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
// FALSE with 1400 (invalid window handle) for any handle that is not one of this process's
// message-only windows (below); FALSE with 50 for one of them: sends with a callback are not
// delivered.
BOOL SendMessageCallbackW(HWND window, UINT message, WPARAM wparam, LPARAM lparam, SENDASYNCPROC callback,
                          ULONG_PTR data);

// --- Message-only windows ---
// Windows exist only inside the process, each owned by the thread that created it; no message
// crosses processes. Every window is message-only: nothing is drawn, no creation or
// non-client messages are sent. Handles are never reused within a process.

inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_USER = 0x0400;
inline constexpr int GWLP_WNDPROC = -4;
inline const HWND HWND_MESSAGE = reinterpret_cast<HWND>(static_cast<LONG_PTR>(-3));

struct POINT {
  LONG x;
  LONG y;
};

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};

// The number of a message name, in 0xC000..0xFFFF; names compare case-insensitively (ASCII
// folding) and one name always gives one number. The numbers are this process's own. 0 with 87
// for a null or empty name, with 8 once the range is used up.
UINT RegisterWindowMessageW(LPCWSTR name);

// A message-only window of a class registered with RegisterClassExW (by name; class atoms give
// 87), owned by the calling thread, with the class's procedure. `parent` must be HWND_MESSAGE
// (87 otherwise); position, size, styles, menu and the creation parameter are ignored. 1407
// when there is no such class.
HWND CreateWindowExW(DWORD ex_style, LPCWSTR class_name, LPCWSTR window_name, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param);
// Only the owning thread may destroy a window (5 otherwise). The window's procedure gets
// WM_DESTROY, then the handle is invalid: messages still posted to it are dropped and sends
// waiting for it answer 0. A thread that ends takes its windows with it, without messages.
BOOL DestroyWindow(HWND window);

// GWLP_WNDPROC only (1413 for any other index); 0 with 1400 for an unknown window. The setter
// returns the previous procedure and sets the last error to 0, so a previous null is told apart.
LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value);
LONG_PTR GetWindowLongPtrW(HWND window, int index);

// Calls `procedure` with the four values (0 for a null procedure).
LRESULT CallWindowProcW(WNDPROC procedure, HWND window, UINT message, WPARAM wparam, LPARAM lparam);
// 0 for every message: a message-only window has nothing to draw, size or activate.
LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// Queues the message for the window's thread; FALSE with 1400 for an unknown (or null) window.
BOOL PostMessageW(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
// From the owning thread, calls the window's procedure at once. From another thread, queues the
// message for the owner and waits until the owner's GetMessageW has handled it (handling the
// sends addressed to the waiting thread meanwhile); 0 when the window goes, or its thread ends,
// first. 0 with 1400 for an unknown window.
LRESULT SendMessageW(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
// Handles the sends of other threads waiting for this thread, then returns the oldest posted
// message of this thread's windows, waiting for one: FALSE for WM_QUIT, else TRUE. Only the
// whole range (`min` and `max` 0) and no window filter (null) are supported: -1 with 87
// otherwise, as for a null `msg`.
BOOL GetMessageW(MSG* msg, HWND window, UINT min, UINT max);
// Calls the procedure of the message's window as it is now; 0 for a window that is gone.
LRESULT DispatchMessageW(const MSG* msg);

}  // namespace qel::platform
