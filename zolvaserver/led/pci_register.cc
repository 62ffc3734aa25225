/*
 * Reads and writes PCI configuration space by packed address through libpci. The public functions
 * hold the PCI lock from the device lookup to the end of the access, because a rescan by another
 * thread would free the record in use. Exceptions from the helpers are caught before returning, so
 * a caller sees a failure only as -1, 0 or a write that did not happen.
 */
#include "zolvaserver/led/pci_register.h"

#include <spdlog/spdlog.h>

#include <stdexcept>

#include "zolvaserver/led/pci_address.h"
#include "zolvaserver/led/pci_devices.h"

namespace zolva {
namespace {

bool supported_width(uint32_t width) {
  return width == 1 || width == 2 || width == 4;
}

// The device at address, from the scanned list; a device that is not there is an error. A
// registration (rescan true) scans the bus again first when the device is not in the list, so
// a slot that arrived after the last scan is found.
pci_dev* device_at(uint64_t address, bool rescan = false) {
  pci_dev* d = pci_find_device(address);
  if (!d && rescan) {
    // Frees the old records, which is harmless here because the first lookup gave no pointer to
    // keep.
    pci_rescan();
    d = pci_find_device(address);
  }
  if (!d) throw PciError("PCI device " + bdf_to_string(address) + " is not on the bus");
  return d;
}

uint32_t read_width(pci_dev* d, uint32_t offset, uint32_t width) {
  const int pos = static_cast<int>(offset);
  switch (width) {
    case 1:
      return pci_read_byte(d, pos);
    case 2:
      return pci_read_word(d, pos);
    // Only width 4 gets here, since the public functions turn other widths away first.
    default:
      return pci_read_long(d, pos);
  }
}

void write_width(pci_dev* d, uint32_t offset, uint32_t value, uint32_t width) {
  const int pos = static_cast<int>(offset);
  switch (width) {
    case 1:
      pci_write_byte(d, pos, static_cast<uint8_t>(value));
      break;
    case 2:
      pci_write_word(d, pos, static_cast<uint16_t>(value));
      break;
    default:
      pci_write_long(d, pos, value);
      break;
  }
}

}  // namespace

int32_t query_pcie_capability(uint64_t address, uint32_t& cap_offset) {
  std::lock_guard<std::mutex> lock(pci_access_mutex());
  try {
    pci_cap* cap = pci_find_cap(device_at(address, true), kPciCapIdExpress, PCI_CAP_NORMAL);
    // A function that is present but lacks the capability gives -1 without a log line. cap_offset
    // keeps its former value on failure.
    if (!cap) return -1;
    cap_offset = cap->addr;
    return 0;
  } catch (const std::exception& e) {
    spdlog::error("{}", e.what());
    return -1;
  }
}

uint32_t read_pci_register(uint64_t address, uint32_t offset, uint32_t width) {
  if (!supported_width(width)) {
    spdlog::error("Not a supported width: {}", width);
    return 0;
  }
  std::lock_guard<std::mutex> lock(pci_access_mutex());
  try {
    // A register that really holds 0 looks the same to the caller as a failed read; only the log
    // tells them apart.
    return read_width(device_at(address), offset, width);
  } catch (const std::exception& e) {
    spdlog::error("{}", e.what());
    return 0;
  }
}

void write_pci_register(uint64_t address, uint32_t offset, uint32_t mask, uint32_t value,
                        uint32_t width) {
  if (!supported_width(width)) {
    spdlog::error("Not a supported width: {}", width);
    return;
  }
  std::lock_guard<std::mutex> lock(pci_access_mutex());
  try {
    pci_dev* d = device_at(address);
    uint32_t out = value;
    // With 0xC5 in the register, mask 0xC0 and value 0x40, 0x05 is kept and 0x45 written. If the
    // read throws, nothing is written.
    if (mask != 0xFFFFFFFFu) out = (read_width(d, offset, width) & ~mask) | (value & mask);
    write_width(d, offset, out, width);
  } catch (const std::exception& e) {
    spdlog::error("{}", e.what());
  }
}

}  // namespace zolva
