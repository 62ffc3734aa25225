/*
 * Answers the request for a PCI configuration folder with an empty string.
 */
#include "windows/w32/pci.h"

namespace w32 {

std::string pci_sysfs_root() {
  return {};
}

}  // namespace w32
