#pragma once

// Bodies of the management calls that other calls reuse, and their steps. A friend of
// ZolvaService; only the calls_*.cc files include this. Each step says whether its caller holds
// array.mutex().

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

// A drive a creation has reserved in the array (reserve_drive) and the result it answers in.
struct PlannedDrive {
  zvapi::PhysicalDriveConfig entry;
  zvapi::PhysicalDriveCreateResult* result = nullptr;
};

struct NewDevice;  // the steps of a replacement (calls_pd_replace.cc)
struct OldDrive;
struct ReplacePlan;

struct ServiceCalls {
  // ---- drive creation (calls_pd_create.cc)
  // Without the lock: builds the drives `plan` reserved (plan_drives), then enters them under
  // array.mutex() unless the service has begun to stop meanwhile.
  static grpc::Status pd_create(ZolvaService& s, const DriveMaker& maker,
                                const std::vector<PlannedDrive>& plan)
      ABSL_LOCKS_EXCLUDED(s.array.mutex());
  // array.mutex() held: the checks of each requested device and its reservation; a refused one
  // has its result filled and no plan.
  static std::vector<PlannedDrive> plan_drives(ZolvaService& s,
                                               const zvapi::PhysicalDriveCreateRequest& req,
                                               zvapi::PhysicalDriveCreateReply* reply)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(s.array.mutex());
  // No lock needed: builds every planned drive on a job of its own; [i] is plan[i]'s.
  static std::vector<BuiltDrive> build_drives(const DriveMaker& maker,
                                              const std::vector<PlannedDrive>& plan);
  // Whether a step ends the array's change (saved, notified) or leaves it open for the call it
  // is part of to end once (a replacement: the old drive's deletion and the new one's entry are
  // ended with the kick that follows).
  enum class StepEnd { kEnd, kLeaveOpen };
  // array.mutex() held: enters one built drive, saves and records its creation, or refuses it
  // (the drive is then given back), filling `result`. With StepEnd::kLeaveOpen nothing is saved:
  // the change stays open for the caller to end.
  static void commit_drive(ZolvaService& s, const zvapi::PhysicalDriveConfig& entry,
                           BuiltDrive built, zvapi::PhysicalDriveCreateResult* result,
                           StepEnd end = StepEnd::kEnd)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(s.array.mutex());
  static DriveMaker drive_maker(ZolvaService& s) ABSL_EXCLUSIVE_LOCKS_REQUIRED(s.array.mutex());

  // ---- drive deletion (calls_pd.cc)
  static grpc::Status pd_delete(ZolvaService& s, const zvapi::PhysicalDriveDeleteRequest& req,
                                zvapi::PhysicalDriveDeleteReply* reply)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(s.array.mutex());
  // What a deletion does with a drive whose controller cannot be given back to the system's
  // NVMe driver: take it back under management (PhysicalDriveDelete: listed, to be deleted
  // again), or leave it (a replacement, whose old drive's id the new drive takes).
  enum class GiveBackFailure { kTakeBack, kLeave };
  // array.mutex() held: deletes the drives of `ids` (copies wiped, driver objects given back, in
  // parallel), saves and records each deletion; refusals, a failed save and a drive that could
  // not be given back (13, "PD<n> could not be given back to the system's NVMe driver (<rc>)"
  // and what became of it) go into `reply`. With StepEnd::kLeaveOpen nothing is saved: the
  // change stays open for the caller to end.
  static void delete_drives(ZolvaService& s, const std::vector<uint32_t>& ids,
                            zvapi::PhysicalDriveDeleteReply* reply, GiveBackFailure on_fail,
                            StepEnd end = StepEnd::kEnd)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(s.array.mutex());
  // array.mutex() held: enters again a drive deleted from `was` (its stored entry) whose controller
  // stayed with the product's driver; empty, or the refusal's text. Not saved.
  static std::string take_back_drive(ZolvaService& s, const zvapi::PhysicalDriveConfig& was)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(s.array.mutex());

  // ---- group deletion (calls_dg.cc), array.mutex() held
  // Deletes the served groups `doomed` (out of the layout, destroyed in the driver, forgotten):
  // the ids deleted go into `deleted` in order, a group the driver keeps is put back and
  // `fail`ed (14). True when the driver kept one.
  static bool delete_served_groups(ZolvaService& s,
                                   const std::vector<std::shared_ptr<ZolvaDriveGroup>>& doomed,
                                   std::vector<int32_t>& deleted,
                                   const std::function<void(uint32_t, const Refusal&)>& fail)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(s.array.mutex());

