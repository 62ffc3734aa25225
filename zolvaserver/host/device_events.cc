/*
 * Turns raw device notifications into calls on the service body, and holds the two registrations
 * that make them arrive. HandleDeviceEvent checks the header and picks a decoder by device type;
 * the decoder reads fields by byte offset within the stated size, logs the event, and forwards it
 * if a service body is set. Registration and removal share two atomic slots, where null means not
 * registered, so that they may run on different threads.
 */
#include "zolvaserver/host/device_events.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <cstring>
#include <string>

#include "zolvaserver/host/host_state.h"
#include "zolvaserver/host/service_body.h"

namespace zolva {

std::atomic<w32::HWND> device_event_window{nullptr};

namespace {

std::atomic<w32::HDEVNOTIFY> disk_notify_handle{nullptr};
std::atomic<w32::HDEVNOTIFY> driver_notify_handle{nullptr};

// Byte offsets in a DEV_BROADCAST_HANDLE notification: the event GUID, and the
// DriverEvent payload (event code, then the NQN up to its zero byte).
constexpr size_t kEventGuidOffset = offsetof(w32::DEV_BROADCAST_HANDLE, dbch_eventguid);
constexpr size_t kEventCodeOffset = offsetof(w32::DEV_BROADCAST_HANDLE, dbch_data);
// With 8-byte handles the event code lies at byte 52 and the NQN starts at byte 56.
constexpr size_t kNqnOffset = kEventCodeOffset + 4;

void unregister(std::atomic<w32::HDEVNOTIFY>& slot) {
  // The exchange empties the slot and takes the handle in one step, so two threads that unregister
  // at once cannot both release it.
  w32::HDEVNOTIFY handle = slot.exchange(nullptr);
  if (handle != nullptr) w32::UnregisterDeviceNotification(handle);
}

void handle_driver_event(w32::DWORD event_type, const uint8_t* bytes, size_t size) {
  std::string nqn;
  // The name may lack its zero byte, so the record's size bounds the search: with size 61 at most
  // 61 - 56 = 5 characters are read. A record that ends at or before byte 56 leaves the name
  // empty.
  if (size > kNqnOffset) {
    const char* text = reinterpret_cast<const char*>(bytes + kNqnOffset);
    nqn.assign(text, strnlen(text, size - kNqnOffset));
  }
  // Logged ahead of the checks below, so that an event with another GUID or type still leaves a
  // trace.
  spdlog::debug("HandleDeviceEvent: evType {} nqn {}", event_type, nqn);
  if (event_type != w32::DBT_CUSTOMEVENT || size < kEventGuidOffset + sizeof(w32::GUID)) return;
  w32::GUID guid;
  std::memcpy(&guid, bytes + kEventGuidOffset, sizeof(guid));
  if (!(guid == GUID_ZOLVA_EVENT)) return;
  uint32_t code = 0;
  // A record that holds the GUID but ends before byte 56 is still forwarded, with code 0.
  if (size >= kEventCodeOffset + 4) std::memcpy(&code, bytes + kEventCodeOffset, 4);
  spdlog::info("ZOLVA event {} nqn {}", code, nqn);
  if (ServiceBody* body = service_body()) body->handle_pd_error(code, nqn);
}

void handle_interface_event(w32::DWORD event_type, const uint8_t* bytes, size_t size) {
  const size_t name_offset = offsetof(w32::DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
  std::string path;
  // Stops at the zero character or the last whole one; an odd byte at the end is ignored.
  for (size_t at = name_offset; at + 2 <= size; at += 2) {
    w32::WCHAR c;
    std::memcpy(&c, bytes + at, 2);
    if (c == 0) break;
    path += static_cast<char>(c & 0xFF);  // the low byte of each character
  }
  spdlog::debug("HandleDeviceEvent: evType {} devpath {}", event_type, path);
  ServiceBody* body = service_body();
  if (body == nullptr) return;
  if (event_type == w32::DBT_DEVICEREMOVECOMPLETE) {
    body->handle_disk_removed(path);
  } else if (event_type == w32::DBT_DEVICEARRIVAL) {
    std::string identity;
    // The subsystem is announced before its disk. A negative result from identify_disk skips only
    // the subsystem; the disk is still added.
    if (body->identify_disk(path, identity) >= 0) body->handle_nvme_subsys_added(identity);
    body->handle_disk_added(path);
  }
}

}  // namespace

bool RegisterDeviceEvents(w32::HANDLE kernel_handle) {
  w32::SERVICE_STATUS_HANDLE service = status_handle.load();
  // Recipient and flags must name the same kind of handle, so both follow from the single load of
  // status_handle above. Without a status handle the window must already be stored in
  // device_event_window.
  w32::HANDLE recipient =
      service != nullptr ? static_cast<w32::HANDLE>(service) : device_event_window.load();
  const w32::DWORD flags =
      service != nullptr ? w32::DEVICE_NOTIFY_SERVICE_HANDLE : w32::DEVICE_NOTIFY_WINDOW_HANDLE;

  w32::DEV_BROADCAST_DEVICEINTERFACE_W disk{};
  disk.dbcc_size = sizeof(disk);
  disk.dbcc_devicetype = w32::DBT_DEVTYP_DEVICEINTERFACE;
  disk.dbcc_classguid = w32::GUID_DEVINTERFACE_DISK;
  w32::HDEVNOTIFY disk_handle = w32::RegisterDeviceNotificationW(recipient, &disk, flags);
  if (disk_handle == nullptr) {
    spdlog::error("Failed register disk device interface notify");
    return false;
  }
  // Stored before the second registration is tried, because the failure path below releases it
  // through this slot.
  disk_notify_handle = disk_handle;

  w32::DEV_BROADCAST_HANDLE driver{};
  driver.dbch_size = sizeof(driver);
  driver.dbch_devicetype = w32::DBT_DEVTYP_HANDLE;
  // Ties the registration to the open driver device, where the disk registration covers a whole
  // interface class.
  driver.dbch_handle = kernel_handle;
  driver.dbch_eventguid = GUID_ZOLVA_EVENT;
  w32::HDEVNOTIFY driver_handle = w32::RegisterDeviceNotificationW(recipient, &driver, flags);
  if (driver_handle == nullptr) {
    spdlog::error("Failed register device interface notify");
    unregister(disk_notify_handle);  // leave nothing registered behind a failure
    return false;
  }
  driver_notify_handle = driver_handle;
  return true;
}

void UnregisterDeviceEvents() {
  unregister(driver_notify_handle);
  unregister(disk_notify_handle);
}

void HandleDeviceEvent(w32::DWORD event_type, const w32::DEV_BROADCAST_HDR* header) {
  if (header == nullptr) return;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(header);
  // This size bounds every later read, so the caller's buffer must really hold dbch_size bytes.
  const size_t size = header->dbch_size;
  if (size < sizeof(w32::DEV_BROADCAST_HDR)) return;
  if (header->dbch_devicetype == w32::DBT_DEVTYP_HANDLE)
    handle_driver_event(event_type, bytes, size);
  else if (header->dbch_devicetype == w32::DBT_DEVTYP_DEVICEINTERFACE)
    handle_interface_event(event_type, bytes, size);
}

void HandlePowerEvent(w32::DWORD event_type, const void* /*data*/) {
  if (event_type == w32::PBT_APMSUSPEND)
    spdlog::debug("HandlePowerEvent PBT_APMSUSPEND");
  else if (event_type == w32::PBT_APMRESUMESUSPEND)
    spdlog::debug("HandlePowerEvent PBT_APMRESUMESUSPEND");
}

bool disk_notification_registered() {
  return disk_notify_handle.load() != nullptr;
}
// RegisterDeviceEvents fills this slot last, so true after a fresh registration means that the
// disk notification was registered as well.
bool driver_notification_registered() {
  return driver_notify_handle.load() != nullptr;
}

}  // namespace zolva
