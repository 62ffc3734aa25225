/*
 * Parses the host's storage JSON into typed configuration, creates the image files behind the
 * disks, and derives controller and disk nodes by laying the changeable machine state over that
 * configuration. Lookups go through two cached tables, one for controllers and one for disks,
 * which are reused while the state snapshot, and for disks also the backing sizes, stay the same.
 * Changes are made inside the state's update callback, so a later lookup sees a different snapshot
 * and rebuilds. Where such a change makes a disk appear or vanish, an arrival or removal event
 * follows it. Numbers, attributes and the unplugged list are keyed by ids such as "os", "nvme:x",
 * "scsi:x" and "vd:x".
 */
#include "simhost/machine/devices.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "simhost/machine/host_config.h"
#include "simhost/machine/journal.h"
#include "simhost/machine/machine.h"
#include "simhost/machine/notify_bus.h"

namespace simhost {

using nlohmann::json;

namespace {

using detail::fail;
using detail::text;

// The result is exactly n bytes long. The cut has to come first: n - s.size() is unsigned and
// would wrap to a huge count for a longer string. "1.0.0" padded to 8 gains three spaces.
std::string pad(std::string s, size_t n) {
  if (s.size() > n) s.resize(n);
  s.append(n - s.size(), ' ');
  return s;
}

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char above 0x7F can be.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Strips spaces and NUL bytes in any mix from the end; a string made of padding alone becomes
// empty.
std::string trim_right(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

// "SCSI\Disk&Ven_X\5&1&0&0" -> "\\?\scsi#disk&ven_x#5&1&0&0#{guid}"
std::string interface_path_of(const std::string& instance_id, const char* guid) {
  std::string p = lower(instance_id);
  std::replace(p.begin(), p.end(), '\\', '#');
  // The guid keeps its own letter case here, so path lookups lower the whole path on both sides
  // before comparing.
  return "\\\\?\\" + p + "#" + guid;
}

// Cuts to n characters before trimming, so a cut that lands just after a space leaves no trailing
// underscore. "Simhost NVMe SSD" plus its padding, cut to 16, gives "Simhost_NVMe_SSD".
std::string id_part(const std::string& s, size_t n) {
  std::string r = trim_right(s.substr(0, std::min(n, s.size())));
  for (auto& c : r)
    if (c == ' ') c = '_';
  return r;
}

// Refuses a member of the object `v` (at `member`) that is not among `known`: a misspelt knob
// would otherwise be stored and read by nothing.
void only_members(const json& v, const std::string& member,
                  std::initializer_list<const char*> known) {
  // Callers check that v is an object first, because it.key() throws for the elements of an array.
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (std::none_of(known.begin(), known.end(), [&](const char* k) { return it.key() == k; }))
      fail(member + "." + it.key(), "unknown member");
  }
}

// Borrows a PciDeviceConfig as scratch space for the shared address parser and keeps its four
// address fields.
PciLocation parse_location(const json& v, const std::string& member) {
  PciDeviceConfig d;
  if (!parse_pci_address(text(v, member), &d))
    fail(member, "must be a PCI address \"DDDD:BB:DD.F\"");
  return PciLocation{d.domain, d.bus, d.device, d.function};
}

// Serves both the authored configuration and the lists add_virtual_disk stored in the state, so a
// change to the accepted members affects disks that already exist. Absent type, code_set and
// association keep the Designator's defaults, and "hex" wins when "text" is given too.
std::vector<Designator> parse_designators(const json& v, const std::string& member) {
  if (!v.is_array()) fail(member, "must be a list of designators");
  std::vector<Designator> out;
  for (size_t i = 0; i < v.size(); ++i) {
    // Carries the position into the messages, for example "nvme[0].designators[2].hex".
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
    if (d.contains("hex")) {
      try {
        r.bytes = from_hex(text(d["hex"], m + ".hex"));
      } catch (const std::invalid_argument& e) {
        // from_hex does not know which member it is decoding, so its message is passed on with the
        // member's path attached.
        fail(m + ".hex", e.what());
      }
    } else if (d.contains("text")) {
      std::string t = text(d["text"], m + ".text");
      r.bytes.assign(t.begin(), t.end());
    } else {
      fail(m, "needs \"hex\" or \"text\"");
    }
    // Counts decoded bytes, so a "hex" value may have up to 2000 digits.
    if (r.bytes.size() > 1000) fail(m, "is longer than 1000 bytes");
    out.push_back(std::move(r));
  }
  return out;
}

// Writes the bytes as hex even when they were authored as text, since JSON strings must be UTF-8
// and designators may hold arbitrary bytes. The member names have to stay among those
// parse_designators accepts, because build_disks reads this output back through it.
json designators_to_json(const std::vector<Designator>& ds) {
  json a = json::array();
  for (const auto& d : ds)
    a.push_back({{"type", d.type},
                 {"code_set", d.code_set},
                 {"association", d.association},
                 {"hex", to_hex(d.bytes.data(), d.bytes.size())}});
  return a;
}

// The unit must not be zero, as it is a divisor. Zero is a multiple of every unit, so it is min
// that refuses it. With unit 512 and min 1 MiB, 1049088 passes and 1048577 fails.
uint64_t size_member(const json& v, const std::string& member, uint64_t unit, uint64_t min) {
  uint64_t s = parse_number(v, member, ~0ull);
  if (s < min || s % unit)
    fail(member, fmt::format("must be at least {} and a multiple of {}", min, unit));
  return s;
}

// Builds controller i. An absent member keeps the struct's default or gets a value derived from i,
// so an empty object is a complete controller and two entries without members still differ in
// name, address, slot and serial. Some steps depend on earlier ones: the slot uses the address's
// segment, the subnqn uses the serial, and the size check uses lba_shift.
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
  NvmeControllerConfig c;
  c.name = d.contains("name") ? text(d["name"], m + ".name") : fmt::format("nvme{}", i);
  // The default gives each controller a bus of its own from 0x20 up: controller 3 sits at
  // 0000:23:00.0.
  c.pci = d.contains("address") ? parse_location(d["address"], m + ".address")
                                : PciLocation{0, static_cast<uint32_t>(0x20 + i), 0, 0};
  // A PCI bus has 32 device numbers, so default slots move to the next bus after 32 controllers.
  // Controller 33 gets bus 0x17, device 1, in the segment of its own address.
  c.slot = d.contains("slot") ? parse_location(d["slot"], m + ".slot")
                              : PciLocation{c.pci.segment, static_cast<uint32_t>(0x16 + i / 32),
                                            static_cast<uint32_t>(i % 32), 0};
  if (d.contains("numa_node"))
    c.numa_node = static_cast<int32_t>(parse_number(d["numa_node"], m + ".numa_node", 63));
  // Leaves the target alone when the member is absent, which keeps the struct's default. The
  // 0xFFFF limit handed to parse_number is what makes the narrowing cast lossless.
  auto u16 = [&](const char* k, uint16_t& out) {
    if (d.contains(k)) out = static_cast<uint16_t>(parse_number(d[k], m + "." + k, 0xFFFF));
  };
  u16("vendor_id", c.vendor_id);
  u16("device_id", c.device_id);
  u16("subsystem_vendor_id", c.subsystem_vendor_id);
  u16("oacs", c.oacs);
  u16("oncs", c.oncs);
  // Serial, model and firmware are space-padded fields of 20, 40 and 8 bytes in the NVMe Identify
  // Controller data. They are stored at full width here, and users that want bare text call
  // trim_right.
  c.serial =
      pad(d.contains("serial") ? text(d["serial"], m + ".serial") : fmt::format("SIMNVME{:06d}", i),
          20);
  c.model = pad(d.contains("model") ? text(d["model"], m + ".model") : "Simhost NVMe SSD", 40);
  c.firmware = pad(d.contains("firmware") ? text(d["firmware"], m + ".firmware") : "1.0.0", 8);
  if (d.contains("subnqn")) {
    c.subnqn = text(d["subnqn"], m + ".subnqn");
    // The NVMe Identify Controller field for this name is 256 bytes wide.
    if (c.subnqn.size() > 256) fail(m + ".subnqn", "is longer than 256 bytes");
  } else {
    // The serial is already padded by now, so its spaces are trimmed before it goes into the name.
    // Controller 0 with default members ends in ":SIMNVME000000".
    c.subnqn = "nqn.2024-01.org.simhost:nvme:" + trim_right(c.serial);
  }
  if (d.contains("version"))
    c.version = static_cast<uint32_t>(parse_number(d["version"], m + ".version", 0xFFFFFFFF));
  if (d.contains("lba_shift")) {
    c.lba_shift = static_cast<uint32_t>(parse_number(d["lba_shift"], m + ".lba_shift", 16));
    // Zero stands for "not chosen" and is treated as 9 wherever a block size is computed here; 9
    // to 16 give blocks of 512 to 65536 bytes.
    if (c.lba_shift != 0 && c.lba_shift < 9) fail(m + ".lba_shift", "must be 0 or 9 to 16");
  }
  // The size must be a whole number of blocks and also of 4096 bytes. With lba_shift 9 the unit is
  // 4096, with 16 it is 65536; the minimum is 128 MiB in both cases.
  const uint64_t block = 1ull << (c.lba_shift ? c.lba_shift : 9);
  if (d.contains("size"))
    c.size = size_member(d["size"], m + ".size", std::max<uint64_t>(block, 4096), 128ull << 20);
  if (d.contains("vwc")) c.vwc = static_cast<uint8_t>(parse_number(d["vwc"], m + ".vwc", 255));
  if (d.contains("dlfeat"))
    c.dlfeat = static_cast<uint8_t>(parse_number(d["dlfeat"], m + ".dlfeat", 255));
  if (d.contains("nn")) c.nn = static_cast<uint32_t>(parse_number(d["nn"], m + ".nn", 0xFFFFFFFF));
  // Accepts JSON booleans alone, so 0, 1 or "true" is refused instead of being converted.
  auto flag = [&](const char* k, bool& out) {
    if (!d.contains(k)) return;
    if (!d[k].is_boolean()) fail(m + "." + k, "must be true or false");
    out = d[k].get<bool>();
  };
  flag("interface_active", c.interface_active);
  flag("product_driver_compatible", c.product_driver_compatible);
  flag("inbox_driver_compatible", c.inbox_driver_compatible);
  // An authored list replaces the default entirely, and an empty one leaves the controller without
  // designators. The default ends in a byte derived from i, 0x01 for controller 0 and 0x02 for
  // controller 1, so neighbouring controllers can be told apart.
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
  // Only checked here and then kept as raw JSON: the hex is decoded to prove it is well formed and
  // no longer than the 512 bytes of an NVMe SMART log page, and the decoded bytes are dropped.
  if (d.contains("smart")) {
    if (!d["smart"].is_object()) fail(m + ".smart", "must be an object");
    only_members(d["smart"], m + ".smart", {"hex", "temperature"});
    c.smart = d["smart"];
    if (c.smart.contains("hex")) {
      try {
        if (from_hex(text(c.smart["hex"], m + ".smart.hex")).size() > 512)
          fail(m + ".smart.hex", "is longer than 512 bytes");
      } catch (const std::invalid_argument& e) {
        fail(m + ".smart.hex", e.what());
      }
    }
  }
  return c;
}

// Used for the SCSI disks and for the OS disk. The seed is 0 for the OS disk and i + 1 for
// scsi[i], which keeps the default serials apart: SIMSCSI000000 for the OS disk, SIMSCSI000001 for
// the first SCSI disk.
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
    // An embedded NUL is refused because the path is later opened through c_str(), which would end
    // there and name a different file.
    if (c.backing.empty() || c.backing[0] != '/' || c.backing.find('\0') != std::string::npos)
      fail(m + ".backing", "must be an absolute path of a file or block device");
    // The size of a backed disk is measured from the backing when the disk list is built, so an
    // authored size would be a second, possibly conflicting answer.
    if (d.contains("size")) fail(m + ".size", "a disk with a backing takes the backing's size");
  }
  if (d.contains("numa_node"))
    c.numa_node = static_cast<int32_t>(parse_number(d["numa_node"], m + ".numa_node", 63));
  if (d.contains("designators")) {
    c.designators = parse_designators(d["designators"], m + ".designators");
  } else {
    Designator naa{1, 3, 0, {}};
    // Makes a 16-byte identifier whose first byte, 0x60, carries the format digit 6 of a SCSI NAA
    // designator. The others depend on the seed and the position: for seed 1, byte 1 is 31 + 7 =
    // 38, or 0x26.
    for (int b = 0; b < 16; ++b)
      naa.bytes.push_back(static_cast<uint8_t>(b == 0 ? 0x60 : (seed * 31 + b * 7) & 0xFF));
    c.designators.push_back(naa);
  }
  return c;
}

