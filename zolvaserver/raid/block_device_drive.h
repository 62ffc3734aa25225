// BlockDeviceDrive: any disk named by its device path ("zolva.blk:" followed by the path),
// presented to the kernel driver as a block object over the disk. The size is read from the
// disk (retried once a second for timeout_ms); 64 MiB at the end hold the metadata area.
#pragma once

#include "zolvaserver/platform/error_domain.h"
#include "zolvaserver/raid/disk_drive.h"

namespace zolva {

inline constexpr char kBlkGuidPrefix[] = "zolva.blk:";

class BlockDeviceDrive : public DiskDrive {
 public:
  using DiskDrive::DiskDrive;  // the factory runs init(false) afterwards
  ~BlockDeviceDrive() override;

  bool is_hdd() override { return hdd; }
  ErrnoResult dealloc() override { return -kEnotsupKind; }
  ErrnoResult get_vwc(bool&) override { return -kEnotsupKind; }
  ErrnoResult set_vwc(bool) override { return -kEnotsupKind; }
  ErrnoResult hot_plugged() override;

  ErrnoResult init(bool revive);

  bool hdd = false;
};

}  // namespace zolva
