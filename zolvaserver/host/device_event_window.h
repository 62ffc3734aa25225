#pragma once

// Console mode's receiver of device and power notifications: a thread that owns a hidden
// window of class "ConsoleRegisterDeviceEvents", registers the device notifications for it and
// runs the window's message loop, whose procedure (DeviceEventWndProc) hands each notification
// to HandleDeviceEvent or HandlePowerEvent, until the quit message arrives.

#include "simhost/w32/w32.h"

namespace zolva {

// The hidden window's procedure: WM_DESTROY posts the quit message; WM_POWERBROADCAST goes to
// HandlePowerEvent; WM_DEVICECHANGE with arrival, removal or a custom event to
// HandleDeviceEvent (other device changes: nothing); each of these answers 0. Every other
// message goes to DefWindowProcW.
w32::LRESULT DeviceEventWndProc(w32::HWND window, w32::UINT message, w32::WPARAM wparam,
                                w32::LPARAM lparam);

// The thread's body: class, window (stored in device_event_window), registration, message loop
// until WM_QUIT or a failed retrieval, then the notifications are unregistered. Returns 0.
// A class or window that cannot be made is logged and ends the thread at once.
w32::DWORD device_event_window_thread(w32::HANDLE kernel_handle);

// Starts the thread with the kernel driver's native handle. False when one already runs.
bool start_device_event_window_thread(w32::HANDLE kernel_handle);

// Posts WM_QUIT to the hidden window (once the thread has made it, or failed to) and waits for
// the thread. Nothing when no thread runs.
void stop_device_event_window_thread();

}  // namespace zolva