// Gives an empty string for a missing member or one of another type, where get alone would throw.
std::string read_id(const json& j, const char* k) {
  return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : "";
}

// Creates or extends a sparse image of exactly size bytes.
void make_image(const std::string& path, uint64_t size) {
  // Without O_TRUNC an existing image keeps its data. The ftruncate below adds a hole that reads
  // as zeros when the file is shorter than size, and cuts the file when it is longer.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw MachineError(fmt::format("cannot create {}: {}", path, std::strerror(errno)));
  struct stat st;
  if (::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) != size &&
      ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    // Saved before close, which may overwrite errno.
    int e = errno;
    ::close(fd);
    throw MachineError(fmt::format("cannot size {}: {}", path, std::strerror(e)));
  }
  ::close(fd);
}

}  // namespace

// Returns nullopt when the path cannot be opened or measured, or is neither a regular file nor a
// block device. That differs from 0, which means the backing exists but holds less than one
// 512-byte sector.
std::optional<uint64_t> backing_size(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  std::optional<uint64_t> bytes;
  if (::fstat(fd, &st) == 0) {
    if (S_ISREG(st.st_mode)) {
      bytes = static_cast<uint64_t>(st.st_size);
    } else if (S_ISBLK(st.st_mode)) {
      // A block device reports no useful st_size, so its length is asked from the kernel in bytes.
      uint64_t n = 0;
      if (::ioctl(fd, BLKGETSIZE64, &n) == 0) bytes = n;
    }
  }
  ::close(fd);
  // Rounds down to whole 512-byte sectors: 1000000 bytes become 999936.
  if (bytes) *bytes &= ~uint64_t(511);
  return bytes;
}

