// One machine for the whole binary (made on first use, removed at exit, so also for repeated
// runs of the suite): the process-wide PCI access object reads the folder of the machine it was
// created on.
#include "zolvaserver/platform/cpu_sku.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "simhost/machine/temp_machine.h"
#include "zolvaserver/platform/testing/log_capture_test_util.h"

namespace zolva {
namespace {

class CpuSku : public ::testing::Test {
 protected:
  static simhost::TempMachine& machine() {
    static simhost::TempMachine m;
    return m;
  }
  static std::string config() {
    return machine().root() + "/sys/bus/pci/devices/0000:ff:1e.3/config";
  }
  // Rewrites the device's configuration file in place.
  static void write_config(uint16_t vendor, uint8_t at_94) {
    std::string bytes(256, '\0');
    bytes[0] = static_cast<char>(vendor & 0xFF);
    bytes[1] = static_cast<char>(vendor >> 8);
    bytes[0x94] = static_cast<char>(at_94);
    std::filesystem::create_directories(std::filesystem::path(config()).parent_path());
    std::ofstream(config(), std::ios::binary | std::ios::trunc) << bytes;
  }
};

TEST_F(CpuSku, DieClassFromBits7And6) {
  const std::vector<std::pair<uint8_t, std::string>> cases = {
      {0xC5, "xcc"}, {0x45, "mcc"}, {0x85, "none"}, {0x00, "none"}, {0xFF, "xcc"}};
  for (const auto& [byte, want] : cases) {
    write_config(0x8086, byte);
    std::string out;
    EXPECT_EQ(get_cpu_sku(out), 0);
    EXPECT_EQ(out, want) << int(byte);
  }
}

// An absent device reads as all ones, which would look like "xcc"; it is reported instead.
TEST_F(CpuSku, AbsentDeviceCannotBeRead) {
  testing::LogCapture log;
  std::filesystem::remove(config());
  std::string out = "unset";
  EXPECT_EQ(get_cpu_sku(out), -2);
  EXPECT_EQ(out, "unset");
  EXPECT_TRUE(log.has("[error] PCI device 0000:ff:1e.3 is absent")) << log.text();
  write_config(0xFFFF, 0xFF);
  EXPECT_EQ(get_cpu_sku(out), -2);
  write_config(0x8086, 0x40);
  EXPECT_EQ(get_cpu_sku(out), 0);
  EXPECT_EQ(out, "mcc");
}

}  // namespace
}  // namespace zolva
