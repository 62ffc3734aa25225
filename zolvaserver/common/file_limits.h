// The most a whole-file read of either program takes by default, shared by the service's
// platform reads and the tool's: the installation's files (settings, the configuration,
// localisation, LED descriptions, a key file) are far smaller, and a device node or a file that
// keeps growing must not fill the memory.
#pragma once

#include <cstdint>

namespace zolva {

inline constexpr uint64_t kMaxReadFileBytes = uint64_t{64} << 20;

}  // namespace zolva