namespace {

// Fills gaps before growing: with 0, 1 and 3 taken it returns 2. A number released by
// remove_virtual_disk is therefore handed out again.
uint32_t lowest_free(const json& numbers) {
  std::set<uint32_t> used;
  for (auto it = numbers.begin(); it != numbers.end(); ++it)
    used.insert(it.value().get<uint32_t>());
  uint32_t n = 1;  // 0 is the OS disk
  while (used.count(n)) ++n;
  return n;
}

// Must run inside a state update. An id that has a number keeps it, so repeated calls change
// nothing and disk numbers stay stable across restarts and replugging.
void assign_number(json& s, const std::string& id) {
  json& nums = s["disk_numbers"];
  if (!nums.is_object()) nums = json::object();
  if (nums.contains(id)) return;
  // The right side of an assignment is evaluated first in C++17, so lowest_free scans nums before
  // nums[id] inserts a null entry, on which get<uint32_t> would throw.
  nums[id] = id == "os" ? 0u : lowest_free(nums);
}

// A controller without an entry, or with any text other than "product", counts as inbox.
NvmeBinding binding_of(const json& s, const std::string& name) {
  if (s.contains("nvme_bindings") && s["nvme_bindings"].contains(name) &&
      s["nvme_bindings"][name].value("binding", "inbox") == "product")
    return NvmeBinding::kProduct;
  return NvmeBinding::kInbox;
}

}  // namespace

// These texts are also what set_nvme_binding writes into the state and binding_of compares with,
// so changing one here needs the same change there.
const char* binding_name(NvmeBinding b) {
  return b == NvmeBinding::kProduct ? "product" : "inbox";
}

// Places function at bit 0, device at bit 8, bus at bit 16 and segment from bit 24 up:
// 0001:16:03.0 becomes 0x01160300. The segment is widened first so that its high bits are not lost
// in a 32-bit shift.
uint64_t PciLocation::packed() const {
  return (static_cast<uint64_t>(segment) << 24) | (bus << 16) | (device << 8) | function;
}
// The canonical lower-case form. Duplicate addresses are detected by comparing this text, and
// find_nvme_controller lowers its key to match it.
std::string PciLocation::text() const {
  return fmt::format("{:04x}:{:02x}:{:02x}.{:x}", segment, bus, device, function);
}
// Prints decimal numbers, unlike text(): 0000:20:00.0 reads "PCI bus 32, device 0, function 0".
// The segment is named when it is not zero.
std::string PciLocation::location_info() const {
  if (segment == 0) return fmt::format("PCI bus {}, device {}, function {}", bus, device, function);
  return fmt::format("PCI Segment {}, bus {}, device {}, function {}", segment, bus, device,
                     function);
}

// The guid already includes its braces, which parse_storage_config checks, so none are added here.
std::string VolumeConfig::name() const {
  return "\\\\?\\Volume" + guid + "\\";
}

// Follows the binding copied into the node when its table was built; a node held across
// set_nvme_binding keeps giving the old answer.
std::string NvmeControllerNode::driver_desc() const {
  return binding == NvmeBinding::kProduct ? "Zolva NVMe Controller"
                                          : "Standard NVM Express Controller";
}
std::string NvmeControllerNode::driver_inf_path() const {
  return binding == NvmeBinding::kProduct ? "oem7.inf" : "stornvme.inf";
}

