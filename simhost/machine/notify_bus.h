// The notification bus: device arrival/removal and custom device events, from any process of
// the machine to every process that listens.
//
// Each listening process binds a Unix datagram socket run/notify-<pid>.sock; post() sends one
// datagram (a JSON text) to every socket in run/ (sockets of ended processes are removed), so
// `zolva-simhost hotplug` in another process reaches a running service. A listener delivers the
// events of one sender in the order they were posted, on its own thread (asynchronously to the
// poster, also inside one process).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace simhost {

class Machine;

// One event. kind "arrival" / "removal": interface (class GUID text, lower case
// "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}") and path (interface path). kind "custom": device
// (the target device's name, e.g. the kernel driver's "\\.\ZolvaCtl"), guid (event GUID text),
// name_offset (LONG, -1 for none) and data (bytes). kind "power": power_event (the PBT_* number
// of a power broadcast, WM_POWERBROADCAST's wParam), for every window of a listening process.
struct DeviceEvent {
  std::string kind;
  std::string interface_class;
  std::string path;
  std::string device;
  std::string guid;
  int32_t name_offset = -1;
  std::vector<uint8_t> data;
  uint32_t power_event = 0;

  nlohmann::json to_json() const;
  static DeviceEvent from_json(const nlohmann::json& j);
};

inline constexpr const char* kDiskInterfaceGuid = "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
inline constexpr const char* kStoragePortInterfaceGuid = "{2accfe60-c130-11d2-b082-00a0c91efb8b}";

// Sends the event to every listener of the machine and records it in the journal ("notify").
// Never throws.
void post_device_event(const Machine& m, const DeviceEvent& e);
// DBT_CUSTOMEVENT on a device handle (DEV_BROADCAST_HANDLE): delivered to recipients that
// registered a handle filter on a handle of `device`.
void post_custom_event(const Machine& m, const std::string& device, const std::string& guid,
                       const std::vector<uint8_t>& data, int32_t name_offset = -1);
// A power broadcast (PBT_APMSUSPEND 4, PBT_APMRESUMESUSPEND 7, ...) to the windows of every
// listening process.
void post_power_event(const Machine& m, uint32_t power_event);

// The receiving end of one process. start() binds the socket; deliver runs on the listener's
// thread, one event at a time.
class NotifyListener {
 public:
  using Deliver = std::function<void(const DeviceEvent&)>;
  NotifyListener(std::string machine_root, Deliver deliver);
  ~NotifyListener();
  NotifyListener(const NotifyListener&) = delete;
  NotifyListener& operator=(const NotifyListener&) = delete;
  // Throws MachineError when the socket cannot be bound.
  void start();
  void stop();

 private:
  void run();
  std::string root_, socket_path_;
  Deliver deliver_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace simhost
