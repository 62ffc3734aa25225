// create_physical_drive: the drive of a stored configuration entry.
#include <spdlog/spdlog.h>

#include "zolvaserver/base/enum_text.h"
#include "zolvaserver/raid/block_device_drive.h"
#include "zolvaserver/raid/fake_drive.h"
#include "zolvaserver/raid/nvme_fabric_drive.h"
#include "zolvaserver/raid/nvme_pci_drive.h"
#include "zolvaserver/raid/physical_drive.h"
#include "zolvaserver/raid/scsi_drive.h"

namespace zolva {

namespace {

// Builds a disk kind and runs its initialisation without reviving; a failing one is handed
// back as it is (missing).
template <class Kind>
ZolvaPhysicalDrive* make_disk_kind(const RaidContext& context,
                                   const zvapi::PhysicalDriveConfig& config, bool with_size) {
  // The caller owns the returned drive. A non-null result does not mean that initialisation
  // worked, so the state has to be checked; keeping the failed object lets a configured drive hold
  // its place and be plugged in later.
  auto* pd = new Kind(context, config);
  if (pd->init(false) != 0) return pd;
  const std::string st = pd_state_to_string(static_cast<int32_t>(pd->state));
  if (with_size)
    spdlog::info("PD{} created: guid {} state {} nrq {} qlen {} sects {}", pd->pd_id, pd->guid, st,
                 pd->nrq, pd->qlen, pd->nr_sects);
  else
    spdlog::info("PD{} created: guid {} state {} nrq {} qlen {}", pd->pd_id, pd->guid, st, pd->nrq,
                 pd->qlen);
  return pd;
}

}  // namespace

// Returns a new object that the caller must own, or null for a type not listed here. The NVMe PCI
// and fake drives are just constructed, with no init call at this point, whereas the other three
// kinds go through make_disk_kind and its init(false).
ZolvaPhysicalDrive* create_physical_drive(const RaidContext& context,
                                          const zvapi::PhysicalDriveConfig& config) {
  switch (config.pd_type()) {
    case zvapi::PDT_NVME_PCI:
      return new NVMePCIDrive(context, config);
    case zvapi::PDT_NVME_FABRIC:
      return make_disk_kind<NVMeFabricDrive>(context, config, false);
    case zvapi::PDT_SCSI:
      return make_disk_kind<SCSIDrive>(context, config, false);
    case zvapi::PDT_GENERIC_BLK:
      return make_disk_kind<BlockDeviceDrive>(context, config, true);
    case zvapi::PDT_FAKE:
      return new FakeDrive(context, config);
    default:
      return nullptr;
  }
}

}  // namespace zolva
