// The drive enclosure of a simulated machine as the LED code sees it: the PCI Express
// downstream ports that serve the drive slots (their configuration space, with the slot's
// attention and power indicators) and a sample set of LED description files naming them.
// The machine's init uses both, so the service lights slots on a fresh machine.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace simhost {

struct SlotPortOptions {
  uint32_t physical_slot = 0;       // Slot Capabilities bits 31:19
  uint8_t secondary_bus = 0;        // the bus behind the port (the drive's bus)
  bool attention_indicator = true;  // Slot Capabilities bit 3
  bool power_indicator = true;      // Slot Capabilities bit 4
};

// Offset of the PCI Express capability in a slot port's configuration space.
inline constexpr uint32_t kSlotPortPcieCap = 0x40;

// The 4096-byte configuration space of a hot-plug downstream port: type 1 header, capability
// list with the PCI Express capability at 0x40 (slot implemented; power controller, attention
// and power indicators present), Slot Control with the attention indicator off, the power
// indicator on and slot power on, and a drive present.
std::vector<uint8_t> slot_port_config(const SlotPortOptions& options);

// The same as an entry of host.json's "pci" list ({"address": "DDDD:BB:DD.F", "size": 4096,
// "hex": ...}); address packs domain << 24 | bus << 16 | device << 8 | function.
nlohmann::json slot_port_pci_entry(uint64_t address, const SlotPortOptions& options);

// The sample LED description set for a machine whose WMI identity is manufacturer/model and
// whose drive slots are served by slot_addresses (slot numbers from 0 in this order):
// vendor.yaml, <vendor folder>/default.yaml and <vendor folder>/<model>.yaml, by path
// relative to led_conf. Throws std::invalid_argument for an empty manufacturer or a model
// that cannot be a file name.
std::map<std::string, std::string> sample_led_conf_files(
    const std::string& manufacturer, const std::string& model,
    const std::vector<uint64_t>& slot_addresses);

// Writes the sample set into led_conf_dir (a native folder, created when missing). Throws
// std::runtime_error when a file cannot be written.
void write_sample_led_conf(const std::string& led_conf_dir, const std::string& manufacturer,
                           const std::string& model, const std::vector<uint64_t>& slot_addresses);

// Writes the sample set into the install folder's led_conf of the machine in machine_dir,
// for the identity that its host.json gives (Win32_ComputerSystem Manufacturer and Model,
// the last object). Throws MachineError / HostConfigError / std::invalid_argument.
void install_sample_led_conf(const std::string& machine_dir,
                             const std::vector<uint64_t>& slot_addresses);

}  // namespace simhost
