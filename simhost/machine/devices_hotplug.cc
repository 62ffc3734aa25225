// Surprise removal, arrival and reseat of disks and of controllers on the product driver
// (`zolva-simhost hotremove|hotplug|reseat`): state.json `unplugged`.
#include <optional>
#include <string>

#include "simhost/machine/devices.h"
#include "simhost/machine/devices_internal.h"
#include "simhost/machine/machine.h"
#include "simhost/machine/notify_bus.h"

namespace simhost {

using nlohmann::json;
using namespace devices_internal;

namespace {

// The disk id a hot-plug key names, among all disks (present or not).
std::optional<DiskNode> disk_for_key(const Machine& m, const std::string& key) {
  json s = m.state().read();
  s.erase("unplugged");
  for (auto& d : build_disks(m, s, nullptr, backing_sizes(storage_config(m))))
    if (d.id == key || d.id == "nvme:" + key || std::to_string(d.number) == key ||
        lower(d.interface_path) == lower(key))
      return d;
  return std::nullopt;
}

// Marks the controller `name` on the product driver removed or back; false when it is no such
// controller or already so.
bool set_controller_plugged(const Machine& m, const std::string& name, bool plugged) {
  bool done = false;
  m.state().update([&](json& s) {
    std::optional<NvmeControllerNode> c;
    const auto table = build_controllers(m, s);
    for (const auto& n : table->nodes)
      if (n.config.name == name) c = n;
    if (!c || c->binding != NvmeBinding::kProduct || c->present == plugged) return;
    json& u = s["unplugged"];
    if (!u.is_array()) u = json::array();
    if (plugged) {
      json keep = json::array();
      for (const auto& e : u)
        if (e != "nvme:" + name) keep.push_back(e);
      u = keep;
    } else {
      u.push_back("nvme:" + name);
    }
    done = true;
  });
  return done;
}

}  // namespace

bool hot_remove(const Machine& m, const std::string& key) {
  auto d = disk_for_key(m, key);
  if (!d || !find_disk_by_id(m, d->id)) return false;
  m.state().update([&](json& s) {
    if (!s["unplugged"].is_array()) s["unplugged"] = json::array();
    s["unplugged"].push_back(d->id);
  });
  post_device_event(m,
                    DeviceEvent{"removal", kDiskInterfaceGuid, d->interface_path, "", "", -1, {}});
  return true;
}

bool hot_remove_controller(const Machine& m, const std::string& name) {
  return set_controller_plugged(m, name, false);
}

bool hot_plug_controller(const Machine& m, const std::string& name) {
  return set_controller_plugged(m, name, true);
}

bool hot_plug(const Machine& m, const std::string& key) {
  auto d = disk_for_key(m, key);
  if (!d || find_disk_by_id(m, d->id)) return false;
  bool was = false;
  m.state().update([&](json& s) {
    if (!s["unplugged"].is_array()) return;
    json keep = json::array();
    for (const auto& u : s["unplugged"])
      if (u == d->id)
        was = true;
      else
        keep.push_back(u);
    s["unplugged"] = keep;
  });
  if (!was) return false;  // e.g. an NVMe disk whose controller is on the product driver
  post_device_event(m,
                    DeviceEvent{"arrival", kDiskInterfaceGuid, d->interface_path, "", "", -1, {}});
  return true;
}

bool reseat(const Machine& m, const std::string& key) {
  auto d = disk_for_key(m, key);
  if (!d || !find_disk_by_id(m, d->id)) return false;
  post_device_event(m,
                    DeviceEvent{"arrival", kDiskInterfaceGuid, d->interface_path, "", "", -1, {}});
  return true;
}

}  // namespace simhost
