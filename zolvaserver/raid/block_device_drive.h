// BlockDeviceDrive: any disk named by its device path ("zolva.blk:" followed by the path),
// presented to the kernel driver as a block object over the disk. The size is read from the
// disk (retried once a second for timeout_ms); 64 MiB at the end hold the metadata area.
#pragma once

#include "zolvaserver/raid/physical_drive.h"

namespace zolva {

inline constexpr char kBlkGuidPrefix[] = "zolva.blk:";

class BlockDeviceDrive : public ZolvaPhysicalDrive {
 public:
  using ZolvaPhysicalDrive::ZolvaPhysicalDrive;  // the factory runs init(false) afterwards
  ~BlockDeviceDrive() override;

  DoorbellMapping get_doorbell_addrs() override;
  uint32_t get_db_stride() override { return 4; }
  bool is_hdd() override { return hdd; }
  int reset() override;
  int dealloc() override { return -129; }
  int get_vwc(bool&) override { return -129; }
  int set_vwc(bool) override { return -129; }
  int internal_io(const InternalIoRequest& request) override;
  int hot_plugged() override;
  int hot_removed() override;

  int init(bool revive);

  bool hdd = false;
  BlkCreateRequest blk_record{};
};

// Steps the three disk kinds (NVMe-oF, SCSI, block) share.
namespace disk_kind {
// The size rule: at least 128 MiB ("PD{} size too small: {}" and false otherwise); nr_sects :=
// min((bytes - 64 MiB) / 512, restriction) rounded down to 8.
bool apply_size_rule(ZolvaPhysicalDrive& pd, uint64_t bytes);
// IOCTL_BLK_CREATE over `pd.devpath` (65 queues); on success `pd.instance` := the new id and
// the queue parameters 65 / 9 / 9. The driver's result.
int create_block_object(ZolvaPhysicalDrive& pd, BlkCreateRequest& record);
// IOCTL_BLK_RESET (dg_id, instance): "Failed to reset PD{}" on failure.
int reset_block_object(ZolvaPhysicalDrive& pd);
// Reads or writes through the disk path (types 0 and 1 only; others -1).
int disk_internal_io(ZolvaPhysicalDrive& pd, const InternalIoRequest& request);
// Missing now: block object destroyed, instance -1, record zeroed; -103 when already missing.
int disk_hot_removed(ZolvaPhysicalDrive& pd, BlkCreateRequest& record);
// Destructor step: gives the block object back unless missing.
void destroy_block_object(ZolvaPhysicalDrive& pd);
// A re-initialisation of a drive that still holds a block object gives that object back
// first (the driver refuses a second object for one disk, and the first would be lost).
void release_before_replug(ZolvaPhysicalDrive& pd);
// The doorbell page of the drive's instance in the DMA space (all zero without one).
DoorbellMapping forwarded_doorbell(const ZolvaPhysicalDrive& pd);
}  // namespace disk_kind

}  // namespace zolva
