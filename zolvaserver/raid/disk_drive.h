// DiskDrive: the base of the three kinds that the kernel driver reaches through a block object
// (IOCTL_BLK_CREATE) over a disk of the system: SCSI disks (scsi_drive.h), NVMe namespaces over
// a fabric (nvme_fabric_drive.h) and any block device (block_device_drive.h). The doorbells,
// the reset, the internal reads and writes and the removal are the block object's and the same
// for the three; each kind finds and sizes its disk (init) and says what it supports.
#pragma once

#include "zolvaserver/platform/error_domain.h"
#include "zolvaserver/raid/physical_drive.h"

namespace zolva {

class DiskDrive : public ZolvaPhysicalDrive {
 public:
  using ZolvaPhysicalDrive::ZolvaPhysicalDrive;

  DoorbellMapping get_doorbell_addrs() override;  // the instance's page in the DMA space
  uint32_t get_db_stride() override { return 4; }
  ErrnoResult reset() override;                                        // IOCTL_BLK_RESET
  ErrnoResult internal_io(const InternalIoRequest& request) override;  // through the disk path
  ErrnoResult hot_removed() override;  // block object destroyed; -103 when already missing

  BlkCreateRequest blk_record{};  // the block object's creation record
};

// Steps the three disk kinds (NVMe-oF, SCSI, block) share.
namespace disk_kind {
// The size rule: at least 128 MiB ("PD{} size too small: {}" and false otherwise); nr_sects :=
// min((bytes - 64 MiB) / 512, restriction) rounded down to 8.
bool apply_size_rule(ZolvaPhysicalDrive& pd, uint64_t bytes);
// IOCTL_BLK_CREATE over `pd.devpath` (65 queues); on success `pd.instance` := the new id and
// the queue parameters 65 / 9 / 9. The driver's result.
ErrnoResult create_block_object(ZolvaPhysicalDrive& pd, BlkCreateRequest& record);
// IOCTL_BLK_RESET (dg_id, instance): "Failed to reset PD{}" on failure.
ErrnoResult reset_block_object(ZolvaPhysicalDrive& pd);
// Reads or writes through the disk path (types 0 and 1 only; others -1).
ErrnoResult disk_internal_io(ZolvaPhysicalDrive& pd, const InternalIoRequest& request);
// Missing now: block object destroyed, instance -1, record zeroed; -103 when already missing.
ErrnoResult disk_hot_removed(ZolvaPhysicalDrive& pd, BlkCreateRequest& record);
// Destructor step: gives the block object back unless missing.
void destroy_block_object(ZolvaPhysicalDrive& pd);
// A re-initialisation of a drive that still holds a block object gives that object back
// first (the driver refuses a second object for one disk, and the first would be lost).
void release_before_replug(ZolvaPhysicalDrive& pd);
// The doorbell page of the drive's instance in the DMA space (all zero without one).
DoorbellMapping forwarded_doorbell(const ZolvaPhysicalDrive& pd);
}  // namespace disk_kind

}  // namespace zolva
