#pragma once

// Console mode's receiver of device notifications: a thread that owns a hidden "window"
// (a message queue standing for the window of class "ConsoleRegisterDeviceEvents"),
// registers the notifications for it and dispatches each arriving message to
// DeviceEventWndProc until it is told to quit.

#include <cstddef>
#include <cstdint>

#include "simhost/w32/notify.h"
#include "simhost/w32/types.h"

namespace zolva {

inline constexpr w32::UINT WM_POWERBROADCAST = 0x0218;
inline constexpr w32::UINT WM_DEVICECHANGE = 0x0219;

// The hidden window's procedure: WM_DEVICECHANGE with arrival, removal or a custom event
// goes to HandleDeviceEvent, WM_POWERBROADCAST to HandlePowerEvent; 0 for these messages.
int64_t DeviceEventWndProc(w32::UINT message, uint64_t wparam, const void* lparam);

// Starts the thread with the kernel driver's native handle. False when one already runs.
bool start_device_event_window_thread(w32::HANDLE kernel_handle);

// Service mode's device work: the same thread and queue without a window of its own. The
// service's control handler hands each device event in (post_device_work) and returns, so
// that the control thread is free for the next control, a stop above all, while the device
// work runs. False when a thread already runs.
bool start_device_work_thread();
// Queues a device event for the running thread (the record is copied); false when no thread
// runs (the caller then handles it itself).
bool post_device_work(w32::DWORD event_type, const w32::DEV_BROADCAST_HDR* record);

// A stop goes ahead of queued device work: hold_device_work lets the event being handled end
// and takes no further one; release_device_work goes on (the stop was refused);
// drop_device_work discards what waits and every later event (the service goes down) and
// returns how many it discarded. Nothing when no thread runs.
void hold_device_work();
void release_device_work();
size_t drop_device_work();

// Asks the thread to quit (also when it has not yet created its window) and waits for it;
// the events still queued are handled first (none once dropped). The window thread unregisters
// the notifications before it ends. Nothing when no thread runs.
void stop_device_event_window_thread();

}  // namespace zolva
