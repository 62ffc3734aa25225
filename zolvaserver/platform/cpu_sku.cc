/*
 * Reads the processor's die class from a PCI configuration register and its brand text from CPUID.
 */
#include "zolvaserver/platform/cpu_sku.h"

#include <spdlog/spdlog.h>

#include <cstring>

#include "w32/cpu.h"
#include "zolvaserver/platform/error_domain.h"
#include "zolvaserver/platform/pci_access.h"

namespace zolva {
namespace {

struct DevGuard {
  pci_dev* dev;
  ~DevGuard() {
    if (dev) pci_free_dev(dev);
  }
};

}  // namespace

ErrnoResult get_cpu_sku(std::string& out) {
  // Held for the whole PCI access. The guard below is declared later and so destroyed first, which
  // frees the device while the mutex is still locked.
  std::lock_guard<std::mutex> lock(pci_access_mutex());
  try {
    DevGuard d{pci_get_dev(pci_access_instance(), 0, 0xff, 30, 3)};
    const uint16_t vendor = pci_read_word(d.dev, PCI_VENDOR_ID);
    // A read from an absent PCI device returns all ones, and 0xFFFF is no valid vendor ID.
    if (vendor == 0xFFFF) {
      spdlog::error("PCI device 0000:ff:1e.3 is absent: the processor die class cannot be read");
      return -kEnoent;
    }
    const uint8_t value = pci_read_byte(d.dev, 0x94);
    const uint8_t bits = value & 0xC0;
    // Only the top two bits count: 11 is "xcc", 01 is "mcc", and both 00 and 10 give "none".
    out = bits == 0xC0 ? "xcc" : bits == 0x40 ? "mcc" : "none";
    return 0;
  } catch (const PciError& e) {
    spdlog::error("{}", e.what());
    return -kEnoent;
  }
}

std::string get_cpu_brand_string() {
  // Three CPUID leaves, 0x80000002 to 0x80000004, give 16 bytes each; the 49th byte stays zero and
  // ends the text.
  char brand[49] = {};
  for (int i = 0; i < 3; ++i) {
    int regs[4] = {};
    w32::cpuid(regs, static_cast<int>(0x80000002u + static_cast<unsigned>(i)));
    std::memcpy(brand + 16 * i, regs, 16);
  }
  return std::string(brand);
}

}  // namespace zolva
