#pragma once

#include <cstddef>
#include <cstdint>

#include "zolvaserver/platform/pci_access.h"

namespace zolva {

// Devices of the process-wide libpci access object (zolvaserver/platform/pci_access.h), looked
// up in one scanned list. The bus is scanned on the first lookup and again by pci_rescan, never
// per access: each pci_scan_bus appends fresh records that only pci_cleanup would free, so a
// scan per access (a blinking slot makes eight a second) grows the process without bound.
// Every function here expects pci_access_mutex() held and may throw PciError.

// The device at a packed PCI address (layout in pci_address.h), or nullptr when it was not on
// the bus at the last scan.
pci_dev* pci_find_device(uint64_t address);

// Frees the scanned records and scans the bus again (a device arrived or went).
void pci_rescan();

// Records in the scanned list.
size_t pci_device_count();

}  // namespace zolva
