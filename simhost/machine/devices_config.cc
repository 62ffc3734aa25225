// host.json's storage members: the NVMe controllers, SCSI disks, the OS disk and the volumes,
// parsed and checked once per Machine; the defaults of `zolva-simhost init`.
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <stdexcept>

#include "simhost/machine/devices.h"
#include "simhost/machine/devices_internal.h"
#include "simhost/machine/host_config.h"
#include "simhost/machine/journal.h"
#include "simhost/machine/machine.h"

namespace simhost {

using nlohmann::json;
using namespace devices_internal;

namespace {

using detail::fail;
using detail::text;

// Brings a text to exactly n bytes, as the fixed-width Identify fields need. The cut must come
// before the fill: with a longer text, n - s.size() would wrap around to a huge count.
std::string pad(std::string s, size_t n) {
  if (s.size() > n) s.resize(n);
  s.append(n - s.size(), ' ');
  return s;
}

// Refuses a member of the object `v` (at `member`) that is not among `known`: a misspelt knob
// would otherwise be stored and read by nothing.
void only_members(const json& v, const std::string& member,
                  std::initializer_list<const char*> known) {
  // Keys are compared exactly, case included, and the first stranger ends the parse. The reported
  // name carries the full path, so a typo in the first controller reads like "nvme[0].sise".
  // Callers check that v is an object before they come here.
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (std::none_of(known.begin(), known.end(), [&](const char* k) { return it.key() == k; }))
      fail(member + "." + it.key(), "unknown member");
  }
}

// Turns an address text into its four numbers. The text itself is not kept, so PciLocation::text()
// later gives one uniform spelling whatever the author wrote.
PciLocation parse_location(const json& v, const std::string& member) {
  PciDeviceConfig d;
  if (!parse_pci_address(text(v, member), &d))
    fail(member, "must be a PCI address \"DDDD:BB:DD.F\"");
  return PciLocation{d.domain, d.bus, d.device, d.function};
}

// The limit handed to parse_number is the whole 64-bit range, so only the lower bound and the
// multiple are decided here. With unit 4096 and min 134217728, the value 134217729 passes the
// bound but fails the multiple.
uint64_t size_member(const json& v, const std::string& member, uint64_t unit, uint64_t min) {
  uint64_t s = parse_number(v, member, ~0ull);
  if (s < min || s % unit)
    fail(member, fmt::format("must be at least {} and a multiple of {}", min, unit));
  return s;
}

// Builds one controller from entry i of the list. The index feeds the default name, address, slot,
// serial and EUI-64, so inserting an entry in front of others changes the identity of every later
// one that relies on defaults.
NvmeControllerConfig parse_nvme(const json& d, size_t i) {
  const std::string m = fmt::format("nvme[{}]", i);
  if (!d.is_object()) fail(m, "must be an object");
  only_members(d, m,
               {"name",
                "address",
                "slot",
                "numa_node",
                "vendor_id",
                "device_id",
                "subsystem_vendor_id",
                "oacs",
                "oncs",
                "serial",
                "model",
                "firmware",
                "subnqn",
                "version",
                "lba_shift",
                "size",
                "vwc",
                "dlfeat",
                "nn",
                "interface_active",
                "product_driver_compatible",
                "inbox_driver_compatible",
                "designators",
                "smart",
                "opal"});
  // The Opal values are read by the simulated kernel driver (its drives); their names here.
  if (d.contains("opal") && d["opal"].is_object())
    only_members(d["opal"], m + ".opal",
                 {"supported", "locked", "password", "answer_delay_ms", "base_comid",
                  "tper_session", "set_status", "malformed"});
  // From here on c holds the defaults of NvmeControllerConfig, and each step below replaces a
  // field only when its member is present.
  NvmeControllerConfig c;
  c.name = d.contains("name") ? text(d["name"], m + ".name") : fmt::format("nvme{}", i);
  // The default puts each controller on its own bus: index 2 gets 0000:22:00.0.
  c.pci = d.contains("address") ? parse_location(d["address"], m + ".address")
                                : PciLocation{0, static_cast<uint32_t>(0x20 + i), 0, 0};
  // A PCI bus has 32 device numbers, so default slots move to the next bus after 32 controllers:
  // index 33 gets bus 0x17, device 1. The segment follows the controller's own address, which is
  // why the address is parsed first.
  c.slot = d.contains("slot") ? parse_location(d["slot"], m + ".slot")
                              : PciLocation{c.pci.segment, static_cast<uint32_t>(0x16 + i / 32),
                                            static_cast<uint32_t>(i % 32), 0};
  if (d.contains("numa_node"))
    c.numa_node = static_cast<int32_t>(parse_number(d["numa_node"], m + ".numa_node", 63));
  // Leaves out untouched when the member is missing, and bounds the value to 0xFFFF so that the
  // cast cannot cut bits off.
  auto u16 = [&](const char* k, uint16_t& out) {
    if (d.contains(k)) out = static_cast<uint16_t>(parse_number(d[k], m + "." + k, 0xFFFF));
  };
  u16("vendor_id", c.vendor_id);
  u16("device_id", c.device_id);
  u16("subsystem_vendor_id", c.subsystem_vendor_id);
  u16("oacs", c.oacs);
  u16("oncs", c.oncs);
  // Stored at the full field width: index 2 without a serial gives "SIMNVME000002" followed by
  // seven spaces. Code that wants the bare text has to trim it.
  c.serial =
      pad(d.contains("serial") ? text(d["serial"], m + ".serial") : fmt::format("SIMNVME{:06d}", i),
          20);
  c.model = pad(d.contains("model") ? text(d["model"], m + ".model") : "Simhost NVMe SSD", 40);
  c.firmware = pad(d.contains("firmware") ? text(d["firmware"], m + ".firmware") : "1.0.0", 8);
  // An authored empty text is kept as empty. Only a missing member gets the default below, which
  // uses the trimmed serial because the padding must not end up inside the NQN.
  if (d.contains("subnqn")) {
    c.subnqn = text(d["subnqn"], m + ".subnqn");
    if (c.subnqn.size() > 256) fail(m + ".subnqn", "is longer than 256 bytes");
  } else {
    c.subnqn = "nqn.2024-01.org.simhost:nvme:" + trim_right(c.serial);
  }
  if (d.contains("version"))
    c.version = static_cast<uint32_t>(parse_number(d["version"], m + ".version", 0xFFFFFFFF));
  if (d.contains("lba_shift")) {
    // Accepts 0 and 9 to 16. parse_number enforces the upper end, the next line closes the gap
    // from 1 to 8.
    c.lba_shift = static_cast<uint32_t>(parse_number(d["lba_shift"], m + ".lba_shift", 16));
    if (c.lba_shift != 0 && c.lba_shift < 9) fail(m + ".lba_shift", "must be 0 or 9 to 16");
  }
  // An exponent of 0 counts as 512-byte blocks here, the same mapping that build_disks uses for
  // the sector size; change both together. This has to follow the lba_shift step, since the size
  // check depends on it.
  const uint64_t block = 1ull << (c.lba_shift ? c.lba_shift : 9);
  // The unit is the larger of the block and 4096: exponent 9 still asks for multiples of 4096,
  // exponent 16 for multiples of 65536. The minimum is 128 MiB.
  if (d.contains("size"))
    c.size = size_member(d["size"], m + ".size", std::max<uint64_t>(block, 4096), 128ull << 20);
  if (d.contains("vwc")) c.vwc = static_cast<uint8_t>(parse_number(d["vwc"], m + ".vwc", 255));
  if (d.contains("dlfeat"))
    c.dlfeat = static_cast<uint8_t>(parse_number(d["dlfeat"], m + ".dlfeat", 255));
  if (d.contains("nn")) c.nn = static_cast<uint32_t>(parse_number(d["nn"], m + ".nn", 0xFFFFFFFF));
  // Takes JSON booleans only, so 1 or "true" is refused instead of being converted.
  auto flag = [&](const char* k, bool& out) {
    if (!d.contains(k)) return;
    if (!d[k].is_boolean()) fail(m + "." + k, "must be true or false");
    out = d[k].get<bool>();
  };
  flag("interface_active", c.interface_active);
  flag("product_driver_compatible", c.product_driver_compatible);
  flag("inbox_driver_compatible", c.inbox_driver_compatible);
  // An authored empty list stays empty; the default applies only when the member is missing. Its
  // last two bytes come from the index, so index 0 ends in 00 01 and index 256 in 01 01.
  if (d.contains("designators")) {
    c.designators = parse_designators(d["designators"], m + ".designators");
  } else {
    // The namespace EUI-64, as the inbox driver reports it.
    c.designators.push_back(
        Designator{1,
                   2,
                   0,
                   {0x5a, 0x56, 0x53, 0x49, 0x4d, 0x00, static_cast<uint8_t>(i >> 8),
                    static_cast<uint8_t>(i + 1)}});
  }
  if (d.contains("smart")) {
    if (!d["smart"].is_object()) fail(m + ".smart", "must be an object");
    only_members(d["smart"], m + ".smart", {"hex", "temperature"});
    c.smart = d["smart"];
    // The bytes are decoded only to check their syntax and length; c.smart keeps the hex text.
    // Shorter data than 512 bytes is accepted.
    if (c.smart.contains("hex")) {
      try {
        if (from_hex(text(c.smart["hex"], m + ".smart.hex")).size() > 512)
          fail(m + ".smart.hex", "is longer than 512 bytes");
      } catch (const std::invalid_argument& e) {
        // from_hex does not know which member it reads, so its error is raised again under the
        // member's name.
        fail(m + ".smart.hex", e.what());
      }
    }
  }
  return c;
}

// Serves both the SCSI list and the OS disk. The seed stands behind the default serial and
// identifier: the list passes i + 1 and the OS disk 0, so the OS disk shares neither with the
// first SCSI disk.
ScsiDiskConfig parse_scsi(const json& d, const std::string& m, const std::string& name,
                          uint64_t seed) {
  if (!d.is_object()) fail(m, "must be an object");
  only_members(d, m,
               {"name", "vendor", "product", "revision", "serial", "size", "backing", "numa_node",
                "designators"});
  ScsiDiskConfig c;
  c.name = d.contains("name") ? text(d["name"], m + ".name") : name;
  if (d.contains("vendor")) c.vendor = text(d["vendor"], m + ".vendor");
  if (d.contains("product")) c.product = text(d["product"], m + ".product");
  if (d.contains("revision")) c.revision = text(d["revision"], m + ".revision");
  c.serial =
      d.contains("serial") ? text(d["serial"], m + ".serial") : fmt::format("SIMSCSI{:06d}", seed);
  if (d.contains("size")) c.size = size_member(d["size"], m + ".size", 512, 1ull << 20);
  if (d.contains("backing")) {
    c.backing = text(d["backing"], m + ".backing");
    // The empty test must come first, because the next one reads the first character. A NUL inside
    // the text would cut the path short when it is passed to open() as a C string.
    if (c.backing.empty() || c.backing[0] != '/' || c.backing.find('\0') != std::string::npos)
      fail(m + ".backing", "must be an absolute path of a file or block device");
    // Size and backing exclude each other. With a backing, c.size keeps its default here and
    // scsi_node later puts the measured size in its place.
    if (d.contains("size")) fail(m + ".size", "a disk with a backing takes the backing's size");
  }
  if (d.contains("numa_node"))
    c.numa_node = static_cast<int32_t>(parse_number(d["numa_node"], m + ".numa_node", 63));
  if (d.contains("designators")) {
    c.designators = parse_designators(d["designators"], m + ".designators");
  } else {
    // Byte 0 is fixed and byte b is (seed * 31 + b * 7) modulo 256: seed 1 gives 0x60, 0x26, 0x2D
    // and so on. As 31 is odd, any 256 consecutive seeds give different identifiers.
    Designator naa{1, 3, 0, {}};
    for (int b = 0; b < 16; ++b)
      naa.bytes.push_back(static_cast<uint8_t>(b == 0 ? 0x60 : (seed * 31 + b * 7) & 0xFF));
    c.designators.push_back(naa);
  }
  return c;
}

}  // namespace

