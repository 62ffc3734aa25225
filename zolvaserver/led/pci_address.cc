/*
 * Turns a packed PCI address into log text, for example 0x3A0200 into 00000:3a:02.0.
 */
#include "zolvaserver/led/pci_address.h"

#include <fmt/format.h>

namespace zolva {

std::string bdf_to_string(uint64_t address) {
  return fmt::format("{:05x}:{:02x}:{:02x}.{:x}", pci_domain(address) & 0x1FFFFu, pci_bus(address),
                     pci_device(address), pci_function(address));
}

}  // namespace zolva
