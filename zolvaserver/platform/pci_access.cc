#include "zolvaserver/platform/pci_access.h"

#include <spdlog/spdlog.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "w32/pci.h"

namespace zolva {
namespace {

void pci_warning_callback(char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  spdlog::debug("pci: {}", text);
}

void pci_debug_callback(char*, ...) {}

class PciAccess {
 public:
  PciAccess() {
    const std::string root = w32::pci_sysfs_root();
    if (root.empty())
      throw PciError("no simulated machine: PCI configuration space cannot be read");
    access_ = pci_alloc();
    access_->error = pci_error_callback;
    access_->warning = pci_warning_callback;
    access_->debug = pci_debug_callback;
    access_->method = PCI_ACCESS_SYS_BUS_PCI;
    try {
      pci_set_param(access_, const_cast<char*>("sysfs.path"), const_cast<char*>(root.c_str()));
      pci_init(access_);
    } catch (...) {
      pci_cleanup(access_);
      throw;
    }
  }
  ~PciAccess() { pci_cleanup(access_); }
  pci_access* get() const { return access_; }

 private:
  pci_access* access_;
};

}  // namespace

void pci_error_callback(char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  throw PciError(text);
}

pci_access* pci_access_instance() {
  // A throwing constructor leaves the static uninitialised, so the next call tries again.
  // Never destroyed: objects with static lifetime (the LED manager's instance, which lights
  // its slots as it goes) may still reach the PCI devices while the process exits.
  static PciAccess* access = new PciAccess;
  return access->get();
}

std::mutex& pci_access_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace zolva