namespace devices_internal {

// Also reads the designators that state.json keeps for virtual disks, so a rule tightened here
// applies to stored state as well; `member` is only the prefix for error texts.
std::vector<Designator> parse_designators(const json& v, const std::string& member) {
  if (!v.is_array()) fail(member, "must be a list of designators");
  std::vector<Designator> out;
  for (size_t i = 0; i < v.size(); ++i) {
    const std::string m = fmt::format("{}[{}]", member, i);
    const json& d = v[i];
    if (!d.is_object()) fail(m, "must be an object");
    only_members(d, m, {"type", "code_set", "association", "hex", "text"});
    Designator r;
    if (d.contains("type"))
      r.type = static_cast<uint32_t>(parse_number(d["type"], m + ".type", 255));
    if (d.contains("code_set"))
      r.code_set = static_cast<uint32_t>(parse_number(d["code_set"], m + ".code_set", 15));
    if (d.contains("association"))
      r.association = static_cast<uint32_t>(parse_number(d["association"], m + ".association", 3));
    // When both members are given, "hex" wins. A "text" entry does not alter the code set, which
    // stays 1 (binary) unless the entry sets it.
    if (d.contains("hex")) {
      try {
        r.bytes = from_hex(text(d["hex"], m + ".hex"));
      } catch (const std::invalid_argument& e) {
        fail(m + ".hex", e.what());
      }
    } else if (d.contains("text")) {
      std::string t = text(d["text"], m + ".text");
      r.bytes.assign(t.begin(), t.end());
    } else {
      fail(m, "needs \"hex\" or \"text\"");
    }
    if (r.bytes.size() > 1000) fail(m, "is longer than 1000 bytes");
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace devices_internal

// Opens the path rather than only looking it up, so a file that exists but may not be read counts
// as absent. It runs again for each disk table lookup, which makes a vanished backing visible
// without a restart.
std::optional<uint64_t> backing_size(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  std::optional<uint64_t> bytes;
  if (::fstat(fd, &st) == 0) {
    if (S_ISREG(st.st_mode)) {
      bytes = static_cast<uint64_t>(st.st_size);
    } else if (S_ISBLK(st.st_mode)) {
      // For a block device fstat gives no usable size, so the kernel is asked. If that fails,
      // bytes stays empty and the caller sees nullopt.
      uint64_t n = 0;
      if (::ioctl(fd, BLKGETSIZE64, &n) == 0) bytes = n;
    }
  }
  ::close(fd);
  // Clears the low nine bits: 1000 becomes 512, and 511 becomes 0, which is still a value and not
  // nullopt.
  if (bytes) *bytes &= ~uint64_t(511);
  return bytes;
}

uint64_t PciLocation::packed() const {
  // The segment is widened before the shift, otherwise a segment above 0xFF would lose its upper
  // bits. 0000:3b:00.0 packs to 0x3B0000.
  return (static_cast<uint64_t>(segment) << 24) | (bus << 16) | (device << 8) | function;
}
std::string PciLocation::text() const {
  return fmt::format("{:04x}:{:02x}:{:02x}.{:x}", segment, bus, device, function);
}
std::string PciLocation::location_info() const {
  if (segment == 0) return fmt::format("PCI bus {}, device {}, function {}", bus, device, function);
  return fmt::format("PCI Segment {}, bus {}, device {}, function {}", segment, bus, device,
                     function);
}

std::string VolumeConfig::name() const {
  return "\\\\?\\Volume" + guid + "\\";
}

// Missing "nvme" or "scsi" members mean no such devices, while a missing "volumes" yields the
// default C: volume; an empty "volumes" list yields none.
StorageConfig parse_storage_config(const json& host) {
  StorageConfig sc;
  if (host.contains("nvme")) {
    const json& v = host["nvme"];
    if (!v.is_array()) fail("nvme", "must be a list of controllers");
    std::set<std::string> names, addrs;
    for (size_t i = 0; i < v.size(); ++i) {
      sc.nvme.push_back(parse_nvme(v[i], i));
      // Names must be unique because build_disks makes both the disk id and the image file name
      // from them.
      if (!names.insert(sc.nvme.back().name).second)
        fail(fmt::format("nvme[{}].name", i), "names a controller twice");
      // Compares the parsed address, defaults included. An entry 0 authored at 0000:21:00.0
      // therefore clashes with an entry 1 that leaves its address out.
      if (!addrs.insert(sc.nvme.back().pci.text()).second)
        fail(fmt::format("nvme[{}].address", i), "names a PCI address twice");
    }
  }
  if (host.contains("scsi")) {
    const json& v = host["scsi"];
    if (!v.is_array()) fail("scsi", "must be a list of disks");
    std::set<std::string> names;
    for (size_t i = 0; i < v.size(); ++i) {
      sc.scsi.push_back(
          parse_scsi(v[i], fmt::format("scsi[{}]", i), fmt::format("scsi{}", i), i + 1));
      if (!names.insert(sc.scsi.back().name).second)
        fail(fmt::format("scsi[{}].name", i), "names a disk twice");
    }
  }
  // A missing member is parsed as an empty object, so the OS disk always exists with the usual
  // defaults.
  sc.os_disk = parse_scsi(host.value("os_disk", json::object()), "os_disk", "os", 0);
  // ScsiDiskConfig's own defaults suit data disks, so size and product are replaced here, but only
  // where the author gave none. Indexing host["os_disk"] is fine at this point, since parse_scsi
  // has already refused a non-object.
  if (!host.contains("os_disk") || !host["os_disk"].contains("size")) sc.os_disk.size = 64ull << 30;
  if (!host.contains("os_disk") || !host["os_disk"].contains("product"))
    sc.os_disk.product = "OS DISK";
  if (host.contains("volumes")) {
    const json& v = host["volumes"];
    if (!v.is_array()) fail("volumes", "must be a list of volumes");
    for (size_t i = 0; i < v.size(); ++i) {
      const std::string m = fmt::format("volumes[{}]", i);
      if (!v[i].is_object()) fail(m, "must be an object");
      only_members(v[i], m, {"guid", "disk", "mount", "offset", "length"});
      VolumeConfig vol;
      vol.guid = text(v[i].value("guid", json()), m + ".guid");
      // 38 is 32 digits, 4 dashes and 2 braces. The braces stay in the stored text, and
      // VolumeConfig::name() relies on them.
      if (vol.guid.size() != 38 || vol.guid.front() != '{' || vol.guid.back() != '}')
        fail(m + ".guid", "must be a GUID text {........-....-....-....-............}");
      vol.disk = text(v[i].value("disk", json()), m + ".disk");
      if (v[i].contains("mount")) vol.mount = text(v[i]["mount"], m + ".mount");
      if (v[i].contains("offset")) vol.offset = parse_number(v[i]["offset"], m + ".offset", ~0ull);
      if (v[i].contains("length")) vol.length = parse_number(v[i]["length"], m + ".length", ~0ull);
      sc.volumes.push_back(vol);
    }
  } else {
    sc.volumes.push_back(
        VolumeConfig{"{5a0c1d2e-0000-0000-0000-100000000000}", "os", "C:\\", 1 << 20, 0});
  }
  return sc;
}

const StorageConfig& storage_config(const Machine& m) {
  // The cached object is stored without its type, so the cast below must name the same type that
  // this function creates. The returned reference relies on the Machine keeping that object after
  // p goes, so don't hold it longer than the Machine.
  auto p = m.derived("storage", [&m] {
    return std::static_pointer_cast<const void>(
        std::make_shared<const StorageConfig>(parse_storage_config(m.host().raw)));
  });
  return *static_cast<const StorageConfig*>(p.get());
}

void add_default_storage(json& host, uint32_t nvme_count, uint64_t nvme_size, uint32_t scsi_count,
                         uint64_t scsi_size, const std::vector<std::string>& scsi_backings) {
  json nvme = json::array();
  // Address and slot follow the same formulas as the defaults in parse_nvme. The second half of
  // the controllers goes to NUMA node 1: four give 0, 0, 1, 1 and three give 0, 1, 1. The test for
  // more than one keeps a single controller on node 0, as 1 / 2 is 0.
  for (uint32_t i = 0; i < nvme_count; ++i)
    nvme.push_back({{"name", fmt::format("nvme{}", i)},
                    {"address", fmt::format("0000:{:02x}:00.0", 0x20 + i)},
                    {"slot", fmt::format("0000:{:02x}:{:02x}.0", 0x16 + i / 32, i % 32)},
                    {"numa_node", nvme_count > 1 && i >= nvme_count / 2 ? 1 : 0},
                    {"size", nvme_size}});
  json scsi = json::array();
  for (uint32_t i = 0; i < scsi_count; ++i)
    scsi.push_back({{"name", fmt::format("scsi{}", i)}, {"size", scsi_size}});
  // Numbering continues after the plain disks, so with two of them the first backed disk is scsi2.
  // No size is written, because parse_scsi refuses it next to a backing.
  for (size_t i = 0; i < scsi_backings.size(); ++i)
    scsi.push_back(
        {{"name", fmt::format("scsi{}", scsi_count + i)}, {"backing", scsi_backings[i]}});
  host["nvme"] = nvme;
  host["scsi"] = scsi;
}

// Stricter than the running view, where build_disks just leaves out a SCSI disk whose backing
// cannot be opened. The 1 MiB minimum equals the one parse_scsi sets for authored sizes.
void check_backings(const StorageConfig& sc) {
  for (const auto& d : sc.scsi) {
    if (d.backing.empty()) continue;
    auto bytes = backing_size(d.backing);
    if (!bytes)
      throw MachineError(fmt::format("disk {}: backing {} is not a readable file or block device",
                                     d.name, d.backing));
    if (*bytes < (1ull << 20))
      throw MachineError(fmt::format("disk {}: backing {} holds {} bytes, less than 1 MiB", d.name,
                                     d.backing, *bytes));
  }
}

// Returns a copy of the parsed list: `disk` is still an id, and a length of 0 still means up to
// the end of the disk.
std::vector<VolumeConfig> list_volumes(const Machine& m) {
  return storage_config(m).volumes;
}

}  // namespace simhost
