// NVMe controllers and their bindings: the controller view of one version of state.json, the
// move between the inbox and the product driver, the instance numbers the kernel driver
// uses.
#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <set>

#include "simhost/machine/devices.h"
#include "simhost/machine/devices_internal.h"
#include "simhost/machine/journal.h"
#include "simhost/machine/machine.h"
#include "simhost/machine/notify_bus.h"

namespace simhost {

using nlohmann::json;
using namespace devices_internal;

namespace {

// Serves the controller view of the current state snapshot, and rebuilds it when the cached table
// came from another snapshot.
std::shared_ptr<const ControllerTable> controller_table(const Machine& m) {
  auto s = m.state().snapshot();
  DeviceCache& cache = device_cache(m);
  {
    std::lock_guard<std::mutex> g(cache.mutex);
    // Snapshots are compared by pointer, not by content. The cache keeps its own reference to the
    // old one, so a new snapshot cannot turn up at the same address and pass for it.
    if (cache.ctrls && cache.ctrls_from == s) return cache.ctrls;
  }
  // Built with the mutex released, so two threads may each build a table. The later store wins,
  // and each caller still gets the table of its own snapshot.
  auto table = build_controllers(m, *s);
  std::lock_guard<std::mutex> g(cache.mutex);
  cache.ctrls_from = s;
  cache.ctrls = table;
  return table;
}

}  // namespace

namespace devices_internal {

// A missing entry, a missing member or any word but "product" reads as inbox. The contains()
// checks must come first, because operator[] on a const json needs the key to exist.
NvmeBinding binding_of(const json& s, const std::string& name) {
  if (s.contains("nvme_bindings") && s["nvme_bindings"].contains(name) &&
      s["nvme_bindings"][name].value("binding", "inbox") == "product")
    return NvmeBinding::kProduct;
  return NvmeBinding::kInbox;
}

DeviceCache& device_cache(const Machine& m) {
  auto p = m.derived("device-cache", [] {
    return std::static_pointer_cast<const void>(std::make_shared<DeviceCache>());
  });
  // Made non-const above; the Machine keeps it for its life.
  return *const_cast<DeviceCache*>(static_cast<const DeviceCache*>(p.get()));
}

// Works from the `s` it is given and bypasses the cache, so it can also run inside a state update
// on the json being changed. Every configured controller gets a node, pulled or not.
std::shared_ptr<const ControllerTable> build_controllers(const Machine& m, const json& s) {
  const StorageConfig& sc = storage_config(m);
  auto table = std::make_shared<ControllerTable>();
  for (uint32_t i = 0; i < sc.nvme.size(); ++i) {
    NvmeControllerNode n;
    n.config = sc.nvme[i];
    n.index = i;
    n.binding = binding_of(s, n.config.name);
    // Read whichever driver is bound: a move back to inbox leaves the number in state.json.
    if (s.contains("nvme_bindings") && s["nvme_bindings"].contains(n.config.name))
      n.instance = s["nvme_bindings"][n.config.name].value("instance", 0u);
    const auto& c = n.config;
    // Device and function share the last field, with the function in the low three bits. Segment
    // 0, bus 33, device 0, function 0 ends in 4&1021&0&0000 (0x1000 + 33); device 2, function 3
    // would end in 0013.
    n.instance_id =
        fmt::format("PCI\\VEN_{:04X}&DEV_{:04X}&SUBSYS_{:04X}{:04X}&REV_00\\4&{:X}&0&00{:02X}",
                    c.vendor_id, c.device_id, c.device_id, c.subsystem_vendor_id,
                    0x1000 + c.pci.segment * 256 + c.pci.bus, c.pci.device * 8 + c.pci.function);
    n.slot_instance_id = fmt::format(
        "PCI\\VEN_8086&DEV_347A&SUBSYS_00000000&REV_04\\3&{:X}&0&{:02X}",
        0x2000 + c.slot.segment * 256 + c.slot.bus, c.slot.device * 8 + c.slot.function);
    n.storport_path = interface_path_of(n.instance_id, kStoragePortInterfaceGuid);
    n.pdo_name = fmt::format("\\Device\\NTPNP_PCI{:04d}", 20 + i);
    n.image = nvme_image_path(m, i);
    // On unless state.json holds an explicit false for this controller.
    n.write_cache = !(s.contains("write_cache") && s["write_cache"].contains(c.name) &&
                      !s["write_cache"][c.name].get<bool>());
    // A pulled controller is gone from the machine whichever driver it was on: no driver can
    // be installed on it and no request reaches it until it is plugged again.
    if (s.contains("unplugged") && s["unplugged"].is_array())
      for (const auto& u : s["unplugged"])
        if (u == "nvme:" + c.name) n.present = false;
    // The three vectors are parallel: entry i of each belongs to controller i. The path has to be
    // read before the node is moved from.
    table->lower_storport.push_back(lower(n.storport_path));
    table->pci_text.push_back(c.pci.text());
    table->nodes.push_back(std::move(n));
  }
  return table;
}

}  // namespace devices_internal

const char* binding_name(NvmeBinding b) {
  return b == NvmeBinding::kProduct ? "product" : "inbox";
}

std::string NvmeControllerNode::driver_desc() const {
  return binding == NvmeBinding::kProduct ? "Zolva NVMe Controller"
                                          : "Standard NVM Express Controller";
}
std::string NvmeControllerNode::driver_inf_path() const {
  return binding == NvmeBinding::kProduct ? "oem7.inf" : "stornvme.inf";
}

std::vector<NvmeControllerNode> list_nvme_controllers(const Machine& m) {
  return controller_table(m)->nodes;
}

// The returned pointer shares ownership of the whole table while pointing at its nodes, so a
// caller's list outlives its replacement in the cache.
std::shared_ptr<const std::vector<NvmeControllerNode>> nvme_controllers(const Machine& m) {
  auto t = controller_table(m);
  return std::shared_ptr<const std::vector<NvmeControllerNode>>(t, &t->nodes);
}

// The first node that matches in any of the three ways wins: if controller 0 is named "1", the key
// "1" finds it and not controller 1.
std::optional<NvmeControllerNode> find_nvme_controller(const Machine& m, const std::string& key) {
  auto t = controller_table(m);
  const std::string lkey = lower(key);
  for (size_t i = 0; i < t->nodes.size(); ++i) {
    const auto& n = t->nodes[i];
    if (n.config.name == key || t->pci_text[i] == lkey || std::to_string(n.index) == key) return n;
  }
  return std::nullopt;
}

std::optional<NvmeControllerNode> find_nvme_controller_by_path(const Machine& m,
                                                               const std::string& storport_path) {
  auto t = controller_table(m);
  const std::string want = lower(storport_path);
  for (size_t i = 0; i < t->nodes.size(); ++i)
    if (t->lower_storport[i] == want) return t->nodes[i];
  return std::nullopt;
}

std::string nvme_image_path(const Machine& m, uint32_t index) {
  const StorageConfig& sc = storage_config(m);
  if (index >= sc.nvme.size()) return "";
  return m.file("images/" + sc.nvme[index].name + ".img");
}

// Entries that are not unsigned numbers are skipped. A controller back on the inbox driver still
// counts, since its instance stays recorded.
std::set<uint32_t> used_driver_instances(const json& s) {
  std::set<uint32_t> used;
  if (s.contains("nvme_bindings") && s["nvme_bindings"].is_object())
    for (const auto& [name, e] : s["nvme_bindings"].items())
      if (e.is_object() && e.contains("instance") && e["instance"].is_number_unsigned())
        used.insert(e["instance"].get<uint32_t>());
  if (s.contains("kdriver_ids") && s["kdriver_ids"].is_array())
    for (const auto& e : s["kdriver_ids"])
      if (e.is_object() && e.contains("id") && e["id"].is_number_unsigned())
        used.insert(e["id"].get<uint32_t>());
  return used;
}

void set_nvme_binding(const Machine& m, uint32_t index, NvmeBinding binding) {
  auto ctrls = list_nvme_controllers(m);
  if (index >= ctrls.size()) throw MachineError(fmt::format("no NVMe controller {}", index));
  const auto& c = ctrls[index];
  if (c.binding == binding) return;
  // Looked up before the update: once the controller is on the product driver its disk leaves the
  // view, and the path for the removal event with it.
  std::optional<DiskNode> old_disk;
  if (binding == NvmeBinding::kProduct) old_disk = find_disk_by_id(m, "nvme:" + c.config.name);
  m.state().update([&](json& s) {
    json& b = s["nvme_bindings"];
    if (!b.is_object()) b = json::object();
    json& e = b[c.config.name];
    if (!e.is_object()) e = json::object();
    e["binding"] = binding_name(binding);
    if (binding == NvmeBinding::kProduct && !e.contains("instance")) {
      // The driver numbers all its objects from one pool: a block or fake drive's id is as
      // taken as another controller's.
      const std::set<uint32_t> used = used_driver_instances(s);
      // Gaps are filled first: with 0 and 2 taken this gives 1. Picking and storing happen in one
      // state update, and a controller that already has an instance keeps it.
      uint32_t n = 0;
      while (used.count(n)) ++n;
      e["instance"] = n;
    }
    // Only matters for a controller that never had a disk number; an existing one is kept, so the
    // disk returns under its old number.
    if (binding == NvmeBinding::kInbox) assign_number(s, "nvme:" + c.config.name);
  });
  m.journal().record("nvme.binding", {{"controller", c.config.name}},
                     {{"binding", binding_name(binding)}});
  DeviceEvent ev;
  ev.interface_class = kDiskInterfaceGuid;
  if (binding == NvmeBinding::kProduct) {
    // With no disk in view before the move there is nothing to announce, but the binding and its
    // journal entry stand.
    if (!old_disk) return;
    ev.kind = "removal";
    ev.path = old_disk->interface_path;
  } else {
    auto d = find_disk_by_id(m, "nvme:" + c.config.name);
    if (!d) return;
    ev.kind = "arrival";
    ev.path = d->interface_path;
  }
  // Posted after the state change, so a listener that looks at the machine on this event finds the
  // new binding.
  post_device_event(m, ev);
}

}  // namespace simhost
