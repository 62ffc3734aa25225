// Fake drives: a driver id and a size, no disk.
#include "zolvaserver/raid/fake_drive.h"

#include <spdlog/spdlog.h>

#include "zolvaserver/raid/disk_drive.h"

namespace zolva {

// Sizes are 512-byte sectors, and a multiple of 8 keeps whole 4096-byte blocks: 1003 becomes 1000.
// With 0 or more than 2^31 the drive gets 2^31 sectors, 1 TiB.
uint64_t FakeDrive::fake_sectors(uint64_t restricted) {
  constexpr uint64_t kMax = 1ull << 31;
  if (restricted >= 1 && restricted <= kMax) return restricted & ~7ull;
  return kMax;
}

FakeDrive::FakeDrive(const RaidContext& context, const zvapi::PhysicalDriveConfig& config)
    : ZolvaPhysicalDrive(context, config) {
  const ErrnoResult id = ioctl_alloc_id(kernel);
  // Nothing is thrown: a drive without a driver id stays in the MISSING state with its size and
  // queues unset, and the destructor goes by that state to free no id.
  if (id < 0) {
    update_pd_state(kPdModeMissing);
    return;
  }
  instance = id.value();
  devpath = "zolvadev:fake" + std::to_string(pd_id);
  model = "ZOLVA_Fake_PD";
  nr_sects = fake_sectors(restricted_nr_sects);
  nrq = kPdDiskNrq;
  qlen = kPdDiskQlen;
  lba_shift = kPdDiskLbaShift;
  update_pd_state(kPdModeNormal);
  spdlog::info("PD{} created: guid {} state {} nrq {} qlen {}", pd_id, guid, state_text(), nrq,
               qlen);
}

FakeDrive::~FakeDrive() {
  if (state == zvapi::PDS_MISSING) return;
  if (instance >= 0) ioctl_free_id(kernel, static_cast<uint32_t>(instance));
  spdlog::info("PD{} destroyed", pd_id);
}

DoorbellMapping FakeDrive::get_doorbell_addrs() {
  return disk_kind::forwarded_doorbell(*this);
}

ErrnoResult FakeDrive::dealloc() {
  // Success lets a new group of fake drives count as trimmed.
  spdlog::debug("PD{} supports fake dealloc", pd_id);
  return 0;
}

}  // namespace zolva