// Works on the JSON alone and opens no file, so a backing that does not exist is found later, by
// check_backings. Each list is optional. Names must be unique within their own list.
StorageConfig parse_storage_config(const json& host) {
  StorageConfig sc;
  if (host.contains("nvme")) {
    const json& v = host["nvme"];
    if (!v.is_array()) fail("nvme", "must be a list of controllers");
    std::set<std::string> names, addrs;
    for (size_t i = 0; i < v.size(); ++i) {
      sc.nvme.push_back(parse_nvme(v[i], i));
      if (!names.insert(sc.nvme.back().name).second)
        fail(fmt::format("nvme[{}].name", i), "names a controller twice");
      // Compares the canonical text of the resulting address, so a default can clash with an
      // authored one: if nvme[0] is given 0000:21:00.0, nvme[1] without an address is refused,
      // because that is its default.
      if (!addrs.insert(sc.nvme.back().pci.text()).second)
        fail(fmt::format("nvme[{}].address", i), "names a PCI address twice");
    }
  }
  if (host.contains("scsi")) {
    const json& v = host["scsi"];
    if (!v.is_array()) fail("scsi", "must be a list of disks");
    std::set<std::string> names;
    for (size_t i = 0; i < v.size(); ++i) {
      // The seed starts at 1 because 0 belongs to the OS disk; build_disks numbers the instance
      // ids in the same way.
      sc.scsi.push_back(
          parse_scsi(v[i], fmt::format("scsi[{}]", i), fmt::format("scsi{}", i), i + 1));
      if (!names.insert(sc.scsi.back().name).second)
        fail(fmt::format("scsi[{}].name", i), "names a disk twice");
    }
  }
  // An absent os_disk is parsed as an empty object, so it goes through the same checks and
  // defaults as a SCSI disk. The two values where the OS disk differs, a 64 GiB size and its
  // product name, are then put in unless they were authored.
  sc.os_disk = parse_scsi(host.value("os_disk", json::object()), "os_disk", "os", 0);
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
      // A missing guid is turned into a null value, so it is judged by text under the member's
      // name like an authored one. The disk below is handled the same way.
      vol.guid = text(v[i].value("guid", json()), m + ".guid");
      // 38 is 32 digits, 4 hyphens and 2 braces. The length and the outer braces are checked, not
      // the characters between them.
      if (vol.guid.size() != 38 || vol.guid.front() != '{' || vol.guid.back() != '}')
        fail(m + ".guid", "must be a GUID text {........-....-....-....-............}");
      vol.disk = text(v[i].value("disk", json()), m + ".disk");
      if (v[i].contains("mount")) vol.mount = text(v[i]["mount"], m + ".mount");
      if (v[i].contains("offset")) vol.offset = parse_number(v[i]["offset"], m + ".offset", ~0ull);
      if (v[i].contains("length")) vol.length = parse_number(v[i]["length"], m + ".length", ~0ull);
      sc.volumes.push_back(vol);
    }
  } else {
    // Applies when "volumes" is absent. An authored empty list yields a host with no volumes.
    sc.volumes.push_back(
        VolumeConfig{"{5a0c1d2e-0000-0000-0000-100000000000}", "os", "C:\\", 1 << 20, 0});
  }
  return sc;
}

// The parsed configuration is kept by the Machine under the key "storage" with its type erased, so
// the cast below must name the same type that is stored there. The returned reference outlives the
// local pointer because the Machine holds on to the object.
const StorageConfig& storage_config(const Machine& m) {
  auto p = m.derived("storage", [&m] {
    return std::static_pointer_cast<const void>(
        std::make_shared<const StorageConfig>(parse_storage_config(m.host().raw)));
  });
  return *static_cast<const StorageConfig*>(p.get());
}

// Replaces the host's "nvme" and "scsi" lists. The addresses and slots written out are those
// parse_nvme would choose by default. With several controllers the second half goes to NUMA node
// 1: of three, controller 0 is on node 0 and controllers 1 and 2 are on node 1.
void add_default_storage(json& host, uint32_t nvme_count, uint64_t nvme_size, uint32_t scsi_count,
                         uint64_t scsi_size, const std::vector<std::string>& scsi_backings) {
  json nvme = json::array();
  for (uint32_t i = 0; i < nvme_count; ++i)
    nvme.push_back({{"name", fmt::format("nvme{}", i)},
                    {"address", fmt::format("0000:{:02x}:00.0", 0x20 + i)},
                    {"slot", fmt::format("0000:{:02x}:{:02x}.0", 0x16 + i / 32, i % 32)},
                    {"numa_node", nvme_count > 1 && i >= nvme_count / 2 ? 1 : 0},
                    {"size", nvme_size}});
  json scsi = json::array();
  for (uint32_t i = 0; i < scsi_count; ++i)
    scsi.push_back({{"name", fmt::format("scsi{}", i)}, {"size", scsi_size}});
  // Names continue after the plain disks, so with two of those the first backed disk is "scsi2".
  // No size is written, since parse_scsi refuses one next to a backing.
  for (size_t i = 0; i < scsi_backings.size(); ++i)
    scsi.push_back(
        {{"name", fmt::format("scsi{}", scsi_count + i)}, {"backing", scsi_backings[i]}});
  host["nvme"] = nvme;
  host["scsi"] = scsi;
}

