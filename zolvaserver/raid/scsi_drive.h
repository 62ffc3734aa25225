// SCSIDrive: a SCSI disk named by its WWID ("t10." or "naa."), presented to the kernel driver
// as a block object over the disk.
#pragma once

#include "zolvaserver/raid/physical_drive.h"

namespace zolva {

class SCSIDrive : public ZolvaPhysicalDrive {
 public:
  using ZolvaPhysicalDrive::ZolvaPhysicalDrive;  // the factory runs init(false) afterwards
  ~SCSIDrive() override;

  DoorbellMapping get_doorbell_addrs() override;
  uint32_t get_db_stride() override { return 4; }
  bool is_hdd() override { return hdd; }
  void update_led() override { update_slot_led(); }
  int reset() override;
  int dealloc() override { return -129; }
  int get_vwc(bool&) override { return 0; }  // the output stays as the caller set it
  int set_vwc(bool) override { return 0; }
  int internal_io(const InternalIoRequest& request) override;
  int hot_plugged() override;
  int hot_removed() override;

  int init(bool revive);

  bool hdd = false;
  BlkCreateRequest blk_record{};
};

}  // namespace zolva
