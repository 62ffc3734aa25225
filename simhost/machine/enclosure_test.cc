/*
 * Checks the slot ports and LED files by reading results back: bytes from the built configuration
 * space, an entry passed through parse_host_config, the generated texts by search, and the files
 * on disk after an install into a fresh machine. The tests share no state; the install test makes
 * and removes its own folder.
 */
#include "simhost/machine/enclosure.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "simhost/machine/host_config.h"
#include "simhost/machine/init.h"

namespace simhost {
namespace {

uint32_t word(const std::vector<uint8_t>& c, size_t off, int width) {
  uint32_t v = 0;
  for (int i = 0; i < width; ++i) v |= uint32_t{c[off + i]} << (8 * i);
  return v;
}

TEST(EnclosureTest, SlotPortHasTheIndicatorsAskedFor) {
  // bits is the expected value under mask 0x18: attention is 0x08 and power 0x10. The slot number
  // is checked as well, so an indicator bit must not disturb it.
  struct Case {
    bool attn, pwr;
    uint32_t bits;
  } cases[] = {{true, true, 0x18}, {true, false, 0x08}, {false, true, 0x10}, {false, false, 0}};
  for (const auto& c : cases) {
    SlotPortOptions o;
    o.attention_indicator = c.attn;
    o.power_indicator = c.pwr;
    o.physical_slot = 5;
    auto cfg = slot_port_config(o);
    ASSERT_EQ(cfg.size(), 4096u);
    EXPECT_EQ(cfg[0x34], kSlotPortPcieCap);
    EXPECT_EQ(cfg[kSlotPortPcieCap], 0x10);
    EXPECT_EQ(word(cfg, 0x06, 2) & 0x10, 0x10u);
    const uint32_t caps = word(cfg, kSlotPortPcieCap + 0x14, 4);
    EXPECT_EQ(caps & 0x18, c.bits);
    EXPECT_EQ(caps >> 19, 5u);
    EXPECT_EQ(word(cfg, kSlotPortPcieCap + 0x18, 2), 0x01C0u);  // attn off, pwr on, power on
  }
}

TEST(EnclosureTest, PciEntryIsAcceptedByHostJson) {
  InitOptions no_drives;  // a default machine's NVMe slot ports would come first
  no_drives.nvme_count = 0;
  nlohmann::json doc = default_host_json(no_drives);
  // The packed address splits into domain 1, bus 3a, device 02 and function 1. The new entry is at
  // index 1, after the one device that the default document still holds.
  doc["pci"].push_back(slot_port_pci_entry(0x13A0201ull, SlotPortOptions{}));
  HostConfig h = parse_host_config(doc);
  ASSERT_EQ(h.pci.size(), 2u);
  EXPECT_EQ(h.pci[1].address(), "0001:3a:02.1");
  EXPECT_EQ(h.pci[1].config, slot_port_config(SlotPortOptions{}));
}

TEST(EnclosureTest, SampleSetNamesVendorProductAndSlots) {
  // The second address needs more than 32 bits: 0x1003B0000 >> 24 is domain 0x100. The space
  // becomes _ in the folder name but stays in the model's file name.
  auto files = sample_led_conf_files("Acme Co.", "Rack 7", {0x3A0200, 0x1003B0000ull});
  ASSERT_EQ(files.size(), 3u);
  EXPECT_NE(files["vendor.yaml"].find("\"Acme_Co.\":\n    - \"Acme Co.\""), std::string::npos);
  const std::string& product = files.at("Acme_Co./Rack 7.yaml");
  EXPECT_NE(product.find("  - 0x3a0200"), std::string::npos);
  EXPECT_NE(product.find("  - 0x1003b0000"), std::string::npos);
  EXPECT_NE(files.at("Acme_Co./default.yaml").find("led_bdf: []"), std::string::npos);
  EXPECT_THROW(sample_led_conf_files("Acme", "a/b", {}), std::invalid_argument);
  EXPECT_THROW(sample_led_conf_files("", "x", {}), std::invalid_argument);
}

TEST(EnclosureTest, InstallWritesIntoTheMachinesLedConf) {
  // The process id keeps parallel runs apart, and the folder is removed first in case an earlier
  // run left it.
  const auto dir = std::filesystem::path(::testing::TempDir()) /
                   ("enclosure_install_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  init_machine(dir.string(), InitOptions{});
  install_sample_led_conf(dir.string(), {0x3A0200});
  const auto led_conf = dir / "fs/C/Program Files/Quorvantine/led_conf";
  EXPECT_TRUE(std::filesystem::exists(led_conf / "vendor.yaml"));
  EXPECT_TRUE(std::filesystem::exists(led_conf / "Simhost/default.yaml"));
  EXPECT_TRUE(std::filesystem::exists(led_conf / "Simhost/Simhost Server S1.yaml"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace simhost
