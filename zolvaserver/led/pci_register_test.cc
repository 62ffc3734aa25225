/*
 * Checks the capability lookup, the reads and the masked writes against a simulated PCI bus. Each
 * test gets a new machine with three functions, to which SetUp adds a high-domain port. The tests
 * set and inspect configuration bytes through machine_, going round the code under test, and count
 * its error lines through log_.
 */
#include "zolvaserver/led/pci_register.h"

#include <gtest/gtest.h>

#include "simhost/machine/enclosure.h"
#include "zolvaserver/led/pci_address.h"
#include "zolvaserver/led/pci_devices.h"
#include "zolvaserver/led/testing/led_test_support.h"

namespace zolva {
namespace {

using spdlog::level::err;

constexpr uint64_t kSlot = make_pci_address(0, 0x3A, 0x02, 0);
using test::kHigh;
using test::kPlain;
// Where the simulated ports have their PCI Express capability; kCap + 0x18 is thus byte 0x58 of
// configuration space.
constexpr uint32_t kCap = 0x40;

class PciRegisterTest : public ::testing::Test {
 protected:
  void SetUp() override { machine_.add_function(kHigh, simhost::slot_port_config({})); }
  test::TestMachine machine_{{{"pci",
                               {{{"address", "0000:ff:1e.3"}, {"vendor_id", "0x8086"}},
                                test::slot_port(kSlot),
                                test::plain_function(kPlain)}}}};
  test::LogCapture log_;
};

TEST_F(PciRegisterTest, FindsTheExpressCapability) {
  uint32_t cap = 0;
  ASSERT_EQ(query_pcie_capability(kSlot, cap), 0);
  EXPECT_EQ(cap, kCap);
  ASSERT_EQ(query_pcie_capability(kHigh, cap), 0);  // domain 0x10000 on the sysfs method
  EXPECT_EQ(cap, kCap);
  // On the bus but without the capability, unlike the next address, which is not there even after
  // the rescan.
  EXPECT_EQ(query_pcie_capability(kPlain, cap), -1);
  EXPECT_EQ(query_pcie_capability(make_pci_address(0, 0x50, 0, 0), cap), -1);
  // Just one line, because device_at throws only after its second lookup fails.
  EXPECT_EQ(log_.count(err, "PCI device 00000:50:00.0 is not on the bus"), 1u);
}

TEST_F(PciRegisterTest, ReadsEveryWidth) {
  EXPECT_EQ(read_pci_register(kSlot, 0, 2), 0x5A17u);
  // Configuration space is little-endian, so the two-byte value above is the low half of this one.
  EXPECT_EQ(read_pci_register(kSlot, 0, 4), 0x0D0A5A17u);
  EXPECT_EQ(read_pci_register(kSlot, kCap + 0x18, 1), 0xC0u);
  EXPECT_EQ(read_pci_register(kSlot, 0, 3), 0u);
  EXPECT_EQ(log_.count(err, "Not a supported width: 3"), 1u);
}

TEST_F(PciRegisterTest, WritesOnlyTheMaskedBits) {
  struct Case {
    uint32_t offset, before, mask, value, after;
  } cases[] = {
      {kCap + 0x18, 0x3F, 0xC0, 0x80, 0xBF},         // attention blink over 0x3f
      {kCap + 0x19, 0x07, 0x03, 0x01, 0x05},         // power indicator on, power controller kept
      {kCap + 0x18, 0x3E, 0xC0, 0xC1, 0xFE},         // a value bit outside the field is not written
      {kCap + 0x19, 0x01, 0x03, 0x07, 0x03},         // ... so slot power (bit 2 here) stays on
      {kCap + 0x18, 0x12, 0xFFFFFFFF, 0x345, 0x45},  // full mask: written as it is
  };
  for (const auto& c : cases) {
    // Sets the byte directly, so each result depends on one write and not on the case before.
    machine_.set_config(kSlot, c.offset, c.before);
    write_pci_register(kSlot, c.offset, c.mask, c.value, 1);
    EXPECT_EQ(machine_.config(kSlot, c.offset), c.after) << std::hex << c.value;
  }
  // 0xFFFF is not the full 32-bit mask, so this still reads and merges, yet it replaces both bytes
  // of the word.
  write_pci_register(kSlot, kCap + 0x18, 0xFFFF, 0xABCD, 2);
  EXPECT_EQ(machine_.config(kSlot, kCap + 0x18, 2), 0xABCDu);
  // Had width 8 been accepted, the low byte would now be 0; the unchanged word shows that nothing
  // was written.
  write_pci_register(kSlot, kCap + 0x18, 0xFF, 0, 8);
  EXPECT_EQ(machine_.config(kSlot, kCap + 0x18, 2), 0xABCDu);
}

TEST_F(PciRegisterTest, AccessesDoNotGrowTheDeviceList) {
  size_t before;
  {
    // pci_device_count needs the lock held, but the block must end before the loop:
    // write_pci_register takes the same non-recursive mutex.
    std::lock_guard<std::mutex> lock(pci_access_mutex());
    before = pci_device_count();
  }
  // Three functions from machine_ and kHigh from SetUp.
  EXPECT_EQ(before, 4u);
  for (int i = 0; i < 1000; ++i) write_pci_register(kSlot, kCap + 0x18, 0xC0, 0x40, 1);
  std::lock_guard<std::mutex> lock(pci_access_mutex());
  EXPECT_EQ(pci_device_count(), before);
}

}  // namespace
}  // namespace zolva
