// FakeDrive: a drive without a disk ("zolva.fake:" and any text): a driver id from
// IOCTL_ALLOC_ID and a size, for set-ups without hardware. Set up by its constructor.
#pragma once

#include "zolvaserver/platform/error_domain.h"
#include "zolvaserver/raid/physical_drive.h"

namespace zolva {

class FakeDrive : public ZolvaPhysicalDrive {
 public:
  FakeDrive(const RaidContext& context, const zvapi::PhysicalDriveConfig& config);
  ~FakeDrive() override;

  DoorbellMapping get_doorbell_addrs() override;
  uint32_t get_db_stride() override { return 4; }
  bool is_hdd() override { return false; }
  ErrnoResult dealloc() override;
  ErrnoResult get_vwc(bool& enabled) override {
    enabled = false;
    return 0;
  }
  ErrnoResult set_vwc(bool) override { return -kEnotsupKind; }
  ErrnoResult internal_io(const InternalIoRequest&) override { return -kEnotsupKind; }
  ErrnoResult hot_plugged() override { return -kEnotsupKind; }
  ErrnoResult hot_removed() override { return -kEnotsupKind; }

  // Usable size of a fake drive: the restriction rounded down to 8 when in 1..2^31, else 2^31.
  static uint64_t fake_sectors(uint64_t restricted_nr_sects);
};

}  // namespace zolva
