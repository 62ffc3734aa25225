// Windows flavour of w32/pci.h. libpci reaches PCI configuration space through its own
// Windows access method: there is no folder of configuration files to name (pci.cc).
#pragma once

#include <string>

namespace w32 {
// Always empty on Windows: libpci's default access method is used.
std::string pci_sysfs_root();
}  // namespace w32
