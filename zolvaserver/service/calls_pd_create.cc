// PhysicalDriveCreate: the requested devices are checked and reserved under array.mutex(), built
// without it (a controller that is slow to answer holds no other call up), and entered one by
// one under it again.

#include <grpcpp/grpcpp.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "zolvaserver/base/task_group.h"
#include "zolvaserver/events/state_event_codes.h"
#include "zolvaserver/events/zolva_event_db.h"
#include "zolvaserver/platform/disk_enum.h"
#include "zolvaserver/platform/nvme_bind.h"
#include "zolvaserver/platform/paths.h"
#include "zolvaserver/raid/physical_drive.h"
#include "zolvaserver/raid/zolva_config.h"
#include "zolvaserver/service/service_calls.h"
#include "zolvaserver/service/zolva_service.h"

namespace zolva {

namespace {

void fail_create(zvapi::PhysicalDriveCreateResult* result, const Refusal& refusal) {
  spdlog::warn("PDCreate: {}", refusal.text);
  result->set_code(static_cast<int32_t>(refusal.code));
  result->set_error_message(refusal.text);
}

// What the entries of one call share: the system's disks, read once, and the guids met so far.
struct CreateScan {
  std::set<std::string> os_ids;
  DiskList disks;
  bool have_disks = false;
  std::set<std::string> taken;
};

// A requested device once identified: its guid, path, kind and the timeout of its queries.
struct CreateTarget {
  std::string guid;
  std::string path;
  int32_t kind = 0;
  uint32_t timeout_ms = kDefaultQueryTimeoutMs;
};

Refusal identify_target(const std::string& entry, const CreateScan& scan, CreateTarget& target) {
  if (has_device_path_prefix(entry)) {
    target.path = entry;
    if (get_disk_identity(target.path, target.guid, target.kind) < 0) {
      return {ArrayCode::kNotFound, "Invalid device path " + entry};
    }
  } else {
    target.guid = entry;
    if (parse_wwid(target.guid, target.path, target.kind, scan.have_disks ? &scan.disks : nullptr) <
        0) {
      return {ArrayCode::kNotFound, "Invalid GUID " + entry};
    }
  }
  return {};
}

// The checks of an identified device, in the order they are answered; for an NVMe controller
// also its limits (the timeout of its queries).
Refusal vet_target(CreateScan& scan, CreateTarget& target) {
  const std::string& guid = target.guid;
  if (Refusal r = nvme_identity_refusal(guid, target.kind, scan.have_disks ? &scan.disks : nullptr);
      !r.ok()) {
    return r;
  }
  if (!scan.taken.insert(guid).second) return RaidArray::being_created(guid);
  if (scan.os_ids.count(guid) != 0) {
    return {ArrayCode::kFailedPrecondition, "Device " + guid + " is used by rootfs."};
  }
  if (disk_absent(target.path, target.kind)) {
    return {ArrayCode::kNotFound, absent_text(target.path)};
  }
  if (disk_busy(target.path, target.kind)) {
    return {ArrayCode::kFailedPrecondition, busy_text(guid, target.path)};
  }
  if (target.kind != zvapi::PDT_NVME_PCI) return {};
  NVMeCtrlCaps caps{};
  std::string nqn, model, serial, firmware, transport;
  uint64_t size = 0;
  if (zolva_os_nvme_get_info(target.path, nqn, model, serial, firmware, size, transport, &caps) !=
      0) {
    return {ArrayCode::kFailedPrecondition, "Can not get device info for " + target.path};
  }
  std::string message;
  check_nvme_ctrl_caps(caps, message);
  if (!message.empty()) {
    return {ArrayCode::kFailedPrecondition, "nvme " + target.path + " " + message};
  }
  if (caps.words[5] != 0) target.timeout_ms = caps.words[5];
  return {};
}

// The checks of each requested device and its reservation; a refused one has its result
// filled and no plan.
std::vector<PlannedDrive> plan_drives(RaidArray& array,
                                      const zvapi::PhysicalDriveCreateRequest& req,
                                      zvapi::PhysicalDriveCreateReply* reply)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(array.mutex()) {
  CreateScan scan;
  scan.os_ids = get_os_disk_id();
  scan.have_disks = list_system_disks(scan.disks) >= 0;
  uint32_t flags = 0;
  if (req.door_bell_forward()) flags |= zvapi::PDF_DBLFWD;
  // The wire's `no_metadata` is not honoured: a drive without a configuration copy could never
  // be found by a restore (only the configuration upgrade marks the drives of old versions).
  std::vector<PlannedDrive> plan;
  for (int i = 0; i < req.nvme_devs_size(); ++i) {
    zvapi::PhysicalDriveCreateResult* result = reply->add_pds();
    result->set_pd_id(-1);
    const std::string entry = rtrim_copy(req.nvme_devs(i));
    result->set_reqname(entry);
    const int32_t wanted_id = i < req.pd_ids_size() ? req.pd_ids(i) : -1;
    if (wanted_id < -1 || wanted_id > kMaxPdId) {
      fail_create(result, {ArrayCode::kInvalidArgument,
                           "Invalid PD ID " + std::to_string(wanted_id) + " (0 to 31, or -1)"});
      continue;
    }
    // A device that another call sets up may be bound already, so that its guid resolves no
    // longer: it is answered as its reservation would answer it.
    if (!has_device_path_prefix(entry) && array.is_building(entry)) {
      result->set_guid(entry);
      fail_create(result, RaidArray::being_created(entry));
      continue;
    }
    CreateTarget target;
    if (Refusal r = identify_target(entry, scan, target); !r.ok()) {
      // A drive of the array named by its guid: a managed NVMe controller is bound to the
      // product's driver, where the system's disks no longer show it, so the guid resolves to
      // no disk. It is answered as the drive it is, not as an unknown guid.
      if (Refusal made = array.created_already(entry);
          !made.ok() && !has_device_path_prefix(entry)) {
        result->set_guid(entry);
        r = made;
      }
      fail_create(result, r);
      continue;
    }
    result->set_guid(target.guid);
    PdAddRecord record;
    record.pd_id = wanted_id;
    record.uuid = req.uuid();
    record.restricted_nr_sects = req.restricted_size() / 512;
    PlannedDrive planned{{}, result};
    Refusal r = vet_target(scan, target);
    if (r.ok()) {
      record.timeout_ms = target.timeout_ms;
      r = array.reserve_drive(target.guid, static_cast<uint32_t>(target.kind), flags, record,
                              planned.entry);
    }
    if (!r.ok()) {
      fail_create(result, r);
      continue;
    }
    plan.push_back(std::move(planned));
  }
  return plan;
}

}  // namespace

DriveMaker drive_maker(const RaidArray& array) {
  return DriveMaker{array.handles()};
}

BuiltDrive DriveMaker::build(const zvapi::PhysicalDriveConfig& entry) const {
  BuiltDrive built;
  // The drive's changes of state count only once it stands: its commit records them.
  HeldEvents held;
  built.pd.reset(create_physical_drive(context, entry));
  const std::shared_ptr<ZolvaPhysicalDrive>& pd = built.pd;
  const std::string& guid = entry.guid();
  // A self-encrypting drive that stays locked cannot take its copy: it is refused, named with
  // the lock (no key) or with the reason its key failed, and given back.
  if (pd && pd->pd_type == zvapi::PDT_NVME_PCI) {
    if (pd->state == zvapi::PDS_MISSING && !pd->sed_failure.empty()) {
      built.failure =
          "Failed to create PD with \"" + guid + "\": SED unlock failed: " + pd->sed_failure;
    } else if (pd->state != zvapi::PDS_MISSING && pd->sed_key.empty() && pd->sed_supported() == 1 &&
               pd->sed_locked() == 1) {
      built.failure =
          "Device " + guid + " is locked: give its key with `zolvactl edit config sed` first";
    }
  }
  if (!built.failure.empty()) {
    built.pd.reset();
    zolva_os_nvme_unbind(guid);
  }
  built.events = held.release();
  return built;
}

std::vector<BuiltDrive> build_planned_drives(const DriveMaker& maker,
                                             const std::vector<PlannedDrive>& plan) {
  std::vector<BuiltDrive> built(plan.size());
  TaskGroup jobs;
  for (size_t i = 0; i < plan.size(); ++i) {
    jobs.add([&maker, &plan, &built, i]() -> int {
      built[i] = maker.build(plan[i].entry);
      return 0;
    });
  }
  jobs.wait();
  return built;
}

void ZolvaService::commit_drive(const zvapi::PhysicalDriveConfig& entry, BuiltDrive built,
                                zvapi::PhysicalDriveCreateResult* result, StepEnd end) {
  const RaidArray::DriveCommit commit = array.commit_drive(entry, built.pd, built.failure);
  if (!commit.refusal.ok()) {
    fail_create(result, commit.refusal);
    return;
  }
  const std::string& guid = entry.guid();
  const int32_t pd_id = entry.pd_id();
  if (end == StepEnd::kLeaveOpen) {
    array.open_change();
  } else if (const int rc = save_config_and_notify(SaveFallback::kNone); rc != 0) {
    // Not stored: the drive is given back, as a deletion gives it back (its copy was not
    // written: the file came first and failed). The other drives of the call keep theirs.
    fail_create(result, {ArrayCode::kInternal,
                         save_failure_text(rc) + "; PD" + std::to_string(pd_id) + " not created"});
    array.uncommit_drive(guid, pd_id, commit.min_queue_before);
    built.pd.reset();
    zolva_os_nvme_unbind(guid);
    return;
  }
  built.events.record();
  if (ZolvaEventDB* events = array.handles().events.get())
    events->add_event(kEventPdCreated, {{"pd_id", std::to_string(pd_id)}});
  result->set_code(0);
  result->set_pd_id(pd_id);
  result->set_pd_uuid(built.pd->uuid);
}

grpc::Status ZolvaService::pd_create(const DriveMaker& maker,
                                     const std::vector<PlannedDrive>& plan) {
  std::vector<BuiltDrive> built = build_planned_drives(maker, plan);
  MutexLock lock(array.mutex());
  // The service may have begun to stop while the drives were built: nothing is entered then.
  if (grpc::Status st = check_ready(); !st.ok() || stopping.load()) {
    for (size_t i = 0; i < plan.size(); ++i) {
      array.release_drive(plan[i].entry);
      built[i].pd.reset();
      zolva_os_nvme_unbind(plan[i].entry.guid());
    }
    return st.ok() ? grpc::Status(grpc::StatusCode::UNAVAILABLE, kNotActivatedText) : st;
  }
  for (size_t i = 0; i < plan.size(); ++i) {
    commit_drive(plan[i].entry, std::move(built[i]), plan[i].result);
  }
  return grpc::Status::OK;
}

grpc::Status ZolvaService::PhysicalDriveCreate(grpc::ServerContext* ctx,
                                               const zvapi::PhysicalDriveCreateRequest* req,
                                               zvapi::PhysicalDriveCreateReply* reply) {
  CallFrame frame(*this, ctx, __func__);
  if (!frame.admitted()) return frame.refusal();
  // The wire's `replace` is not honoured: a replacement is PhysicalDriveReplace.
  const std::vector<PlannedDrive> plan = plan_drives(array, *req, reply);
  if (plan.empty()) return grpc::Status::OK;
  const DriveMaker maker = drive_maker(array);
  frame.release();  // the drives are built without the lock
  return pd_create(maker, plan);
}

}  // namespace zolva
