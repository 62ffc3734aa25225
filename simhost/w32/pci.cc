/*
 * Gives the machine's PCI sysfs folder, or empty without a machine.
 */
#include "w32/pci.h"

#include "simhost/w32/internal.h"

namespace w32 {

std::string pci_sysfs_root() {
  auto m = detail::machine();
  return m ? m->file("sys/bus/pci") : std::string();
}

}  // namespace w32
