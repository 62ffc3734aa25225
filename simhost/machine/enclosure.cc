/*
 * Builds two things for a drive slot: the raw configuration space of the port that serves it, and
 * a set of YAML texts that list such ports by packed address. slot_port_config fills the bytes and
 * slot_port_pci_entry wraps them as hex for the host document. sample_led_conf_files checks its
 * names and returns texts in memory; write_sample_led_conf is the step that touches the disk. The
 * position in the slots vector is the slot number, so reordering it renumbers the slots.
 */
#include "simhost/machine/enclosure.h"

#include <fmt/format.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace simhost {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Writes the low width bytes of v least significant first, as PCI configuration space is laid out:
// 0x5A17 at offset 0 gives 17 5A. The caller must keep off + width within the vector, since the
// index is not checked.
void put_config(std::vector<uint8_t>& c, size_t off, uint32_t v, int width) {
  for (int i = 0; i < width; ++i) c[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

std::string hex_of(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// A text as a YAML double-quoted scalar.
std::string yaml_quoted(const std::string& s) {
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

// The vendor folder's name: the manufacturer with every character that is not a letter, a
// digit, '.', '-' or '_' replaced by '_'.
std::string folder_name(const std::string& manufacturer) {
  std::string out;
  for (char ch : manufacturer) {
    // The cast is needed because isalnum is undefined for a negative char, which a non-ASCII byte
    // can be.
    const bool ok =
        std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == '-' || ch == '_';
    out += ok ? ch : '_';
  }
  return out;
}

std::string led_file(const std::string& manufacturer, const std::string& product,
                     const std::vector<uint64_t>& slots, bool with_slots) {
  std::string y;
  y += "vendor: " + yaml_quoted(manufacturer) + "\n";
  y += "product: " + yaml_quoted(product) + "\n";
  y += "enabled_cmd: \"null\"\n";
  y += fmt::format("init_all_led: {}\n", with_slots ? "true" : "false");
  y += "slot_id_offset: 0\n";
  y += "use_conf_addr: false\n";
  y += "use_conf_pattern: false\n";
  // An empty list is written as [] because a bare led_bdf: key would read as null in YAML. The
  // locate pattern is left out with it.
  if (!with_slots || slots.empty()) {
    y += "led_bdf: []\n";
    return y;
  }
  y += "# domain << 24 | bus << 16 | device << 8 | function of the port serving each slot\n";
  y += "led_bdf:\n";
  for (size_t i = 0; i < slots.size(); ++i)
    y += fmt::format("  - 0x{:x}    # slot {}: {:04x}:{:02x}:{:02x}.{:x}\n", slots[i], i,
                     slots[i] >> 24, (slots[i] >> 16) & 0xFF, (slots[i] >> 8) & 0xFF,
                     slots[i] & 0xFF);
  y += "# locate blinks the attention indicator twice a second\n";
  y += "special_pattern:\n";
  y += "  locate:\n";
  y += "    - attn: [on, 250]\n";
  y += "    - attn: [off, 250]\n";
  return y;
}

}  // namespace

std::vector<uint8_t> slot_port_config(const SlotPortOptions& o) {
  std::vector<uint8_t> c(4096, 0);
  const uint32_t cap = kSlotPortPcieCap;
  put_config(c, 0x00, 0x5A17, 2);    // vendor id
  put_config(c, 0x02, 0x0D0A, 2);    // device id
  put_config(c, 0x04, 0x0007, 2);    // command: I/O, memory, bus master
  put_config(c, 0x06, 0x0010, 2);    // status: capability list
  put_config(c, 0x09, 0x060400, 3);  // class: PCI-to-PCI bridge
  c[0x0E] = 0x01;                    // header type 1
  c[0x19] = o.secondary_bus;
  // Secondary and subordinate bus are equal, so the port forwards to exactly one bus.
  c[0x1A] = o.secondary_bus;
  c[0x34] = static_cast<uint8_t>(cap);
  c[cap + 0x00] = 0x10;                  // PCI Express capability, last in the list
  put_config(c, cap + 0x02, 0x0162, 2);  // version 2, downstream port, slot implemented
  uint32_t slot_caps = 0x02 | 0x40;      // power controller present, hot-plug capable
  if (o.attention_indicator) slot_caps |= 0x08;
  if (o.power_indicator) slot_caps |= 0x10;
  // The mask keeps the 13 bits that fit above bit 18. Slot 5 with both indicators gives 0x02 +
  // 0x40 + 0x08 + 0x10 + (5 << 19) = 0x28005A.
  slot_caps |= (o.physical_slot & 0x1FFF) << 19;
  put_config(c, cap + 0x14, slot_caps, 4);
  put_config(c, cap + 0x18, 0x01C0, 2);  // attention off (11b), power indicator on (01b), power on
  put_config(c, cap + 0x1A, 0x0040, 2);  // presence detect state: a drive is in the slot
  return c;
}

json slot_port_pci_entry(uint64_t address, const SlotPortOptions& options) {
  const std::vector<uint8_t> c = slot_port_config(options);
  // The size must be given: parse_pci assumes 256 bytes without it and would refuse the 8192 hex
  // digits made here.
  return {{"address", fmt::format("{:04x}:{:02x}:{:02x}.{:x}", address >> 24,
                                  (address >> 16) & 0xFF, (address >> 8) & 0xFF, address & 0xFF)},
          {"size", 4096},
          {"hex", hex_of(c)}};
}

std::map<std::string, std::string> sample_led_conf_files(const std::string& manufacturer,
                                                         const std::string& model,
                                                         const std::vector<uint64_t>& slots) {
  if (manufacturer.empty()) throw std::invalid_argument("the manufacturer text is empty");
  // The model becomes a file name unchanged, so a separator or a dot name is refused rather than
  // replaced as in folder_name.
  if (model.empty() || model.find_first_of("/\\") != std::string::npos || model == "." ||
      model == "..")
    throw std::invalid_argument(fmt::format("the model \"{}\" cannot name a file", model));
  const std::string folder = folder_name(manufacturer);
  std::map<std::string, std::string> files;
  files["vendor.yaml"] =
      "# Vendor folders of led_conf, each with the manufacturer texts that select it.\n"
      "vendors:\n  " +
      yaml_quoted(folder) + ":\n    - " + yaml_quoted(manufacturer) + "\n";
  files[folder + "/default.yaml"] = led_file(manufacturer, "", slots, false);
  files[folder + "/" + model + ".yaml"] = led_file(manufacturer, model, slots, true);
  return files;
}

void write_sample_led_conf(const std::string& led_conf_dir, const std::string& manufacturer,
                           const std::string& model, const std::vector<uint64_t>& slots) {
  // The set is built before the first write, so a refused name leaves the disk untouched. A later
  // failure leaves the files already written.
  for (const auto& [relative, text] : sample_led_conf_files(manufacturer, model, slots)) {
    const fs::path p = fs::path(led_conf_dir) / relative;
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    if (ec)
      throw std::runtime_error(
          fmt::format("cannot create {}: {}", p.parent_path().string(), ec.message()));
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
    // Buffered data may reach the file only at close, so the stream is tested after it; a failed
    // open shows here too.
    out.close();
    if (!out) throw std::runtime_error(fmt::format("cannot write {}", p.string()));
  }
}

}  // namespace simhost
