// SCSI disks named by their WWID.
#include "zolvaserver/raid/scsi_drive.h"

#include <spdlog/spdlog.h>

#include "zolvaserver/led/led_manager.h"
#include "zolvaserver/platform/disk_enum.h"
#include "zolvaserver/platform/error_domain.h"
#include "zolvaserver/raid/disk_drive.h"

namespace zolva {

// The block object is destroyed while the drive's fields are still intact. The LED manager may be
// absent, so it is tested first.
SCSIDrive::~SCSIDrive() {
  disk_kind::destroy_block_object(*this);
  if (led_manager) led_manager->remove_pd(led_target());
  spdlog::info("PD{} destroyed: guid {}", pd_id, guid);
}

// Each failing step marks the drive missing and returns -22, whatever the step's own error was.
// The state becomes normal or revive only after the block object exists.
ErrnoResult SCSIDrive::init(bool revive) {
  auto refuse = [this] {
    update_pd_state(kPdModeMissing);
    return -kEinval;
  };
  std::string path;
  if (scsi_get_devpath_by_wwid(guid, path) < 0) return refuse();
  devpath = path;
  std::string wwid;
  uint64_t bytes = 0;
  if (scsi_get_dev_info(devpath, wwid, model, bytes, hdd) < 0) return refuse();
  if (!disk_kind::apply_size_rule(*this, bytes) ||
      disk_kind::create_block_object(*this, blk_record) < 0)
    return refuse();
  update_pd_state(revive ? kPdModeRevive : kPdModeNormal);
  return 0;
}

ErrnoResult SCSIDrive::hot_plugged() {
  // Must precede init, which creates a new block object for the drive. Passing true makes a
  // returning drive end in revive, not normal.
  disk_kind::release_before_replug(*this);
  ErrnoResult rc = init(true);
  if (rc < 0) {
    spdlog::error("PD{} hot_plugged: failed to initialize drive", pd_id);
    return rc;
  }
  spdlog::info("PD{} hot_plugged: guid {} devpath {} state {}", pd_id, guid, devpath, state_text());
  return 0;
}

}  // namespace zolva
