// Windows, window classes and the message queue of a thread: RegisterClassW, CreateWindowExW,
// GetMessageW / TranslateMessage / DispatchMessageW, PostMessageW, PostQuitMessage,
// DefWindowProcW, DestroyWindow, UnregisterClassW.
//
// What a hidden window of a service needs, as Windows does it: a window belongs to the thread
// that created it, and messages posted to it wait in that thread's queue. Broadcasts are sent
// messages: GetMessageW calls the window procedure for them itself and goes on waiting, as
// Windows does for messages sent from another thread. Two kinds are sent here, from the
// machine's notification bus (simhost/machine/notify_bus.h): WM_DEVICECHANGE to the windows
// that registered device notifications (notify.h), and WM_POWERBROADCAST to every window of the
// process (simhost::post_power_event). Nothing is drawn: windows are never shown.
#pragma once

#include <cstddef>
#include <cstdint>

#include "w32/types.h"

namespace w32 {

using WPARAM = uint64_t;
using LPARAM = int64_t;
using LRESULT = int64_t;
using ATOM = WORD;
using HINSTANCE = void*;
using HMENU = void*;
using HICON = void*;
using HCURSOR = void*;
using HBRUSH = void*;
using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);

struct WNDCLASSW {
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
};

struct POINT {
  LONG x;
  LONG y;
};

static_assert(sizeof(WNDCLASSW) == 72 && offsetof(WNDCLASSW, lpfnWndProc) == 8 &&
              offsetof(WNDCLASSW, hInstance) == 24 && offsetof(WNDCLASSW, lpszClassName) == 64);

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
  DWORD lPrivate;
};

static_assert(sizeof(MSG) == 48 && offsetof(MSG, wParam) == 16 && offsetof(MSG, time) == 32 &&
              offsetof(MSG, pt) == 36);

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_NCCREATE = 0x0081;
constexpr UINT WM_NCDESTROY = 0x0082;
constexpr UINT WM_POWERBROADCAST = 0x0218;
constexpr UINT WM_DEVICECHANGE = 0x0219;
constexpr UINT WM_USER = 0x0400;

// The power events (PBT_*, WM_POWERBROADCAST's wParam) are in scm/scm.h, beside the
// service's SERVICE_CONTROL_POWEREVENT that carries the same numbers.

constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
constexpr DWORD ERROR_CANNOT_FIND_WND_CLASS = 1407;
constexpr DWORD ERROR_CLASS_ALREADY_EXISTS = 1410;
constexpr DWORD ERROR_CLASS_DOES_NOT_EXIST = 1411;
constexpr DWORD ERROR_CLASS_HAS_WINDOWS = 1412;

constexpr DWORD WS_THICKFRAME = 0x00040000;
constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000);

// ERROR_CLASS_ALREADY_EXISTS for a second class of one name, ERROR_INVALID_PARAMETER without a
// procedure or name. Class names compare case-insensitively (ASCII), as Windows does.
ATOM RegisterClassW(const WNDCLASSW* wc);
// FALSE with ERROR_CLASS_DOES_NOT_EXIST, or ERROR_CLASS_HAS_WINDOWS while a window has it.
BOOL UnregisterClassW(LPCWSTR class_name, HINSTANCE instance);

// Sends WM_NCCREATE and WM_CREATE to the procedure; a FALSE answer to the first or -1 to the
// second fails the creation (null). Null with ERROR_CANNOT_FIND_WND_CLASS for an unknown class;
// `parent` and `menu` must be null here (ERROR_INVALID_PARAMETER).
HWND CreateWindowExW(DWORD ex_style, LPCWSTR class_name, LPCWSTR window_name, DWORD style, int x,
                     int y, int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                     LPVOID param);
// Sends WM_DESTROY and WM_NCDESTROY, then the handle is no longer a window. Only the owning
// thread may destroy a window (ERROR_ACCESS_DENIED); ERROR_INVALID_WINDOW_HANDLE for another.
BOOL DestroyWindow(HWND window);

// Waits for the next posted message of the calling thread (window null: any of its windows and
// its thread messages; `min`/`max` 0: every message), calling window procedures for sent
// messages meanwhile. >0 for a message, 0 for WM_QUIT, -1 with ERROR_INVALID_WINDOW_HANDLE
// when `window` is not a window of this thread.
BOOL GetMessageW(MSG* msg, HWND window, UINT min, UINT max);
// Nothing to translate without a keyboard: FALSE.
BOOL TranslateMessage(const MSG* msg);
// Calls the procedure of msg->hwnd; 0 for a thread message (hwnd null) or a gone window.
LRESULT DispatchMessageW(const MSG* msg);
// Into the queue of the window's thread (window null: the calling thread's queue). FALSE with
// ERROR_INVALID_WINDOW_HANDLE for a handle that is not a window.
BOOL PostMessageW(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
// WM_QUIT with `exit_code` as wParam into the calling thread's queue; GetMessageW returns it
// after the messages posted before it.
void PostQuitMessage(int exit_code);
// The default handling: WM_NCCREATE TRUE, WM_CLOSE destroys the window, every other message 0.
LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

namespace detail {
// Whether `h` is a live window of this process (notify.cc sends device changes to windows).
bool is_window(HWND h);
// Sends a message to a window from another thread: the owning thread's GetMessageW calls the
// window procedure with a copy of `record` (lParam points at it for the call only; no record:
// lParam 0). Returns at once; false when `h` is not a window.
bool send_to_window(HWND h, UINT message, WPARAM wparam, const void* record, size_t size);
// WM_POWERBROADCAST with `event` to every window of this process.
void broadcast_power_event(DWORD event);
}  // namespace detail

}  // namespace w32
