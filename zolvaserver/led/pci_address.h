#pragma once

#include <cstdint>
#include <string>

namespace zolva {

// A PCI function packed into 64 bits: function in bits 0-7, device 8-15, bus 16-23,
// domain (segment) 24-55, bits 56-63 zero. A slot address whose low 32 bits are all ones
// means "no slot".
inline constexpr uint64_t kNoSlotAddress = 0xFFFFFFFFull;

constexpr uint64_t make_pci_address(uint32_t domain, uint32_t bus, uint32_t dev, uint32_t fn) {
  return (uint64_t{domain} << 24) | (uint64_t{bus & 0xFF} << 16) | (uint64_t{dev & 0xFF} << 8) |
         uint64_t{fn & 0xFF};
}
constexpr uint32_t pci_domain(uint64_t a) {
  return static_cast<uint32_t>(a >> 24);
}
constexpr uint32_t pci_bus(uint64_t a) {
  return static_cast<uint32_t>((a >> 16) & 0xFF);
}
constexpr uint32_t pci_device(uint64_t a) {
  return static_cast<uint32_t>((a >> 8) & 0xFF);
}
constexpr uint32_t pci_function(uint64_t a) {
  return static_cast<uint32_t>(a & 0xFF);
}

// True when the low 32 bits are all ones (a drive without a slot address).
constexpr bool is_no_slot_address(uint64_t a) {
  return (a & 0xFFFFFFFFull) == 0xFFFFFFFFull;
}

// A slot whose domain has bit 16 set (0x10000 and up) is a high-domain slot.
constexpr bool is_high_domain(uint64_t a) {
  return (pci_domain(a) & 0x10000u) != 0;
}

// "ddddd:bb:dd.f" in lower-case hexadecimal: the domain's low 17 bits as five digits, then
// bus, device and function (the function as one digit).
std::string bdf_to_string(uint64_t address);

}  // namespace zolva
