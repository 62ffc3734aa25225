// NVMe namespaces reached over a fabric, driven as block objects over their disks.
#include "zolvaserver/raid/nvme_fabric_drive.h"

#include <spdlog/spdlog.h>

#include "zolvaserver/platform/disk_enum.h"
#include "zolvaserver/platform/error_domain.h"
#include "zolvaserver/platform/nvme_admin.h"
#include "zolvaserver/raid/disk_drive.h"
#include "zolvaserver/raid/nvme_vwc.h"

namespace zolva {

NVMeFabricDrive::~NVMeFabricDrive() {
  disk_kind::destroy_block_object(*this);
  spdlog::info("PD{} destroyed: guid {}", pd_id, guid);
}

// Finds the disk by guid and builds the block object over it. A disk that is not listed, or has no
// namespace, gives 0 with the state missing, so a caller has to look at the state as well as the
// result.
ErrnoResult NVMeFabricDrive::init(bool revive) {
  instance = -1;
  nr_sects = full_nr_sects = 0;
  nrq = qlen = lba_shift = 0;
  DiskList disks;
  // The listing's Windows error is handed on as it stands.
  if (WinResult listed = list_system_disks(disks); listed < 0) {
    update_pd_state(kPdModeMissing);
    return errno_result_keeping_windows_number(listed);
  }
  auto it = disks.disks.find(guid);
  if (it == disks.disks.end() || it->second.namespaces.empty()) {
    update_pd_state(kPdModeMissing);
    return 0;
  }
  // Just the first namespace is used; its path and size stand for the whole drive.
  devpath = it->second.namespaces.begin()->second.path;
  model = it->second.model;
  spdlog::debug("blk dev: {}", devpath);
  if (!disk_kind::apply_size_rule(*this, it->second.namespaces.begin()->second.size)) {
    update_pd_state(kPdModeMissing);
    return -kEinval;
  }
  // Made only once the size rule has accepted the disk, so the refusals above leave no object to
  // undo.
  ErrnoResult rc = disk_kind::create_block_object(*this, blk_record);
  if (rc < 0) {
    update_pd_state(kPdModeMissing);
    return rc;
  }
  update_pd_state(revive ? kPdModeRevive : kPdModeNormal);
  uint64_t c = 0;
  // A failed identify is not an error: the drive stays up and caps keeps its former value, 0 at
  // first.
  if (zolva_os_nvme_identify(devpath, c) >= 0) caps = c;
  // Comes after the identify because set_vwc() works from caps.
  if (flags & zvapi::PDF_VWC_OFF) set_vwc(false);
  return 0;
}

ErrnoResult NVMeFabricDrive::dealloc() {
  spdlog::debug("Dealloc PD{}", pd_id);
  if (state == zvapi::PDS_MISSING) {
    spdlog::warn("Cannot dealloc missing PD");
    return 0;
  }
  // Without a successful identify caps is 0, and the drive is refused here.
  if (!(caps & deallocate_reads_zero)) {
    spdlog::debug("PD{} does not support dealloc", pd_id);
    return -kEnotsupKind;
  }
  ErrnoResult rc = zolva_os_nvme_dealloc(devpath);
  if (rc < 0) return rc;
  spdlog::debug("Dealloc PD{} done", pd_id);
  return 0;
}

ErrnoResult NVMeFabricDrive::get_vwc(bool& enabled) {
  return nvme_kind::get_vwc(*this, caps, enabled);
}

ErrnoResult NVMeFabricDrive::set_vwc(bool enabled) {
  return nvme_kind::set_vwc(*this, caps, enabled);
}

ErrnoResult NVMeFabricDrive::hot_plugged() {
  disk_kind::release_before_replug(*this);
  // init() clears instance and the geometry, so what the old block object holds is released first.
  // A result of 0 can still mean a missing drive, hence the state in the message below.
  ErrnoResult rc = init(true);
  if (rc < 0) {
    spdlog::error("PD{} hot_plugged: failed to init drive", pd_id);
    return rc;
  }
  spdlog::info("PD{} hot_plugged: guid {} devpath {} state {}", pd_id, guid, devpath, state_text());
  return 0;
}

}  // namespace zolva
