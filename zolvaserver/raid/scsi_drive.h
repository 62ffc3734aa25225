// SCSIDrive: a SCSI disk named by its WWID ("t10." or "naa."), presented to the kernel driver
// as a block object over the disk.
#pragma once

#include "zolvaserver/platform/error_domain.h"
#include "zolvaserver/raid/disk_drive.h"

namespace zolva {

class SCSIDrive : public DiskDrive {
 public:
  using DiskDrive::DiskDrive;  // the factory runs init(false) afterwards
  ~SCSIDrive() override;

  bool is_hdd() override { return hdd; }
  void update_led() override { update_slot_led(); }
  ErrnoResult dealloc() override { return -kEnotsupKind; }
  ErrnoResult get_vwc(bool&) override { return 0; }  // the output stays as the caller set it
  ErrnoResult set_vwc(bool) override { return 0; }
  ErrnoResult hot_plugged() override;

  ErrnoResult init(bool revive);

  bool hdd = false;
};

}  // namespace zolva
