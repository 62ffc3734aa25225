// PCI configuration space is reached through libpci, which is real. On Linux its sysfs method
// reads the simulated machine's configuration files; this names the folder to give it as the
// parameter "sysfs.path" (a folder holding devices/DDDD:BB:DD.F/config).
#pragma once

#include <string>

namespace w32 {

// Empty when there is no machine.
std::string pci_sysfs_root();

}  // namespace w32
