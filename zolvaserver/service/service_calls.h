#pragma once

// What the steps of the management calls (ZolvaService's, declared with it) share: the drive
// built outside the lock, the plans of a creation and a replacement, the checks of a device.
// Only the calls_*.cc files include this.

#include <grpcpp/grpcpp.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zolvaapi.pb.h"
#include "zolvaserver/events/zolva_event_db.h"
#include "zolvaserver/platform/disk_enum.h"
#include "zolvaserver/platform/nvme_discovery.h"
#include "zolvaserver/raid/raid_array.h"
#include "zolvaserver/service/zolva_service.h"

namespace zolva {

class DMASpace;
class GPUDevice;
class IPCPage;
class ZolvaHandle;
class ZolvaDriveGroup;
class ZolvaLedManager;
class ZolvaPhysicalDrive;
struct ZolvaVirtualDrive;

// The timeout of a drive's driver queries when the controller names none, ms.
inline constexpr uint32_t kDefaultQueryTimeoutMs = 20000;

// The status a refusal of the array is answered with.
inline grpc::Status to_status(const Refusal& refusal) {
  if (refusal.ok()) return grpc::Status::OK;
  return grpc::Status(static_cast<grpc::StatusCode>(refusal.code), refusal.text);
}

// A drive built from its entry, outside array.mutex(): the drive (null when none could be made),
// for a self-encrypting drive that stays locked the refusal text (the drive is then already
// given back), and the events its build recorded, held until the drive is committed (a drive
// that is refused leaves no events of a drive that never stood).
struct BuiltDrive {
  std::shared_ptr<ZolvaPhysicalDrive> pd;
  std::string failure;
  HeldEventList events;
};

// What building a drive needs of the service: its handles, copied under array.mutex() so that
// the build itself needs no lock.
struct DriveMaker {
  RaidContext context;  // a copy of the array's, taken with array.mutex() held
  // Builds and initialises the drive of `entry` (the slow part: the controller's queries).
  BuiltDrive build(const zvapi::PhysicalDriveConfig& entry) const;
};
// The maker of the array's drives as its handles stand.
DriveMaker drive_maker(const RaidArray& array) ABSL_EXCLUSIVE_LOCKS_REQUIRED(array.mutex());

// A drive a creation has reserved in the array (reserve_drive) and the result it answers in.
struct PlannedDrive {
  zvapi::PhysicalDriveConfig entry;
  zvapi::PhysicalDriveCreateResult* result = nullptr;
};

// Builds every planned drive on a job of its own, no lock needed; [i] is plan[i]'s.
std::vector<BuiltDrive> build_planned_drives(const DriveMaker& maker,
                                             const std::vector<PlannedDrive>& plan);

struct NewDevice;  // the steps of a replacement (calls_pd_replace.cc)
struct OldDrive;
struct ReplacePlan;

// What a deletion does with a drive whose controller cannot be given back to the system's NVMe
// driver: take it back under management (PhysicalDriveDelete: listed, to be deleted again), or
// leave it (a replacement, whose old drive's id the new drive takes).
enum class GiveBackFailure { kTakeBack, kLeave };

// ---- checks of a device that is to become a drive (pd_checks.cc)
// Whether a controller suits the system: an empty message, or the refusal text.
void check_nvme_ctrl_caps(const NVMeCtrlCaps& caps, std::string& message);
// Whether a block device (a Linux device node or a regular file) is in use by a mounted file
// system: the device itself or one of its partitions is the source of a mount.
bool block_device_mounted(const std::string& path);
// Whether a disk is in use by the system: a volume on it, or it is the disk of the Windows
// folder, however the path names it; a mount on a Linux block device. Fake drives have no disk.
bool disk_busy(const std::string& path, int32_t kind);
// Whether a drive's path names no disk at all (a block device given by a path that opens
// nothing). The other kinds were found by their identity, so their disk is there.
bool disk_absent(const std::string& path, int32_t kind);
// "Device <path> not found": the path names no disk (status 5, not "is busy").
std::string absent_text(const std::string& path);
// "Device <name> is busy": the guid, or the path when the disk gave no identity.
std::string busy_text(const std::string& guid, const std::string& path);
// The refusal (9) of an NVMe controller no drive can be made of: an NQN the driver would not
// know it by, or one that more than one controller reports (named). `disks` may be null (not
// listed). OK for other kinds.
Refusal nvme_identity_refusal(const std::string& guid, int32_t kind, const DiskList* disks);

// usable_disk_sectors (a disk's sectors with the metadata reserve kept back) is
// zolvaserver/raid/physical_drive.h's.

}  // namespace zolva
