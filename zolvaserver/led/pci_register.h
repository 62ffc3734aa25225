#pragma once

#include <cstdint>

namespace zolva {

inline constexpr uint32_t kPciCapIdExpress = 0x10;

// Each operation takes the PCI lock, looks the device of the address up in the scanned
// list (pci_devices.h), does its access and releases the lock. A libpci error (or a device
// that is not on the bus) is logged at error level with its text and reported as stated.

// 0 and the configuration-space offset of the function's PCI Express capability, or -1. A
// device missing from the scanned list makes it scan the bus again once (registration is
// when a newly plugged slot is first asked for).
int32_t query_pcie_capability(uint64_t address, uint32_t& cap_offset);

// width 1, 2 or 4 bytes; the value read, 0 when nothing was read.
uint32_t read_pci_register(uint64_t address, uint32_t offset, uint32_t width);

// With a full mask the value is written as it is; otherwise the bits under mask are
// replaced by those of value (value & mask) and the other bits keep what the register
// holds, read and written under one hold of the lock. Only the low 8 (16) bits of the
// result reach a byte (word) write.
void write_pci_register(uint64_t address, uint32_t offset, uint32_t mask, uint32_t value,
                        uint32_t width);

}  // namespace zolva
