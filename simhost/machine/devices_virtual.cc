// The kernel driver's virtual-drive disks: added with their image and designators, removed
// with or without the image.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "simhost/machine/devices.h"
#include "simhost/machine/devices_internal.h"
#include "simhost/machine/journal.h"
#include "simhost/machine/machine.h"
#include "simhost/machine/notify_bus.h"

namespace simhost {

using nlohmann::json;
using namespace devices_internal;

namespace {

// The bytes are stored as hex text because JSON has no binary type.
json designators_to_json(const std::vector<Designator>& ds) {
  json a = json::array();
  for (const auto& d : ds)
    a.push_back({{"type", d.type},
                 {"code_set", d.code_set},
                 {"association", d.association},
                 {"hex", to_hex(d.bytes.data(), d.bytes.size())}});
  return a;
}

}  // namespace

// Checks the request, makes the image, records the disk and only then announces it, so the arrival
// event carries the path of a disk that is already in the view.
DiskNode add_virtual_disk(const Machine& m, const VirtualDiskSpec& want) {
  // The id becomes part of the image's file name and of the state keys, so path separators and
  // dots are refused.
  if (want.id.empty() || want.id.size() > 64 ||
      !std::all_of(want.id.begin(), want.id.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
      }))
    throw MachineError(fmt::format("bad virtual disk id '{}'", want.id));
  if (want.size == 0 || want.size % 512)
    throw MachineError(fmt::format("bad virtual disk size {}", want.size));
  std::vector<Designator> ds = want.designators;
  if (ds.empty()) {
    // Four fixed bytes and twelve from a hash of the id, so the same id gives the same designator
    // each time. The hash has only eight bytes, so bytes 8 to 11 reuse its first four; the XOR
    // with the position makes them differ.
    Designator naa{1, 3, 0, {0x6a, 0x0c, 0x01, 0x5a}};
    uint64_t h = 1469598103934665603ull;
    for (char c : want.id) h = (h ^ static_cast<uint8_t>(c)) * 1099511628211ull;
    for (int b = 0; b < 12; ++b)
      naa.bytes.push_back(static_cast<uint8_t>(h >> ((b % 8) * 8)) ^ static_cast<uint8_t>(b));
    ds.push_back(naa);
  }
  // Added after the default is chosen, so a name string alone does not suppress the default
  // designator.
  if (!want.name_string.empty())
    ds.push_back({3, 8, 0, std::vector<uint8_t>(want.name_string.begin(), want.name_string.end())});
  make_image(m.file("images/vd-" + want.id + ".img"), want.size);
  m.state().update([&](json& s) {
    json& v = s["virtual_disks"];
    if (!v.is_object()) v = json::object();
    if (v.contains(want.id)) throw MachineError(fmt::format("virtual disk '{}' exists", want.id));
    v[want.id] = {{"size", want.size},
                  {"serial", want.serial},
                  {"designators", designators_to_json(ds)},
                  {"numa_node", want.numa_node}};
    // A reboot removes the virtual disks that have an owner and leaves those without one.
    if (!want.owner.empty()) v[want.id]["owner"] = want.owner;
    assign_number(s, "vd:" + want.id);
  });
  auto d = find_disk_by_id(m, "vd:" + want.id);
  DeviceEvent ev{"arrival", kDiskInterfaceGuid, d->interface_path, "", "", -1, {}};
  post_device_event(m, ev);
  return *d;
}

// The node is fetched first because its path and image are still needed once the state entries are
// gone. An unknown id returns false and posts nothing.
bool remove_virtual_disk(const Machine& m, const std::string& id, bool delete_image) {
  auto d = find_disk_by_id(m, "vd:" + id);
  if (!d) return false;
  m.state().update([&](json& s) {
    if (s.contains("virtual_disks")) s["virtual_disks"].erase(id);
    // Frees the number for the next disk. Dropping the attributes and cache settings too keeps a
    // later disk with this id from inheriting them.
    if (s.contains("disk_numbers")) s["disk_numbers"].erase("vd:" + id);
    if (s.contains("disk_attributes")) s["disk_attributes"].erase("vd:" + id);
    if (s.contains("disk_cache")) s["disk_cache"].erase("vd:" + id);
  });
  if (delete_image) ::unlink(d->image.c_str());
  DeviceEvent ev{"removal", kDiskInterfaceGuid, d->interface_path, "", "", -1, {}};
  post_device_event(m, ev);
  return true;
}

}  // namespace simhost
