/*
 * Reads and sets a drive's volatile write cache through the device at pd.devpath. Both calls test
 * the capability bit in caps first, so a controller without such a cache is not sent a command.
 */
#include "zolvaserver/raid/nvme_vwc.h"

#include <spdlog/spdlog.h>

#include "zolvaserver/platform/error_domain.h"
#include "zolvaserver/platform/nvme_admin.h"
#include "zolvaserver/raid/physical_drive.h"

namespace zolva::nvme_kind {

ErrnoResult get_vwc(ZolvaPhysicalDrive& pd, uint64_t caps, bool& enabled) {
  if (!(caps & volatile_write_cache)) {
    enabled = false;
    return 0;
  }
  ErrnoResult rc = zolva_os_nvme_get_feature(pd.devpath, enabled);
  if (rc != 0) spdlog::error("Failed to get VWC of PD{}: {}", pd.pd_id, rc);
  return rc;
}

ErrnoResult set_vwc(ZolvaPhysicalDrive& pd, uint64_t caps, bool enabled) {
  if (!(caps & volatile_write_cache)) return -kEnotsupKind;
  ErrnoResult rc = zolva_os_nvme_set_feature(pd.devpath, enabled);
  // Returning here leaves pd.flags untouched when the command fails.
  if (rc != 0) {
    spdlog::error("Failed to disable VWC of PD{}: {}", pd.pd_id, rc);
    return rc;
  }
  pd.flags |= zvapi::PDF_VWC_OFF;
  return 0;
}

}  // namespace zolva::nvme_kind
