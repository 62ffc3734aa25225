// The steps every disk kind shares (the size rule, the driver's block object, disk reads and
// writes, hot removal) and the DiskDrive operations built on them.
#include "zolvaserver/raid/disk_drive.h"

#include <spdlog/spdlog.h>

#include <cstring>

#include "zolvaserver/gpu/dma_space.h"
#include "zolvaserver/platform/disk_enum.h"
#include "zolvaserver/platform/disk_volumes.h"
#include "zolvaserver/platform/error_domain.h"

namespace zolva {

namespace disk_kind {

// A refused size leaves both sector counts as they were. The restriction enters nr_sects alone: a
// 128 MiB disk restricted to 100000 sectors gets nr_sects 100000 and full_nr_sects 131072.
bool apply_size_rule(ZolvaPhysicalDrive& pd, uint64_t bytes) {
  if (bytes < kPdDiskMinBytes) {
    spdlog::error("PD{} size too small: {}", pd.pd_id, bytes);
    return false;
  }
  pd.nr_sects = usable_disk_sectors(bytes, pd.restricted_nr_sects);
  pd.full_nr_sects = usable_disk_sectors(bytes);
  return true;
}

// The record is zeroed even when the path is then refused, while the drive's instance and queue
// fields change on success alone. A drive that still holds an object must give it back before this
// call, as the new id overwrites the old one.
ErrnoResult create_block_object(ZolvaPhysicalDrive& pd, BlkCreateRequest& record) {
  std::memset(&record, 0, sizeof record);
  // The path travels zero-terminated in a fixed field: a longer one would be cut to another
  // device's name.
  if (pd.devpath.empty() || pd.devpath.size() >= sizeof record.path) {
    spdlog::error("PD{}: device path not usable for a block device: {}", pd.pd_id, pd.devpath);
    return -kEinval;
  }
  record.queue_count = kPdDiskNrq;
  std::memcpy(record.path, pd.devpath.c_str(), pd.devpath.size() + 1);
  ErrnoResult rc = ioctl_blk_create(pd.kernel, &record);
  if (rc < 0) return rc;
  pd.instance = static_cast<int32_t>(record.instance);
  pd.nrq = kPdDiskNrq;
  pd.qlen = kPdDiskQlen;
  pd.lba_shift = kPdDiskLbaShift;
  return 0;
}

ErrnoResult reset_block_object(ZolvaPhysicalDrive& pd) {
  ErrnoResult rc = ioctl_blk_reset(pd.kernel, static_cast<uint32_t>(pd.dg_id),
                                   static_cast<uint32_t>(pd.instance));
  if (rc < 0) {
    spdlog::error("Failed to reset PD{}", pd.pd_id);
    return rc;
  }
  return 0;
}

// Works on the device path and does not look at the instance. The buffer travels as an integer
// address and must stay valid until the call returns. A no-data request, such as the flush a drive
// group sends, is refused here with -kEperm.
ErrnoResult disk_internal_io(ZolvaPhysicalDrive& pd, const InternalIoRequest& request) {
  if (request.type != kInternalIoRead && request.type != kInternalIoWrite) {
    spdlog::error("Unknown internal req type {}", request.type);
    return -kEperm;
  }
  ErrnoResult rc = disk_rw_at(pd.devpath, reinterpret_cast<void*>(request.buffer), request.offset,
                              request.length, request.type == kInternalIoRead);
  if (rc != 0) spdlog::error("PD{}: Failed to do internal IO: {}", pd.pd_id, rc);
  return rc;
}

// The missing state is what makes a second call return early. The result of the destroy request is
// ignored, so the drive ends up missing with instance -1 whatever the driver answers.
ErrnoResult disk_hot_removed(ZolvaPhysicalDrive& pd, BlkCreateRequest& record) {
  if (pd.state == zvapi::PDS_MISSING) {
    // The driver record's path field is emptied for the request, so the drive's path is named.
    spdlog::warn("PD{}/{} hotremoved in missing state", pd.pd_id, pd.devpath);
    return -kEalready;
  }
  pd.update_pd_state(kPdModeMissing);
  if (pd.instance >= 0) ioctl_blk_destroy(pd.kernel, static_cast<uint32_t>(pd.instance));
  pd.instance = -1;
  std::memset(&record, 0, sizeof record);
  return 0;
}

void destroy_block_object(ZolvaPhysicalDrive& pd) {
  if (pd.state != zvapi::PDS_MISSING && pd.instance >= 0)
    ioctl_blk_destroy(pd.kernel, static_cast<uint32_t>(pd.instance));
}

// Unlike destroy_block_object, this clears the instance, because the drive lives on: if the
// initialisation that follows fails, no later step can use the id just given back.
void release_before_replug(ZolvaPhysicalDrive& pd) {
  if (pd.state == zvapi::PDS_MISSING || pd.instance < 0) return;
  ioctl_blk_destroy(pd.kernel, static_cast<uint32_t>(pd.instance));
  pd.instance = -1;
}

// The sign is tested before the cast, since instance -1 would otherwise become page number
// 4294967295.
DoorbellMapping forwarded_doorbell(const ZolvaPhysicalDrive& pd) {
  if (!pd.dma || pd.instance < 0) return {};
  return pd.dma->pd_doorbell_page(static_cast<unsigned>(pd.instance));
}

}  // namespace disk_kind

DoorbellMapping DiskDrive::get_doorbell_addrs() {
  return disk_kind::forwarded_doorbell(*this);
}

ErrnoResult DiskDrive::reset() {
  return disk_kind::reset_block_object(*this);
}

ErrnoResult DiskDrive::internal_io(const InternalIoRequest& request) {
  return disk_kind::disk_internal_io(*this, request);
}

ErrnoResult DiskDrive::hot_removed() {
  return disk_kind::disk_hot_removed(*this, blk_record);
}

}  // namespace zolva
