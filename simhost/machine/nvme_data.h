// The data a simulated NVMe controller returns: Identify Controller, Identify Namespace and the
// SMART / health log, built from its host.json description (NVM Express base layout). The
// simulated side only; the platform code decodes these with its own definitions.
#pragma once

#include <cstdint>
#include <vector>

#include "simhost/machine/devices.h"

namespace simhost {

std::vector<uint8_t> nvme_identify_controller_data(const NvmeControllerConfig& c);  // 4096 bytes
std::vector<uint8_t> nvme_identify_namespace_data(const NvmeControllerConfig& c);   // 4096 bytes
std::vector<uint8_t> nvme_smart_log_data(const NvmeControllerConfig& c);            // 512 bytes

}  // namespace simhost
