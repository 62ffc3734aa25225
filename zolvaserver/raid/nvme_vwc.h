// The volatile-write-cache control both NVMe kinds share: through the drive's device path, only
// when the controller reports a volatile write cache.
#pragma once

#include <cstdint>

#include "zolvaserver/platform/error_domain.h"

namespace zolva {

class ZolvaPhysicalDrive;

namespace nvme_kind {
// 0 with `enabled`; false and 0 without a cache; else the query's error.
ErrnoResult get_vwc(ZolvaPhysicalDrive& pd, uint64_t caps, bool& enabled);
// -129 without a cache; on success PDF_VWC_OFF is set in the drive's flags.
ErrnoResult set_vwc(ZolvaPhysicalDrive& pd, uint64_t caps, bool enabled);
}  // namespace nvme_kind

}  // namespace zolva