namespace {

// The views built from one version of state.json, shared by every caller until it changes.
struct ControllerTable {
  // The vectors run in parallel: entry i of each belongs to nodes[i], and nodes[i].index is i.
  std::vector<NvmeControllerNode> nodes;
  // Lowered once at build time, so a lookup has to lower just its own key.
  std::vector<std::string> lower_storport, pci_text;
};

struct DiskTable {
  std::vector<DiskNode> disks;  // by disk number
  // Parallel to disks, so it has to be filled after the sort.
  std::vector<std::string> lower_paths;
};

// The size of each authored backing (os disk first, then the SCSI disks; nullopt for a disk
// without one or a backing that cannot be opened): the part of the disk view that does not
// live in state.json.
using BackingSizes = std::vector<std::optional<uint64_t>>;

struct DeviceCache {
  // Guards the members below. It is held for comparing and storing, not while a table is built.
  std::mutex mutex;
  // The snapshot that ctrls was built from, compared by pointer. Holding a reference keeps its
  // address from being reused by a newer snapshot, which would make a stale table look current.
  std::shared_ptr<const json> ctrls_from;
  std::shared_ptr<const ControllerTable> ctrls;
  std::shared_ptr<const json> disks_from;
  // A backing can grow or disappear without any change to the state, so the snapshot pointer alone
  // cannot show that the disk table is current.
  BackingSizes backings_from;
  std::shared_ptr<const DiskTable> disks;
};

DeviceCache& device_cache(const Machine& m) {
  auto p = m.derived("device-cache", [] {
    return std::static_pointer_cast<const void>(std::make_shared<DeviceCache>());
  });
  // Made non-const above; the Machine keeps it for its life.
  return *const_cast<DeviceCache*>(static_cast<const DeviceCache*>(p.get()));
}

// Takes the state as an argument so that set_controller_plugged can run it on the state it is
// editing. A pulled controller stays in the list with present set to false, which keeps each
// node's index equal to its position in the configuration.
std::shared_ptr<const ControllerTable> build_controllers(const Machine& m, const json& s) {
  const StorageConfig& sc = storage_config(m);
  auto table = std::make_shared<ControllerTable>();
  for (uint32_t i = 0; i < sc.nvme.size(); ++i) {
    NvmeControllerNode n;
    n.config = sc.nvme[i];
    n.index = i;
    n.binding = binding_of(s, n.config.name);
    // Read whichever driver is bound, because a switch back to inbox leaves the instance in the
    // state.
    if (s.contains("nvme_bindings") && s["nvme_bindings"].contains(n.config.name))
      n.instance = s["nvme_bindings"][n.config.name].value("instance", 0u);
    const auto& c = n.config;
    // The tail encodes the address: segment and bus are added to 0x1000, and device * 8 + function
    // is the usual PCI devfn byte. A controller at 0000:21:02.1 ends in "4&1021&0&0011". A change
    // of address therefore changes the instance id and the path derived from it.
    n.instance_id =
        fmt::format("PCI\\VEN_{:04X}&DEV_{:04X}&SUBSYS_{:04X}{:04X}&REV_00\\4&{:X}&0&00{:02X}",
                    c.vendor_id, c.device_id, c.device_id, c.subsystem_vendor_id,
                    0x1000 + c.pci.segment * 256 + c.pci.bus, c.pci.device * 8 + c.pci.function);
    // Built the same way from the slot's address, with base 0x2000: slot 0000:16:03.0 ends in
    // "3&2016&0&18".
    n.slot_instance_id = fmt::format(
        "PCI\\VEN_8086&DEV_347A&SUBSYS_00000000&REV_04\\3&{:X}&0&{:02X}",
        0x2000 + c.slot.segment * 256 + c.slot.bus, c.slot.device * 8 + c.slot.function);
    n.storport_path = interface_path_of(n.instance_id, kStoragePortInterfaceGuid);
    n.pdo_name = fmt::format("\\Device\\NTPNP_PCI{:04d}", 20 + i);
    n.image = nvme_image_path(m, i);
    // The cache is on unless the state holds an explicit false for this controller.
    n.write_cache = !(s.contains("write_cache") && s["write_cache"].contains(c.name) &&
                      !s["write_cache"][c.name].get<bool>());
    // A pulled controller is gone from the machine whichever driver it was on: no driver can
    // be installed on it and no request reaches it until it is plugged again.
    if (s.contains("unplugged") && s["unplugged"].is_array())
      for (const auto& u : s["unplugged"])
        if (u == "nvme:" + c.name) n.present = false;
    // The derived texts are taken before n is moved into the table, since c refers to n.config and
    // would then name a moved-from object.
    table->lower_storport.push_back(lower(n.storport_path));
    table->pci_text.push_back(c.pci.text());
    table->nodes.push_back(std::move(n));
  }
  return table;
}

// Returns the cached table when it was built from the current snapshot. Otherwise it builds
// without the lock: two threads may do the same work, and the later store wins. Since the snapshot
// is stored together with its table, an older result is recognised and replaced on the next call.
std::shared_ptr<const ControllerTable> controller_table(const Machine& m) {
  auto s = m.state().snapshot();
  DeviceCache& cache = device_cache(m);
  {
    std::lock_guard<std::mutex> g(cache.mutex);
    if (cache.ctrls && cache.ctrls_from == s) return cache.ctrls;
  }
  auto table = build_controllers(m, *s);
  std::lock_guard<std::mutex> g(cache.mutex);
  cache.ctrls_from = s;
  cache.ctrls = table;
  return table;
}

}  // namespace

// Copies the nodes, so the result is the caller's own; nvme_controllers gives the same data
// without the copy.
std::vector<NvmeControllerNode> list_nvme_controllers(const Machine& m) {
  return controller_table(m)->nodes;
}

// The returned pointer addresses the nodes but shares ownership of the whole table, so the list
// stays valid and unchanged after the cache has moved on to a newer table.
std::shared_ptr<const std::vector<NvmeControllerNode>> nvme_controllers(const Machine& m) {
  auto t = controller_table(m);
  return std::shared_ptr<const std::vector<NvmeControllerNode>>(t, &t->nodes);
}

// The key may be a name, matched in exact case, a PCI address in any case, or a decimal index. The
// first controller that matches in any of these ways wins, so a name "1" on controller 0 hides
// index 1. Pulled controllers are found too; callers have to look at present.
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

// Depends on the configured name and not on the binding, so the data stays with the controller
// when its driver changes. An index out of range gives an empty string.
std::string nvme_image_path(const Machine& m, uint32_t index) {
  const StorageConfig& sc = storage_config(m);
  if (index >= sc.nvme.size()) return "";
  return m.file("images/" + sc.nvme[index].name + ".img");
}

