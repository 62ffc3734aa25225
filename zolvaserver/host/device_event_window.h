#pragma once

// Console mode's receiver of device and power notifications: a thread that owns a hidden
// window of class "ConsoleRegisterDeviceEvents", registers the device notifications for it and
// runs the window's message loop, whose procedure (DeviceEventWndProc) hands each notification
// to HandleDeviceEvent or HandlePowerEvent, until the quit message arrives.

#include <cstddef>

#include "w32/w32.h"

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

// The device work: a thread and queue of their own that handle each device event in turn
// (HandleDeviceEvent). Service mode's control handler hands each device event in
// (post_device_work) and returns, so that the control thread is free for the next control, a
// stop above all, while the device work runs; console mode's window procedure does the same.
// False when the work thread already runs.
bool start_device_work_thread();
// Queues a device event for the work thread (the record is copied); false when it does not run
// (the caller then handles the event itself).
bool post_device_work(w32::DWORD event_type, const w32::DEV_BROADCAST_HDR* record);
// A stop goes ahead of queued device work: hold_device_work lets the event being handled end
// and takes no further one; release_device_work goes on (the stop was refused);
// drop_device_work discards what waits and every later event (the service goes down) and
// returns how many it discarded. Nothing when the work thread does not run.
void hold_device_work();
void release_device_work();
size_t drop_device_work();
// Posts WM_QUIT to the hidden window (once the thread has made it, or failed to) and waits for
// the thread; then ends the device work thread, once the events queued are handled (none once
// dropped). Nothing for a thread that does not run.
void stop_device_event_window_thread();

}  // namespace zolva
