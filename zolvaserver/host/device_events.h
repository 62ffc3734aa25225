#pragma once

// Device and power notifications: registration for the disk interface class and the
// kernel driver's custom event, their decoding, and forwarding to the management service
// through the service body.

#include <atomic>

#include "scm/scm.h"
#include "w32/w32.h"

namespace zolva {

// Console mode's hidden window (null until its thread has created it); the recipient of
// the registrations when no status handle is set.
extern std::atomic<w32::HWND> device_event_window;

// The kernel driver's custom event {9D2104EF-8E64-4B61-B1BE-8A0A7ED85239}.
inline constexpr w32::GUID GUID_ZOLVA_EVENT = {
    0x9D2104EF, 0x8E64, 0x4B61, {0xB1, 0xBE, 0x8A, 0x0A, 0x7E, 0xD8, 0x52, 0x39}};

// Registers both notifications for status_handle (service mode) or device_event_window
// (console mode). False after logging when one fails; a failed driver-handle registration
// also drops the disk-interface registration, so nothing is left registered.
bool RegisterDeviceEvents(w32::HANDLE kernel_handle);

// Unregisters the driver-handle notification, then the disk-interface one, each only when
// registered, and clears their handles. Safe to call more than once and from any thread.
void UnregisterDeviceEvents();

// Decodes one device notification (its size taken from dbch_size, never read beyond) and
// forwards it through the service body.
void HandleDeviceEvent(w32::DWORD event_type, const w32::DEV_BROADCAST_HDR* header);

// Logs suspend and resume; nothing else.
void HandlePowerEvent(w32::DWORD event_type, const void* data);

// Whether each notification is registered now (tests).
bool disk_notification_registered();
bool driver_notification_registered();

}  // namespace zolva
