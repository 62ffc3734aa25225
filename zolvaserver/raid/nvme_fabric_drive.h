// NVMeFabricDrive: an NVMe namespace reached over a fabric, presented to the kernel driver as
// a block object (IOCTL_BLK_CREATE) over the namespace's disk.
#pragma once

#include "zolvaserver/platform/error_domain.h"
#include "zolvaserver/raid/disk_drive.h"

namespace zolva {

class NVMeFabricDrive : public DiskDrive {
 public:
  using DiskDrive::DiskDrive;  // the factory runs init(false) afterwards
  ~NVMeFabricDrive() override;

  bool is_hdd() override { return false; }
  ErrnoResult dealloc() override;
  ErrnoResult get_vwc(bool& enabled) override;
  ErrnoResult set_vwc(bool enabled) override;
  ErrnoResult hot_plugged() override;

  ErrnoResult init(bool revive);

  uint64_t caps = 0;  // NvmeCaps bits
};

}  // namespace zolva
