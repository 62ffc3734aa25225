// The ids of the physical drives a configuration holds: 0 to kMaxPdId, the keys of its pd_map
// (a new drive takes the lowest free one). The RAID core, the service and the tool take the
// limit from here.
#pragma once

#include <cstdint>

namespace zolva {

inline constexpr int32_t kMaxPdCount = 32;  // PD ids 0..31
inline constexpr int32_t kMaxPdId = kMaxPdCount - 1;

}  // namespace zolva
