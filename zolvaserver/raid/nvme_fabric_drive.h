// NVMeFabricDrive: an NVMe namespace reached over a fabric, presented to the kernel driver as
// a block object (IOCTL_BLK_CREATE) over the namespace's disk.
#pragma once

#include "zolvaserver/raid/physical_drive.h"

namespace zolva {

class NVMeFabricDrive : public ZolvaPhysicalDrive {
 public:
  using ZolvaPhysicalDrive::ZolvaPhysicalDrive;  // the factory runs init(false) afterwards
  ~NVMeFabricDrive() override;

  DoorbellMapping get_doorbell_addrs() override;
  uint32_t get_db_stride() override { return 4; }
  bool is_hdd() override { return false; }
  int reset() override;
  int dealloc() override;
  int get_vwc(bool& enabled) override;
  int set_vwc(bool enabled) override;
  int internal_io(const InternalIoRequest& request) override;
  int hot_plugged() override;
  int hot_removed() override;

  int init(bool revive);

  BlkCreateRequest blk_record{};
  uint64_t caps = 0;  // NvmeCaps bits
};

}  // namespace zolva