  // ---- group edit (calls_dg.cc), array.mutex() held: the rebuild speed, the members' locate
  // indicators, the failed-group attributes ("rescue_mode", "marker") of the served group `dg`
  static grpc::Status dg_edit_rebuild_speed(ZolvaService& s, ZolvaDriveGroup& dg,
                                            const std::string& value)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(s.array.mutex());
  static grpc::Status dg_edit_locating(ZolvaService& s, ZolvaDriveGroup& dg,
                                       const std::string& value)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(s.array.mutex());
  static grpc::Status dg_edit_failed_group(ZolvaService& s, ZolvaDriveGroup& dg,
                                           const std::string& attr, const std::string& value)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(s.array.mutex());

  // ---- a VD's stripe cache (calls_vd.cc), array.mutex() held: off (flushed first unless
  // `force`) or on with the VD at `value`
  static grpc::Status vd_cache_off(ZolvaService& s, ZolvaVirtualDrive* vd,
                                   const std::string& self_name, bool force)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(s.array.mutex());
  static grpc::Status vd_cache_on(ZolvaService& s, ZolvaDriveGroup& dg, ZolvaVirtualDrive* vd,
                                  const std::string& self_name, const std::string& value)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(s.array.mutex());

  // ---- replacement (calls_pd_replace.cc) and edit (calls_pd.cc)
  // Without the lock: builds the new drive `plan` reserved (reserve_replacement), then commits
  // it under array.mutex().
  static grpc::Status pd_replace(ZolvaService& s, const DriveMaker& maker, const ReplacePlan& plan)
      ABSL_LOCKS_EXCLUDED(s.array.mutex());
  // Its steps, array.mutex() held (the frame has checked readiness and the GPU): the checks and
  // the reservation (the new drive is then built
  // without the lock); the commit of the built drive; the old drive's group when the old drive
  // may be replaced into it; the checks of the new device after its size; the old member looked
  // up again at the commit; the new drive in the old one's place (attached, saved); the old
  // drive put back after a failure once it had gone.
  static grpc::Status reserve_replacement(ZolvaService& s, ReplacePlan& plan)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(s.array.mutex());
  static grpc::Status commit_replacement(ZolvaService& s, const ReplacePlan& plan, BuiltDrive built)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(s.array.mutex());
  static grpc::Status check_old_drive(ZolvaService& s, const NewDevice& dev,
                                      const ZolvaPhysicalDrive& old, const std::string& old_name,
                                      std::shared_ptr<ZolvaDriveGroup>& dg)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(s.array.mutex());
  static grpc::Status check_new_device(ZolvaService& s, const NewDevice& dev,
                                       const ZolvaDriveGroup& dg, const ZolvaPhysicalDrive& old,
                                       const std::string& old_name, uint64_t sectors)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(s.array.mutex());
  static grpc::Status recheck_old_drive(ZolvaService& s, const ReplacePlan& plan,
                                        std::shared_ptr<ZolvaPhysicalDrive>& old_pd,
                                        std::shared_ptr<ZolvaDriveGroup>& dg)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(s.array.mutex());
  static grpc::Status take_place(ZolvaService& s, ZolvaDriveGroup& dg, size_t position,
                                 const OldDrive& old, const NewDevice& dev)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(s.array.mutex());
  static grpc::Status put_back(ZolvaService& s, ZolvaDriveGroup& dg, size_t position,
                               const OldDrive& old, const grpc::Status& outcome)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(s.array.mutex());
  static grpc::Status pd_edit(ZolvaService& s, const zvapi::PhysicalDriveEditRequest& req)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(s.array.mutex());
  // The edit of one attribute of the drive `pd` (stored as `guid`, named `name`), array.mutex()
  // held.
  static grpc::Status pd_edit_marker(ZolvaService& s, const zvapi::PhysicalDriveEditRequest& req,
                                     const std::shared_ptr<ZolvaPhysicalDrive>& pd,
                                     const std::string& name, const std::string& guid)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(s.array.mutex());
  static grpc::Status pd_edit_hotspare(ZolvaService& s, const zvapi::PhysicalDriveEditRequest& req,
                                       const std::shared_ptr<ZolvaPhysicalDrive>& pd,
                                       const std::string& name, const std::string& guid)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(s.array.mutex());
  static grpc::Status pd_edit_locating(ZolvaService& s, const zvapi::PhysicalDriveEditRequest& req,
                                       const std::shared_ptr<ZolvaPhysicalDrive>& pd,
                                       const std::string& name, const std::string& guid)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(s.array.mutex());
};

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