// Throws for the first SCSI disk whose backing cannot be measured or is too small; disks with an
// image of their own are skipped.
void check_backings(const StorageConfig& sc) {
  for (const auto& d : sc.scsi) {
    if (d.backing.empty()) continue;
    auto bytes = backing_size(d.backing);
    if (!bytes)
      throw MachineError(fmt::format("disk {}: backing {} is not a readable file or block device",
                                     d.name, d.backing));
    // The same 1 MiB minimum that parse_scsi sets for an authored size, applied after rounding
    // down to whole sectors.
    if (*bytes < (1ull << 20))
      throw MachineError(fmt::format("disk {}: backing {} holds {} bytes, less than 1 MiB", d.name,
                                     d.backing, *bytes));
  }
}

// Can be repeated on an existing machine: images of the right size are left alone and ids that
// have numbers keep them.
void create_storage(const Machine& m) {
  const StorageConfig& sc = storage_config(m);
  make_image(m.file("images/os.img"), sc.os_disk.size);
  for (const auto& c : sc.nvme) make_image(m.file("images/" + c.name + ".img"), c.size);
  check_backings(sc);
  for (const auto& d : sc.scsi)
    if (d.backing.empty()) make_image(m.file("images/" + d.name + ".img"), d.size);
  m.state().update([&](json& s) {
    // The order fixes the numbers on a new machine: with two inbox controllers and one SCSI disk,
    // the OS disk is 0, the controllers' disks 1 and 2, and the SCSI disk 3. A controller on the
    // product driver shows no disk and gets no number yet.
    assign_number(s, "os");
    for (const auto& c : sc.nvme)
      if (binding_of(s, c.name) == NvmeBinding::kInbox) assign_number(s, "nvme:" + c.name);
    for (const auto& d : sc.scsi) assign_number(s, "scsi:" + d.name);
  });
}

namespace {

// Builds the node from the configuration alone; apply_state later adds the number, the attributes
// and the interface path. serial_no is 0 for the OS disk and i + 1 for scsi[i].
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
  if (!c.backing.empty()) {
    d.image = c.backing;
    // Falls back to 0 just for the OS disk, because build_disks leaves out a SCSI disk whose
    // backing could not be measured.
    d.size = backing.value_or(0);
  }
  // serial_no appears twice in the tail, so disks with the same vendor and product still get
  // different ids. For serial_no 1 it is "4&3001&0&000001".
  d.instance_id = fmt::format("SCSI\\Disk&Ven_{}&Prod_{}\\4&{:X}&0&{:06X}", id_part(c.vendor, 8),
                              id_part(c.product, 16), 0x3000 + serial_no, serial_no);
  d.friendly_name = trim_right(c.vendor) + " " + trim_right(c.product) + " SCSI Disk Device";
  return d;
}

// Adds what the state knows about a finished node. It needs d.id for the state lookups and
// d.instance_id for the path, so both must be set before the call. Without an entry the node keeps
// its default number and flags.
void apply_state(DiskNode& d, const json& s) {
  if (s.contains("disk_numbers") && s["disk_numbers"].contains(d.id))
    d.number = s["disk_numbers"][d.id].get<uint32_t>();
  if (s.contains("disk_attributes") && s["disk_attributes"].contains(d.id)) {
    uint64_t a = s["disk_attributes"][d.id].get<uint64_t>();
    // Bit 0 is offline and bit 1 is read-only: a stored 2 means an online, read-only disk.
    d.offline = a & 1;
    d.readonly = a & 2;
  }
  d.interface_path = interface_path_of(d.instance_id, kDiskInterfaceGuid);
}

// Entry 0 is the OS disk and entry i + 1 is sc.scsi[i]; build_disks indexes by that rule. It opens
// every authored backing, and disk_table runs it on each call.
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

