/*
 * Creates the folder of a simulated machine and counts its reboots. The document is built first,
 * from defaults, the author's members and derived PCI entries, and is checked in full before
 * init_machine writes anything. Folders, PCI files, the seeded state and an empty journal follow,
 * and host.json is moved into place after them because its presence marks the folder as a machine.
 * Only then is the machine opened to create its storage and LED description files. Failures
 * surface as exceptions, mostly MachineError for the file system and HostConfigError for the
 * document.
 */
#include "simhost/machine/init.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "simhost/machine/devices.h"
#include "simhost/machine/enclosure.h"
#include "simhost/machine/faults.h"
#include "simhost/machine/host_config.h"
#include "simhost/machine/machine.h"
#include "simhost/machine/state_store.h"

namespace simhost {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Folders that already exist are no error, so overlapping paths can be requested in any order.
void make_dirs(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) throw MachineError(fmt::format("cannot create {}: {}", p.string(), ec.message()));
}

void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so a full disk may show up only here. The stream has to be tested
  // after the close, since the destructor would drop the error.
  out.close();
  if (!out) throw MachineError(fmt::format("cannot write {}", p.string()));
}

// The folder under fs/ of a Windows path "X:\A\B" of a parsed host.
fs::path drive_folder(const std::string& dir, const HostConfig& h, const std::string& win) {
  // The keys of the drive map are upper-case letters. The cast to unsigned char is needed because
  // toupper is undefined for negative values.
  char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(win[0])));
  // at() throws std::out_of_range for a letter without a drive, so pass only paths that the parser
  // has checked against the drive map.
  fs::path p = fs::path(dir) / "fs" / h.windows.drives.at(letter);
  std::string rest = win.substr(2);
  size_t start = 0;
  // With C mapped to folder C, "C:\Windows\System32" splits into "", "Windows" and "System32" and
  // gives fs/C/Windows/System32. A bare "C:" gives the drive folder itself.
  while (start <= rest.size()) {
    size_t end = rest.find_first_of("\\/", start);
    std::string part =
        rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Dot parts are dropped, not resolved, so the result stays under the drive folder: "C:\A\..\B"
    // gives A/B.
    if (!part.empty() && part != "." && part != "..") p /= part;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return p;
}

// The state a fresh machine starts with: registry values and faults from host.json.
json seed_state(const HostConfig& h) {
  json registry = json::object();
  for (const auto& [key, values] : h.registry) {
    json& k = registry[key];
    // Without this a key that has no values would be stored as null instead of an empty object.
    k = json::object();
    for (const auto& [name, value] : values) k[name] = registry_value_to_json(value);
  }
  return {{"boot_count", 0}, {"registry", registry}, {"faults", h.faults}};
}

// The sample LED description set for the identity of Win32_ComputerSystem and the slot ports
// of the NVMe controllers (slot numbers in controller order).
void install_led_conf(const Machine& m, const fs::path& led_conf) {
  std::string manufacturer = "Simhost", model = "Simhost Server S1";
  // The class is looked up in every namespace, ignoring case as WMI names do. If several match,
  // the last one in map order wins, and within it the last object.
  for (const auto& [ns, classes] : m.host().wmi.namespaces)
    for (const auto& [cls, objects] : classes)
      if (strcasecmp(cls.c_str(), "Win32_ComputerSystem") == 0 && !objects.empty()) {
        const auto& o = objects.back();
        // WMI properties may also be numbers or null; those leave the built-in name in place.
        if (o.contains("Manufacturer") && o["Manufacturer"].is_string())
          manufacturer = o["Manufacturer"];
        if (o.contains("Model") && o["Model"].is_string()) model = o["Model"];
      }
  std::vector<uint64_t> slots;
  for (const auto& c : storage_config(m).nvme) slots.push_back(c.slot.packed());
  // Only std::invalid_argument is absorbed. Other errors travel on to the caller of init_machine.
  try {
    write_sample_led_conf(led_conf.string(), manufacturer, model, slots);
  } catch (const std::invalid_argument& e) {
    // An identity that cannot name the files: the machine is made without the sample set.
    m.journal().record("init.led_conf", {{"manufacturer", manufacturer}, {"model", model}},
                       {{"skipped", e.what()}});
  }
}

}  // namespace

