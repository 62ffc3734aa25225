// The NUMA node of a device.
#pragma once

#include <cstdint>
#include <string>

#include "zolvaserver/platform/error_domain.h"

namespace zolva {

// Opens the device path (converted to UTF-16) and asks Windows for its node. 0 with the node,
// or the negated Windows error with node -1.
WinResult get_dev_numa_node(const std::string& path, int32_t& node);

}  // namespace zolva
