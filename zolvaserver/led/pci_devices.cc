/*
 * Answers device lookups and counts from one list on the shared libpci access object, scanning
 * when g_scanned is false.
 */
#include "zolvaserver/led/pci_devices.h"

namespace zolva {
namespace {

bool g_scanned = false;  // guarded by pci_access_mutex()

void free_scanned(pci_access* a) {
  for (pci_dev* d = a->devices; d;) {
    // Read before the free, which releases the record holding the link.
    pci_dev* next = d->next;
    pci_free_dev(d);
    d = next;
  }
  a->devices = nullptr;
}

pci_access* scanned_access() {
  pci_access* a = pci_access_instance();
  if (!g_scanned) {
    free_scanned(a);
    pci_scan_bus(a);
    g_scanned = true;
  }
  return a;
}

}  // namespace

pci_dev* pci_find_device(uint64_t address) {
  const int domain = static_cast<int>(address >> 24);
  const int bus = static_cast<int>((address >> 16) & 0xFF);
  const int dev = static_cast<int>((address >> 8) & 0xFF);
  const int fn = static_cast<int>(address & 0xFF);
  for (pci_dev* d = scanned_access()->devices; d; d = d->next)
    if (d->domain == domain && d->bus == bus && d->dev == dev && d->func == fn) return d;
  return nullptr;
}

// Pointers obtained earlier from pci_find_device dangle after this. If the scan throws, g_scanned
// stays false and the next call scans again.
void pci_rescan() {
  g_scanned = false;
  scanned_access();
}

size_t pci_device_count() {
  size_t n = 0;
  for (pci_dev* d = scanned_access()->devices; d; d = d->next) ++n;
  return n;
}

}  // namespace zolva