// Collects the OS disk, the NVMe disks, the SCSI disks and the virtual disks, drops the unplugged
// ones, and then applies the state. missing_number may be null; it is set to true when a remaining
// disk has no number and is not cleared otherwise, so the caller starts it at false.
std::vector<DiskNode> build_disks(const Machine& m, const json& s, bool* missing_number,
                                  const BackingSizes& backings) {
  const StorageConfig& sc = storage_config(m);
  std::vector<DiskNode> out;
  out.push_back(scsi_node(sc.os_disk, DiskKind::kOs, "os", m, "images/os.img", 0, backings[0]));
  for (uint32_t i = 0; i < sc.nvme.size(); ++i) {
    const auto& c = sc.nvme[i];
    // A controller on the product driver contributes no disk of its own.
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
    // Shift 0 counts as 9 here as in parse_nvme, giving 512-byte sectors; shift 12 gives 4096.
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
      // Reads back what designators_to_json wrote. An entry without designators gets an empty
      // list.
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
  // One filter at the end covers the disks of all kinds, because the list holds the same prefixed
  // ids the nodes carry. An "nvme:" entry also marks the controller absent in build_controllers.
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

}  // namespace

namespace {

// Sorts by disk number before the lowered paths are collected, because find_disk_by_path uses one
// index for both lists.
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
  // The snapshot and the backing sizes are taken before the build and later stored with the table,
  // so the key describes what the table was really made from.
  auto s = m.state().snapshot();
  BackingSizes backings = backing_sizes(storage_config(m));
  DeviceCache& cache = device_cache(m);
  {
    std::lock_guard<std::mutex> g(cache.mutex);
    if (cache.disks && cache.disks_from == s && cache.backings_from == backings) return cache.disks;
  }
  // Becomes true when the configuration holds a disk that create_storage did not number, or a
  // controller has no number for its inbox disk.
  bool missing = false;
  auto disks = build_disks(m, *s, &missing, backings);
  if (missing) {
    // A disk authored after init: give it a number now, once.
    m.state().update([&](json& st) {
      // assign_number looks again inside the update, so a disk numbered by another thread in the
      // meantime keeps that number.
      for (const auto& d : disks) assign_number(st, d.id);
    });
    // Rebuilt from the state as it is after the update. The result is not cached, since s is the
    // snapshot from before the numbers; the next call stores a table under the new one.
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

std::vector<DiskNode> list_disks(const Machine& m) {
  return disk_table(m)->disks;
}

// Shares ownership of the table as nvme_controllers does, so a caller can go through the disks
// while the cache is replaced.
std::shared_ptr<const std::vector<DiskNode>> disk_nodes(const Machine& m) {
  auto t = disk_table(m);
  return std::shared_ptr<const std::vector<DiskNode>>(t, &t->disks);
}

// Sees present disks alone. An unplugged disk, a controller on the product driver or a lost
// backing gives nullopt, and the hot-plug functions use that as their test for presence.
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
// Letter case does not matter, as both sides are lowered.
std::optional<DiskNode> find_disk_by_path(const Machine& m, const std::string& path) {
  auto t = disk_table(m);
  const std::string want = lower(path);
  for (size_t i = 0; i < t->disks.size(); ++i)
    if (t->lower_paths[i] == want) return t->disks[i];
  return std::nullopt;
}

// Gathers the ids taken by controllers and by the entries of "kdriver_ids". Malformed entries are
// skipped. A controller back on the inbox driver still counts, since its instance stays in the
// state and is used again when it returns.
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

// Moves a controller between drivers and announces what happens to its disk. Setting the binding
// it already has does nothing: no state change, no journal record, no event. The disk's number
// survives a move to the product driver, so the disk comes back under the same number.
void set_nvme_binding(const Machine& m, uint32_t index, NvmeBinding binding) {
  auto ctrls = list_nvme_controllers(m);
  if (index >= ctrls.size()) throw MachineError(fmt::format("no NVMe controller {}", index));
  const auto& c = ctrls[index];
  if (c.binding == binding) return;
  std::optional<DiskNode> old_disk;
  // Looked up before the update, since afterwards the disk is gone from the table and its path
  // could not be reported.
  if (binding == NvmeBinding::kProduct) old_disk = find_disk_by_id(m, "nvme:" + c.config.name);
  m.state().update([&](json& s) {
    json& b = s["nvme_bindings"];
    if (!b.is_object()) b = json::object();
    json& e = b[c.config.name];
    if (!e.is_object()) e = json::object();
    e["binding"] = binding_name(binding);
    // An instance is chosen on the first move to the product driver and kept from then on.
    if (binding == NvmeBinding::kProduct && !e.contains("instance")) {
      // The driver numbers all its objects from one pool: a block or fake drive's id is as
      // taken as another controller's.
      const std::set<uint32_t> used = used_driver_instances(s);
      uint32_t n = 0;
      while (used.count(n)) ++n;
      e["instance"] = n;
    }
    if (binding == NvmeBinding::kInbox) assign_number(s, "nvme:" + c.config.name);
  });
  m.journal().record("nvme.binding", {{"controller", c.config.name}},
                     {{"binding", binding_name(binding)}});
  DeviceEvent ev;
  ev.interface_class = kDiskInterfaceGuid;
  if (binding == NvmeBinding::kProduct) {
    // No disk was visible, for example because it was unplugged, so there is no removal to
    // announce.
    if (!old_disk) return;
    ev.kind = "removal";
    ev.path = old_disk->interface_path;
  } else {
    // Looked up after the update, when the disk exists again. It is still missing if the
    // controller is unplugged, and then no arrival is sent.
    auto d = find_disk_by_id(m, "nvme:" + c.config.name);
    if (!d) return;
    ev.kind = "arrival";
    ev.path = d->interface_path;
  }
  post_device_event(m, ev);
}

// Creates the image, records the disk in the state, and announces it. The id becomes part of a
// file name and of the instance id, so path separators, dots and "&" are refused before anything
// is written.
DiskNode add_virtual_disk(const Machine& m, const VirtualDiskSpec& want) {
  if (want.id.empty() || want.id.size() > 64 ||
      !std::all_of(want.id.begin(), want.id.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
      }))
    throw MachineError(fmt::format("bad virtual disk id '{}'", want.id));
  if (want.size == 0 || want.size % 512)
    throw MachineError(fmt::format("bad virtual disk size {}", want.size));
  std::vector<Designator> ds = want.designators;
  if (ds.empty()) {
    Designator naa{1, 3, 0, {0x6a, 0x0c, 0x01, 0x5a}};
    // The default identifier is a hash of the id, so a disk created again under the same id gets
    // the same designator. The fixed first four bytes and twelve derived ones make 16.
    uint64_t h = 1469598103934665603ull;
    for (char c : want.id) h = (h ^ static_cast<uint8_t>(c)) * 1099511628211ull;
    // The hash has eight bytes, so bytes 8 to 11 reuse its first four; the xor with b keeps the
    // repeats from being equal.
    for (int b = 0; b < 12; ++b)
      naa.bytes.push_back(static_cast<uint8_t>(h >> ((b % 8) * 8)) ^ static_cast<uint8_t>(b));
    ds.push_back(naa);
  }
  // Comes in addition to the designators above, whether those were given or derived.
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
    // The owner marks a disk that goes at a reboot; reboot_storage leaves disks without one in
    // place.
    if (!want.owner.empty()) v[want.id]["owner"] = want.owner;
    assign_number(s, "vd:" + want.id);
  });
  // Fetched through the table so that the event and the returned node carry the interface path and
  // the number just assigned.
  auto d = find_disk_by_id(m, "vd:" + want.id);
  DeviceEvent ev{"arrival", kDiskInterfaceGuid, d->interface_path, "", "", -1, {}};
  post_device_event(m, ev);
  return *d;
}

