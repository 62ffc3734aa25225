#pragma once

// Console mode's receiver of device notifications: a thread that owns a hidden "window"
// (a message queue standing for the window of class "ConsoleRegisterDeviceEvents"),
// registers the notifications for it and dispatches each arriving message to
// DeviceEventWndProc until it is told to quit.

#include <cstdint>

#include "simhost/w32/types.h"

namespace zolva {

inline constexpr w32::UINT WM_POWERBROADCAST = 0x0218;
inline constexpr w32::UINT WM_DEVICECHANGE = 0x0219;

// The hidden window's procedure: WM_DEVICECHANGE with arrival, removal or a custom event
// goes to HandleDeviceEvent, WM_POWERBROADCAST to HandlePowerEvent; 0 for these messages.
int64_t DeviceEventWndProc(w32::UINT message, uint64_t wparam, const void* lparam);

// Starts the thread with the kernel driver's native handle. False when one already runs.
bool start_device_event_window_thread(w32::HANDLE kernel_handle);

// Asks the thread to quit (also when it has not yet created its window) and waits for it;
// it unregisters the notifications before it ends. Nothing when no thread runs.
void stop_device_event_window_thread();

}  // namespace zolva
