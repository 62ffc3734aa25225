// The disk nodes: the OS disk, the SCSI disks (image or backing), the NVMe disks of the inbox
// driver and the kernel driver's virtual-drive disks, one table per version of state.json and
// of the backings; lookups by id, number and interface path.
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "simhost/machine/devices.h"
#include "simhost/machine/devices_internal.h"
#include "simhost/machine/machine.h"
#include "simhost/machine/notify_bus.h"

namespace simhost {

using nlohmann::json;
using namespace devices_internal;

namespace {

// Cuts first and trims afterwards, so a space left at the cut goes too. Trimming must precede the
// replacement, or padding would turn into underscores: "SCSI DISK   " becomes "SCSI_DISK".
std::string id_part(const std::string& s, size_t n) {
  std::string r = trim_right(s.substr(0, std::min(n, s.size())));
  for (auto& c : r)
    if (c == ' ') c = '_';
  return r;
}

std::string read_id(const json& j, const char* k) {
  return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : "";
}

// Fills in what follows from the configuration; number, attributes and interface path are left to
// apply_state. serial_no keeps the instance ids of equal models apart: the first SCSI disk has 1
// and ends in "4&3001&0&000001". It comes from the list position, so reordering host.json changes
// these ids.
DiskNode scsi_node(const ScsiDiskConfig& c, DiskKind kind, const std::string& id, const Machine& m,
                   const std::string& image, uint32_t serial_no,
                   const std::optional<uint64_t>& backing) {
  DiskNode d;
  d.id = id;
  d.kind = kind;
  d.vendor = c.vendor;
  d.product = c.product;
  d.revision = c.revision;
  d.serial = c.serial;
  d.designators = c.designators;
  d.size = c.size;
  d.numa_node = c.numa_node;
  d.image = m.file(image);
  // The backing replaces both the image path and the size. The 0 can only reach the OS disk, which
  // stays listed; build_disks skips other disks without an opened backing.
  if (!c.backing.empty()) {
    d.image = c.backing;
    d.size = backing.value_or(0);
  }
  d.instance_id = fmt::format("SCSI\\Disk&Ven_{}&Prod_{}\\4&{:X}&0&{:06X}", id_part(c.vendor, 8),
                              id_part(c.product, 16), 0x3000 + serial_no, serial_no);
  d.friendly_name = trim_right(c.vendor) + " " + trim_right(c.product) + " SCSI Disk Device";
  return d;
}

// A disk without an entry keeps number 0 for the moment, which is why build_disks reports missing
// numbers separately. In the attributes, bit 0 is offline and bit 1 is read-only, so 3 means both.
void apply_state(DiskNode& d, const json& s) {
  if (s.contains("disk_numbers") && s["disk_numbers"].contains(d.id))
    d.number = s["disk_numbers"][d.id].get<uint32_t>();
  if (s.contains("disk_attributes") && s["disk_attributes"].contains(d.id)) {
    uint64_t a = s["disk_attributes"][d.id].get<uint64_t>();
    d.offline = a & 1;
    d.readonly = a & 2;
  }
  d.interface_path = interface_path_of(d.instance_id, kDiskInterfaceGuid);
}

// lower_paths runs parallel to disks, index by index, so it must be filled after the sort.
// find_disk_by_path depends on that pairing.
std::shared_ptr<const DiskTable> make_disk_table(std::vector<DiskNode> disks) {
  std::sort(disks.begin(), disks.end(),
            [](const DiskNode& a, const DiskNode& b) { return a.number < b.number; });
  auto t = std::make_shared<DiskTable>();
  t->disks = std::move(disks);
  for (const auto& d : t->disks) t->lower_paths.push_back(lower(d.interface_path));
  return t;
}

// The present disk nodes: one table per version of state.json and of the backings (this is
// the hot path of every device-level call).
std::shared_ptr<const DiskTable> disk_table(const Machine& m) {
  // Backings can change without any write to state.json, so their sizes are measured on every call
  // and compared along with the snapshot.
  auto s = m.state().snapshot();
  BackingSizes backings = backing_sizes(storage_config(m));
  DeviceCache& cache = device_cache(m);
  {
    // The lock covers only the comparison and, further down, the store. Two threads may therefore
    // build the same table at once; each returns one that matches its own snapshot, and the last
    // one stored stays.
    std::lock_guard<std::mutex> g(cache.mutex);
    if (cache.disks && cache.disks_from == s && cache.backings_from == backings) return cache.disks;
  }
  bool missing = false;
  auto disks = build_disks(m, *s, &missing, backings);
  if (missing) {
    // A disk authored after init: give it a number now, once.
    m.state().update([&](json& st) {
      for (const auto& d : disks) assign_number(st, d.id);
    });
    // The update has made snapshot s outdated, so the table is rebuilt from the new state and
    // returned without being cached; a later call stores it. The null pointer means that this pass
    // doesn't ask about numbers again.
    return make_disk_table(build_disks(m, m.state().read(), nullptr, backings));
  }
  auto table = make_disk_table(std::move(disks));
  std::lock_guard<std::mutex> g(cache.mutex);
  cache.disks_from = s;
  cache.backings_from = std::move(backings);
  cache.disks = table;
  return table;
}

}  // namespace

namespace devices_internal {

// Slot 0 is the OS disk and slot i + 1 is scsi[i]; build_disks indexes by this order. An empty
// value means either no backing or one that can't be opened, and only c.backing tells which.
BackingSizes backing_sizes(const StorageConfig& sc) {
  BackingSizes out;
  out.reserve(sc.scsi.size() + 1);
  auto one = [](const ScsiDiskConfig& c) {
    return c.backing.empty() ? std::nullopt : backing_size(c.backing);
  };
  out.push_back(one(sc.os_disk));
  for (const auto& d : sc.scsi) out.push_back(one(d));
  return out;
}

// Works from the given state alone and writes nothing. Nodes are gathered first, pulled ones
// dropped next, and numbers and attributes applied last.
std::vector<DiskNode> build_disks(const Machine& m, const json& s, bool* missing_number,
                                  const BackingSizes& backings) {
  const StorageConfig& sc = storage_config(m);
  std::vector<DiskNode> out;
  out.push_back(scsi_node(sc.os_disk, DiskKind::kOs, "os", m, "images/os.img", 0, backings[0]));
  for (uint32_t i = 0; i < sc.nvme.size(); ++i) {
    const auto& c = sc.nvme[i];
    // A controller on the product driver exposes no inbox disk, so it gets no node here.
    if (binding_of(s, c.name) != NvmeBinding::kInbox) continue;
    DiskNode d;
    d.id = "nvme:" + c.name;
    d.kind = DiskKind::kNvme;
    d.vendor = "NVMe";
    d.product = trim_right(c.model);  // Windows reports the model without its padding
    d.revision = c.firmware;
    d.serial = c.serial;
    d.designators = c.designators;
    d.size = c.size;
    d.sector_size = 1u << (c.lba_shift ? c.lba_shift : 9);
    d.numa_node = c.numa_node;
    d.image = m.file("images/" + c.name + ".img");
    d.controller = static_cast<int>(i);
    d.instance_id = fmt::format("SCSI\\Disk&Ven_NVMe&Prod_{}\\5&{:X}&0&000000",
                                id_part(c.model, 16), 0x4000 + i);
    d.friendly_name = trim_right(c.model);
    out.push_back(std::move(d));
  }
  for (uint32_t i = 0; i < sc.scsi.size(); ++i) {
    // A disk whose backing has gone is absent, like a pulled disk.
    if (!sc.scsi[i].backing.empty() && !backings[i + 1]) continue;
    out.push_back(scsi_node(sc.scsi[i], DiskKind::kScsi, "scsi:" + sc.scsi[i].name, m,
                            "images/" + sc.scsi[i].name + ".img", i + 1, backings[i + 1]));
  }
  if (s.contains("virtual_disks")) {
    uint32_t k = 0;
    for (auto it = s["virtual_disks"].begin(); it != s["virtual_disks"].end(); ++it, ++k) {
      const json& v = it.value();
      DiskNode d;
      d.id = "vd:" + it.key();
      d.kind = DiskKind::kVirtual;
      d.vendor = "Zolva";
      d.product = "Virtual Drive";
      d.revision = "1.0";
      d.serial = read_id(v, "serial");
      // A malformed stored designator throws under the name "virtual_disks.<id>", which stops the
      // whole table and not just this disk.
      d.designators =
          parse_designators(v.value("designators", json::array()), "virtual_disks." + it.key());
      d.size = v.value("size", 0ull);
      d.numa_node = v.value("numa_node", 0);
      d.image = m.file("images/vd-" + it.key() + ".img");
      d.instance_id =
          fmt::format("SCSI\\Disk&Ven_Zolva&Prod_Virtual_Drive\\6&{}&0&000000", it.key());
      d.friendly_name = "Zolva Virtual Drive SCSI Disk Device";
      out.push_back(std::move(d));
    }
  }
  // Pulled disks go before the numbering step, so they never cause a number to be assigned. Their
  // existing disk_numbers entries are not touched here.
  if (s.contains("unplugged") && s["unplugged"].is_array())
    out.erase(std::remove_if(out.begin(), out.end(),
                             [&](const DiskNode& d) {
                               for (const auto& u : s["unplugged"])
                                 if (u == d.id) return true;
                               return false;
                             }),
              out.end());
  for (auto& d : out) {
    apply_state(d, s);
    if (!(s.contains("disk_numbers") && s["disk_numbers"].contains(d.id)) && missing_number)
      *missing_number = true;
  }
  return out;
}

}  // namespace devices_internal

std::vector<DiskNode> list_disks(const Machine& m) {
  return disk_table(m)->disks;
}

std::shared_ptr<const std::vector<DiskNode>> disk_nodes(const Machine& m) {
  auto t = disk_table(m);
  // Points at the vector but shares ownership of the whole table, so the list stays valid for the
  // caller after the cache has moved on to a newer one.
  return std::shared_ptr<const std::vector<DiskNode>>(t, &t->disks);
}

// Returns a copy of the node, a picture of one state version that later changes do not reach.
std::optional<DiskNode> find_disk_by_id(const Machine& m, const std::string& id) {
  auto t = disk_table(m);
  for (const auto& d : t->disks)
    if (d.id == id) return d;
  return std::nullopt;
}
std::optional<DiskNode> find_disk_by_number(const Machine& m, uint32_t number) {
  auto t = disk_table(m);
  for (const auto& d : t->disks)
    if (d.number == number) return d;
  return std::nullopt;
}
std::optional<DiskNode> find_disk_by_path(const Machine& m, const std::string& path) {
  auto t = disk_table(m);
  // Only the wanted path is lowered per call; the nodes' paths were lowered once when the table
  // was built.
  const std::string want = lower(path);
  for (size_t i = 0; i < t->disks.size(); ++i)
    if (t->lower_paths[i] == want) return t->disks[i];
  return std::nullopt;
}

}  // namespace simhost