json default_host_json(const InitOptions& o) {
  json h = {
      {"windows",
       {{"program_files", "C:\\Program Files"},
        {"windows_dir", "C:\\Windows"},
        {"current_dir", "C:\\Windows\\System32"},
        {"drives", {{"C", "C"}}}}},
      {"cpu", {{"brand", "Intel(R) Xeon(R) Gold 6338 CPU @ 2.00GHz"}, {"logical_count", 16}}},
      {"wmi",
       {{"namespaces",
         {{"ROOT\\CIMV2",
           {{"Win32_ComputerSystem", json::array({{{"Manufacturer", "Simhost"},
                                                   {"Model", "Simhost Server S1"},
                                                   {"Name", "SIMHOST"}}})},
            {"Win32_ComputerSystemProduct", json::array({{{"Version", "1.0"}}})},
            {"Win32_BIOS", json::array({{{"SMBIOSBIOSVersion", "1.0.0"}}})}}}}},
        {"steps", json::object()}}},
      {"registry",
       {{"HKLM\\SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers", {{"HwSchMode", 2}}}}},
      // The processor's die-class register (segment 0, bus 0xff, device 30, function 3).
      {"pci", json::array({{{"address", "0000:ff:1e.3"},
                            {"vendor_id", "0x8086"},
                            {"device_id", "0x0f1e"},
                            {"bytes", {{"0x94", "0x00"}}}}})},
      {"commands", json::array()},
      {"faults", json::array()},
  };
  // Default storage goes in before the author's document is merged, so that the author's storage
  // members replace it.
  add_default_storage(h, o.nvme_count, o.nvme_size, o.scsi_count, o.scsi_size, o.scsi_backings);
  if (o.from) {
    if (!o.from->is_object())
      throw HostConfigError("host.json: the document must be a JSON object");
    // Top-level members are replaced whole, not merged: a "registry" of {} leaves no
    // GraphicsDrivers key at all. The loop further down may still add entries to an author's "pci"
    // list.
    for (auto it = o.from->begin(); it != o.from->end(); ++it) h[it.key()] = it.value();
  }
  // Each NVMe controller's own configuration space and its slot port (the hot-plug downstream
  // port the enclosure LEDs are driven through), unless the author lists them already.
  StorageConfig sc = parse_storage_config(h);
  // Holds addresses in the spelling of address(), so "3b:00.0" and "0000:3b:00.0" count as the
  // same device. Text that does not parse is passed over here and refused later by
  // parse_host_config.
  std::set<std::string> listed;
  if (h["pci"].is_array())
    for (const auto& d : h["pci"])
      if (d.is_object() && d.contains("address") && d["address"].is_string()) {
        PciDeviceConfig a;
        if (parse_pci_address(d["address"].get<std::string>(), &a)) listed.insert(a.address());
      }
  // The array test is repeated because push_back on, say, a text would throw a JSON type error
  // instead of one that names the member.
  for (uint32_t i = 0; i < sc.nvme.size() && h["pci"].is_array(); ++i) {
    const auto& c = sc.nvme[i];
    // The width 6 in the format includes the 0x prefix, so an id of 0xa is written as 0x000a.
    if (!listed.count(c.pci.text()))
      h["pci"].push_back({{"address", c.pci.text()},
                          {"vendor_id", fmt::format("{:#06x}", c.vendor_id)},
                          {"device_id", fmt::format("{:#06x}", c.device_id)},
                          {"class", "0x010802"}});
    // The port's secondary bus is the controller's own bus, which places the controller directly
    // behind its slot. Physical slots count from 0 in controller order.
    if (!listed.count(c.slot.text()))
      h["pci"].push_back(slot_port_pci_entry(
          c.slot.packed(), {.physical_slot = i, .secondary_bus = static_cast<uint8_t>(c.pci.bus)}));
  }
  return h;
}

