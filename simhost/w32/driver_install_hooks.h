// What happens in "the kernel" after DiInstallDevice moved an NVMe controller between drivers:
// simulated drivers register a hook (the kernel driver raises its drive-added event once it
// owns a controller). DiInstallDevice runs the hooks after a successful move.
#pragma once

#include <cstdint>
#include <functional>

namespace simhost {
class Machine;
}

namespace w32::detail {

// (machine, controller index, true when the controller is now on the product driver)
using DriverInstallHook = std::function<void(const simhost::Machine&, uint32_t, bool)>;
void register_driver_install_hook(DriverInstallHook hook);
// Runs every hook in registration order; a hook that throws is skipped.
void run_driver_install_hooks(const simhost::Machine& m, uint32_t controller, bool product);

}  // namespace w32::detail
