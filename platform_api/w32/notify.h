// Device notifications: RegisterDeviceNotificationW and the DEV_BROADCAST records, delivered
// from the machine's notification bus (simhost/machine/notify_bus.h) on a thread of their own,
// one at a time and in the order posted.
//
// A window (DEVICE_NOTIFY_WINDOW_HANDLE; it must be a window, window.h) receives WM_DEVICECHANGE
// through its thread's message loop. A service status handle receives through the sink its
// owner set with detail::set_notification_sink (the service-control part does that); events for
// a service without a sink are dropped.
#pragma once

#include <cstddef>
#include <functional>

#include "w32/errors.h"
#include "w32/types.h"

namespace w32 {

using HDEVNOTIFY = void*;

constexpr DWORD DBT_DEVICEARRIVAL = 0x8000;
constexpr DWORD DBT_DEVICEREMOVECOMPLETE = 0x8004;
constexpr DWORD DBT_CUSTOMEVENT = 0x8006;
constexpr DWORD DBT_DEVNODES_CHANGED = 0x0007;
constexpr DWORD DBT_DEVTYP_DEVICEINTERFACE = 5;
constexpr DWORD DBT_DEVTYP_HANDLE = 6;
constexpr DWORD DEVICE_NOTIFY_WINDOW_HANDLE = 0x0;
constexpr DWORD DEVICE_NOTIFY_SERVICE_HANDLE = 0x1;
constexpr DWORD DEVICE_NOTIFY_ALL_INTERFACE_CLASSES = 0x4;

struct DEV_BROADCAST_HDR {
  DWORD dbch_size;
  DWORD dbch_devicetype;
  DWORD dbch_reserved;
};
static_assert(sizeof(DEV_BROADCAST_HDR) == 12);

struct DEV_BROADCAST_DEVICEINTERFACE_W {
  DWORD dbcc_size;
  DWORD dbcc_devicetype;
  DWORD dbcc_reserved;
  GUID dbcc_classguid;
  WCHAR dbcc_name[1];
};
static_assert(sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) == 32);
static_assert(offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) == 28);

struct DEV_BROADCAST_HANDLE {
  DWORD dbch_size;
  DWORD dbch_devicetype;
  DWORD dbch_reserved;
  HANDLE dbch_handle;
  HDEVNOTIFY dbch_hdevnotify;
  GUID dbch_eventguid;
  LONG dbch_nameoffset;
  BYTE dbch_data[1];
};
static_assert(sizeof(DEV_BROADCAST_HANDLE) == 56);
static_assert(offsetof(DEV_BROADCAST_HANDLE, dbch_handle) == 16);
static_assert(offsetof(DEV_BROADCAST_HANDLE, dbch_data) == 52);

// filter: a DEV_BROADCAST_DEVICEINTERFACE_W (dbcc_size at least 32) or a DEV_BROADCAST_HANDLE
// (dbch_size at least 40, an open handle). Null with the last error on failure.
HDEVNOTIFY RegisterDeviceNotificationW(HANDLE recipient, LPVOID filter, DWORD flags);
BOOL UnregisterDeviceNotification(HDEVNOTIFY handle);

namespace detail {
// Where the notifications of one recipient go: (event type, the DEV_BROADCAST record). The
// record lives for the call only. An empty function removes the sink.
using NotificationSink = std::function<void(DWORD event_type, const DEV_BROADCAST_HDR* record)>;
void set_notification_sink(HANDLE recipient, NotificationSink sink);
// Starts this process's listener on the machine's notification bus (a window's broadcasts need
// it); nothing without a machine or when it already listens.
void listen_for_broadcasts();
}  // namespace detail

}  // namespace w32