// Returns false for an unknown or unplugged disk. The node is copied out first, because its path
// and image name are still needed after its state is gone.
bool remove_virtual_disk(const Machine& m, const std::string& id, bool delete_image) {
  auto d = find_disk_by_id(m, "vd:" + id);
  if (!d) return false;
  // Clears every per-disk entry together, so the number is free again and a new disk with the same
  // id does not inherit old attributes or cache settings.
  m.state().update([&](json& s) {
    if (s.contains("virtual_disks")) s["virtual_disks"].erase(id);
    if (s.contains("disk_numbers")) s["disk_numbers"].erase("vd:" + id);
    if (s.contains("disk_attributes")) s["disk_attributes"].erase("vd:" + id);
    if (s.contains("disk_cache")) s["disk_cache"].erase("vd:" + id);
  });
  if (delete_image) ::unlink(d->image.c_str());
  DeviceEvent ev{"removal", kDiskInterfaceGuid, d->interface_path, "", "", -1, {}};
  post_device_event(m, ev);
  return true;
}

namespace {

// The disk id a hot-plug key names, among all disks (present or not).
std::optional<DiskNode> disk_for_key(const Machine& m, const std::string& key) {
  // Drops the unplugged list from a private copy of the state, so build_disks returns pulled disks
  // as well; the stored state is untouched. Passing null for the number flag means no number is
  // assigned here.
  json s = m.state().read();
  s.erase("unplugged");
  for (auto& d : build_disks(m, s, nullptr, backing_sizes(storage_config(m))))
    if (d.id == key || d.id == "nvme:" + key || std::to_string(d.number) == key ||
        lower(d.interface_path) == lower(key))
      return d;
  return std::nullopt;
}

}  // namespace

// Returns false for an unknown key or a disk that is not present, so an id is not listed as
// unplugged twice by repeated calls. The event is posted after the update, when lookups already
// show the disk gone.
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

namespace {
// Marks the controller `name` on the product driver removed or back; false when it is no such
// controller or already so.
bool set_controller_plugged(const Machine& m, const std::string& name, bool plugged) {
  // Reports the outcome out of the update callback, which can leave early without a change.
  bool done = false;
  m.state().update([&](json& s) {
    std::optional<NvmeControllerNode> c;
    // Built from the state being edited, so the check of binding and presence and the change that
    // follows use the same data.
    const auto table = build_controllers(m, s);
    for (const auto& n : table->nodes)
      if (n.config.name == name) c = n;
    if (!c || c->binding != NvmeBinding::kProduct || c->present == plugged) return;
    json& u = s["unplugged"];
    if (!u.is_array()) u = json::array();
    if (plugged) {
      // Copies over the other entries, which also clears the name if it was listed more than once.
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

// For controllers on the product driver, which have no disk node. Unlike hot_remove it posts no
// disk event here, and it returns false for a controller on the inbox driver.
bool hot_remove_controller(const Machine& m, const std::string& name) {
  return set_controller_plugged(m, name, false);
}

bool hot_plug_controller(const Machine& m, const std::string& name) {
  return set_controller_plugged(m, name, true);
}

// The key is resolved among all disks, pulled ones included, and then the disk must be missing
// from the present ones. The event goes out after the state has changed, so its path can already
// be looked up.
bool hot_plug(const Machine& m, const std::string& key) {
  auto d = disk_for_key(m, key);
  if (!d || find_disk_by_id(m, d->id)) return false;
  // Tells whether the id was really in the list, so that no arrival is announced for a disk that
  // is absent for another reason.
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

// Announces an arrival for a disk that is present and leaves the state as it is; no removal comes
// first.
bool reseat(const Machine& m, const std::string& key) {
  auto d = disk_for_key(m, key);
  if (!d || !find_disk_by_id(m, d->id)) return false;
  post_device_event(m,
                    DeviceEvent{"arrival", kDiskInterfaceGuid, d->interface_path, "", "", -1, {}});
  return true;
}

// Changes the bits in mask and keeps the others: with 1 stored, mask 2 and values 2 give 3, and
// mask 1 with values 0 then gives 2. Reading and writing in one update keeps concurrent changes to
// other bits.
void set_disk_attributes(const Machine& m, const std::string& disk_id, uint64_t mask,
                         uint64_t values) {
  m.state().update([&](json& s) {
    json& a = s["disk_attributes"];
    if (!a.is_object()) a = json::object();
    uint64_t cur = a.value(disk_id, 0ull);
    cur = (cur & ~mask) | (values & mask);
    a[disk_id] = cur;
  });
}

// Replaces both flags of the disk's entry together, creating the entry if there is none.
void set_disk_cache(const Machine& m, const std::string& disk_id, bool read, bool write) {
  m.state().update([&](json& s) { s["disk_cache"][disk_id] = {{"read", read}, {"write", write}}; });
}

// Stored under the controller's name, so the setting survives a change of driver. An index out of
// range is ignored here, whereas set_nvme_binding throws.
void set_write_cache(const Machine& m, uint32_t controller, bool enabled) {
  auto ctrls = list_nvme_controllers(m);
  if (controller >= ctrls.size()) return;
  m.state().update([&](json& s) { s["write_cache"][ctrls[controller].config.name] = enabled; });
}

// Clearing the attributes brings disks back online and writable. Disk numbers, driver bindings and
// the unplugged list are not touched by this step and carry over.
void reboot_storage(const Machine& m) {
  m.state().update([](json& s) { s.erase("disk_attributes"); });
  // The kernel driver's objects do not outlive the machine: its ids and the disks of its
  // virtual drives go (the disks as a destroy takes them, image and all).
  json s = m.state().read();
  m.state().update([](json& st) { st.erase("kdriver_ids"); });
  if (!s.contains("virtual_disks") || !s["virtual_disks"].is_object()) return;
  // Walks the copy read above, because each remove_virtual_disk call edits the stored list. Each
  // removal also posts its own event.
  for (const auto& [id, v] : s["virtual_disks"].items())
    if (v.is_object() && v.contains("owner")) remove_virtual_disk(m, id, true);
}

// Volumes come from the configuration alone, so unplugging a disk does not remove its volumes from
// this list.
std::vector<VolumeConfig> list_volumes(const Machine& m) {
  return storage_config(m).volumes;
}

}  // namespace simhost
