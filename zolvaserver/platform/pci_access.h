// The process-wide libpci access object and the PCI lock, shared by every PCI configuration
// access of the process (the processor die-class read here, the slot indicators of the LED code).
//
// Use: take pci_access_mutex(), get the device with pci_get_dev, read or write, pci_free_dev,
// release. The PCI lock is the innermost lock of the process. libpci reports errors through a
// hook that throws PciError (its text cut at 1024 bytes); catch it at the caller's boundary.
#pragma once

#include <mutex>
#include <stdexcept>

// First: on Windows libpci's header includes <windows.h>, which must come in as w32's set-up of
// the SDK has it (lean, and without the macros that would rename the product's names).
#include "w32/types.h"

extern "C" {
#include <pci/pci.h>
}

namespace zolva {

struct PciError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The error hook installed on the access object: formats libpci's message and throws PciError.
// GNU form: libpci's hook type is a noreturn function pointer, which clang matches only with it.
__attribute__((noreturn)) void pci_error_callback(char* format, ...);

// Created on the first call (pci_alloc, the error hook, pci_init) and cleaned up at process exit.
// On Linux it reads the simulated machine's PCI configuration files (the sysfs method, whose
// folder is fixed at creation). Throws PciError when it cannot be created; a later call tries
// again. Call with pci_access_mutex() held.
pci_access* pci_access_instance();

std::mutex& pci_access_mutex();

}  // namespace zolva