// Parses the document again, so it can be called with a host document alone. Existing config files
// are overwritten, but folders of devices no longer listed are not removed.
void write_pci_config_files(const std::string& dir, const json& host) {
  HostConfig h = parse_host_config(host);
  for (const auto& dev : h.pci) {
    fs::path d = fs::path(dir) / "sys/bus/pci/devices" / dev.address();
    make_dirs(d);
    // Building the string from a range keeps the zero bytes that fill much of a configuration
    // space.
    write_text(d / "config", std::string(dev.config.begin(), dev.config.end()));
  }
}

void init_machine(const std::string& dir, const InitOptions& options) {
  if (dir.empty()) throw MachineError("init: the machine folder must not be empty");
  fs::path root(dir);
  std::error_code ec;
  // Only host.json blocks a new init. A folder without it, such as one left by an init that failed
  // early, is accepted and filled in.
  if (fs::exists(root / "host.json", ec))
    throw MachineError(fmt::format(
        "{} already holds a simulated machine (host.json exists); remove it first", dir));
  if (fs::exists(root, ec) && !fs::is_directory(root, ec))
    throw MachineError(fmt::format("{} exists and is not a folder", dir));

  json doc = default_host_json(options);
  HostConfig h = parse_host_config(doc);      // throws HostConfigError naming the member
  check_backings(parse_storage_config(doc));  // before anything is written

  make_dirs(root);
  for (const auto& [letter, folder] : h.windows.drives) make_dirs(root / "fs" / folder);
  make_dirs(drive_folder(dir, h, h.windows.windows_dir) / "System32");
  make_dirs(drive_folder(dir, h, h.windows.current_dir));
  const fs::path install = drive_folder(dir, h, h.windows.program_files) / "Quorvantine";
  for (const char* sub : {"bin", "conf", "logs", "led_conf", "l10n"}) make_dirs(install / sub);
  if (!options.l10n_file.empty()) {
    // Overwriting lets a repeated init replace a copy left behind by an earlier attempt.
    fs::copy_file(options.l10n_file, install / "l10n" / "en-us.json",
                  fs::copy_options::overwrite_existing, ec);
    if (ec)
      throw MachineError(
          fmt::format("cannot install the event texts {}: {}", options.l10n_file, ec.message()));
  }
  make_dirs(root / "images");
  make_dirs(root / "run");
  make_dirs(root / "sys/bus/pci/devices");
  write_pci_config_files(dir, doc);

  StateStore state(dir);
  // Replaces the whole state, so nothing from an earlier attempt in the same folder survives.
  state.update([&](json& s) { s = seed_state(h); });
  write_text(root / "journal.jsonl", "");
  // host.json last: a folder holds a machine only once it is complete.
  const fs::path tmp = root / "host.json.tmp";
  // Writing beside the target and renaming within the same folder means a reader sees either no
  // host.json or the whole one.
  write_text(tmp, host_json_text(doc));
  fs::rename(tmp, root / "host.json", ec);
  if (ec)
    throw MachineError(
        fmt::format("cannot write {}: {}", (root / "host.json").string(), ec.message()));
  auto machine = Machine::open(dir);
  create_storage(*machine);
  install_led_conf(*machine, install / "led_conf");
}

void reboot_machine(const std::string& dir) {
  auto m = Machine::open(dir);
  reboot_storage(*m);
  // The count starts at 0, so the first reboot makes it 1; a missing member counts as 0. If
  // reboot_storage throws, neither the count nor the journal entry is written.
  m->state().update([](json& s) { s["boot_count"] = s.value("boot_count", 0) + 1; });
  m->journal().record("reboot", json::object(), {{"ok", true}});
}

}  // namespace simhost
