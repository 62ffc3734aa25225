// PhysicalDriveReplace: checked and reserved under array.mutex(), the new drive built without it
// (a new controller that is slow to answer holds no other call up), and committed under it
// again: the old member leaves its group and is deleted, the new drive is entered and takes its
// place. A new drive that cannot stand leaves the old member as it was; should the entry of
// the new one fail once the old one has gone, the old drive is put back.

#include <grpcpp/grpcpp.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zolvaserver/base/enum_text.h"
#include "zolvaserver/platform/disk_enum.h"
#include "zolvaserver/platform/kernel_ioctl.h"
#include "zolvaserver/platform/nvme_bind.h"
#include "zolvaserver/platform/nvme_discovery.h"
#include "zolvaserver/platform/paths.h"
#include "zolvaserver/raid/drive_group.h"
#include "zolvaserver/raid/physical_drive.h"
#include "zolvaserver/raid/zolva_config.h"
#include "zolvaserver/service/service_calls.h"
#include "zolvaserver/service/zolva_service.h"

namespace zolva {

// The new device as the request names it, and what is learnt of it.
struct NewDevice {
  std::string text;  // as given, trailing blanks cut
  std::string path;
  std::string guid;
  int32_t kind = 0;
  DiskList disks;  // the system's disks when they were listed
  bool have_disks = false;
  uint32_t timeout_ms = kDefaultQueryTimeoutMs;
};

// A replacement from its reservation to its commit: the new device, the old drive as reserved
// (its id, guid and uuid: it is looked up again at the commit) and the new drive's entry.
struct ReplacePlan {
  NewDevice dev;
  int32_t old_id = -1;
  std::string old_name;  // "PD<id>"
  std::string old_guid;
  uint64_t old_uuid = 0;
  zvapi::PhysicalDriveConfig entry;
};

// What the old drive needs to come back, should the new one fail.
struct OldDrive {
  int32_t id = -1;
  std::string guid;
  std::string name;  // "PD<id>"
  uint32_t type = 0;
  uint32_t flags = 0;
  bool dblfwd = false;
  uint32_t timeout_ms = 0;
  uint64_t restricted = 0;
  uint64_t uuid = 0;
};

namespace {

constexpr uint64_t kFakeSectors = 1ull << 31;

enum class Log { kNone, kWarning, kError };

// A refusal of the replacement call: the status, with its text logged as the table says.
grpc::Status replace_refusal(grpc::StatusCode code, const std::string& message,
                             Log log = Log::kError, const char* prefix = "PDReplace: ") {
  if (log == Log::kError) spdlog::error("{}{}", prefix, message);
  if (log == Log::kWarning) spdlog::warn("{}{}", prefix, message);
  return grpc::Status(code, message);
}

grpc::Status replace_refusal(const Refusal& refusal, Log log) {
  return replace_refusal(static_cast<grpc::StatusCode>(refusal.code), refusal.text, log);
}

grpc::Status identify_new_device(NewDevice& dev) {
  const std::string& text = dev.text;
  if (has_device_path_prefix(text)) {
    dev.path = text;
    if (get_disk_identity(dev.path, dev.guid, dev.kind) < 0) {
      return replace_refusal(grpc::StatusCode::NOT_FOUND, "Not found device path " + text);
    }
  } else {
    dev.guid = text;
    dev.have_disks = list_system_disks(dev.disks) >= 0;
    if (!dev.have_disks) {
      return replace_refusal(grpc::StatusCode::UNAVAILABLE, "Failed to scan nvme root");
    }
    if (parse_wwid(dev.guid, dev.path, dev.kind, &dev.disks) < 0) {
      return replace_refusal(grpc::StatusCode::NOT_FOUND, "Not found device guid " + text);
    }
  }
  if (disk_absent(dev.path, dev.kind)) {
    return replace_refusal(grpc::StatusCode::NOT_FOUND, absent_text(dev.path), Log::kWarning);
  }
  if (disk_busy(dev.path, dev.kind)) {
    return replace_refusal(grpc::StatusCode::FAILED_PRECONDITION, busy_text(dev.guid, dev.path),
                           Log::kWarning);
  }
  return grpc::Status::OK;
}

// The new disk's usable size: what the drive will offer once created, so that the rebuild never
// reaches its metadata area. For an NVMe controller also its limits.
grpc::Status new_device_sectors(NewDevice& dev, bool no_metadata, uint64_t& sectors) {
  switch (dev.kind) {
    case zvapi::PDT_NVME_PCI: {
      std::string nqn, model, serial, firmware, transport;
      uint64_t bytes = 0;
      NVMeCtrlCaps caps{};
      if (zolva_os_nvme_get_info(dev.path, nqn, model, serial, firmware, bytes, transport, &caps) !=
          0) {
        return replace_refusal(grpc::StatusCode::NOT_FOUND, "Failed to get info of " + dev.path);
      }
      std::string message;
      check_nvme_ctrl_caps(caps, message);
      if (!message.empty()) {
        return replace_refusal(grpc::StatusCode::FAILED_PRECONDITION,
                               "New device " + dev.text + " " + message);
      }
      if (caps.words[5] != 0) dev.timeout_ms = caps.words[5];
      sectors = no_metadata ? (bytes / 512) & ~7ull : usable_disk_sectors(bytes);
      return grpc::Status::OK;
    }
    case zvapi::PDT_NVME_FABRIC: {
      DiskList disks;
      if (list_system_disks(disks) < 0) {
        return replace_refusal(grpc::StatusCode::UNAVAILABLE, "Failed to scan nvme root");
      }
      auto ref = disks.wwid_index.find(dev.guid);
      if (ref != disks.wwid_index.end()) {
        auto d = disks.disks.find(ref->second.nqn);
        if (d != disks.disks.end() && d->second.namespaces.count(ref->second.nsid) != 0) {
          sectors = usable_disk_sectors(d->second.namespaces.at(ref->second.nsid).size);
          return grpc::Status::OK;
        }
      }
      return replace_refusal(grpc::StatusCode::NOT_FOUND, "Failed to find " + dev.path);
    }
    case zvapi::PDT_SCSI:
    case zvapi::PDT_GENERIC_BLK: {
      uint64_t bytes = 0;
      if (get_disk_total_size(dev.path, bytes) < 0) {
        return replace_refusal(grpc::StatusCode::NOT_FOUND, "Failed to get size of " + dev.path);
      }
      sectors = usable_disk_sectors(bytes);
      return grpc::Status::OK;
    }
    case zvapi::PDT_FAKE:
      sectors = kFakeSectors;
      return grpc::Status::OK;
    default:
      return replace_refusal(grpc::StatusCode::FAILED_PRECONDITION,
                             "Unknown new device type " + pd_type_to_string(dev.kind));
  }
}

OldDrive remember(const ZolvaPhysicalDrive& pd, int32_t id, const std::string& guid) {
  return OldDrive{id,        guid,          "PD" + std::to_string(id), pd.pd_type, pd.flags,
                  pd.dblfwd, pd.timeout_ms, pd.restricted_nr_sects,    pd.uuid};
}

// The old drive's group, when the old drive may be replaced into it.
grpc::Status check_old_drive(const RaidArray& array, const NewDevice& dev,
                             const ZolvaPhysicalDrive& old, const std::string& old_name,
                             std::shared_ptr<ZolvaDriveGroup>& dg)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(array.mutex()) {
  if (dev.kind != static_cast<int32_t>(old.pd_type)) {
    return replace_refusal(grpc::StatusCode::UNAVAILABLE,
                           "New device " + dev.path + " type " + pd_type_to_string(dev.kind) +
                               " not match " + old_name + " type " +
                               pd_type_to_string(static_cast<int32_t>(old.pd_type)));
  }
  if (old.dg_id < 0) {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                        "Cannot replace PD which is not in DG, please use \"delete\" command to "
                        "delete PD and \"create\" desired PD");
  }
  auto dg_it = array.dgs().find(old.dg_id);
  if (dg_it == array.dgs().end() || !dg_it->second || !dg_state_is_up(dg_it->second->state)) {
    return grpc::Status(
        grpc::StatusCode::FAILED_PRECONDITION,
        "DG" + std::to_string(old.dg_id) + " not active; Replacing PD of it does not make sense.");
  }
  dg = dg_it->second;
  return grpc::Status::OK;
}

// The checks after the size, in the order they are answered.
grpc::Status check_new_device(const RaidArray& array, const NewDevice& dev,
                              const ZolvaDriveGroup& dg, const ZolvaPhysicalDrive& old,
                              const std::string& old_name, uint64_t sectors)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(array.mutex()) {
  const uint64_t required = dg.required_pd_sects();
  if (sectors < required) {
    return replace_refusal(grpc::StatusCode::FAILED_PRECONDITION,
                           dev.text + " is too small (" + std::to_string(sectors) + " < " +
                               std::to_string(required) + ")");
  }
  if (array.pd_view().count(dev.guid) != 0) {
    return replace_refusal(grpc::StatusCode::ALREADY_EXISTS,
                           "New device " + dev.text + " has already created");
  }
  if (old.state != zvapi::PDS_FAILED && old.state != zvapi::PDS_OFFLINE &&
      old.state != zvapi::PDS_MISSING) {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                        old_name + " not in FAILED|OFFLINE|MISSING state");
  }
  if (get_os_disk_id().count(dev.guid) != 0) {
    return replace_refusal(grpc::StatusCode::FAILED_PRECONDITION,
                           "New device " + dev.text + " is used by rootfs.");
  }
  // As a creation refuses it: an NVMe controller whose NQN names no drive it could query.
  if (Refusal r = nvme_identity_refusal(dev.guid, dev.kind, dev.have_disks ? &dev.disks : nullptr);
      !r.ok()) {
    return replace_refusal(static_cast<grpc::StatusCode>(r.code), r.text);
  }
  return grpc::Status::OK;
}

}  // namespace

// The new drive entered in the old one's place: at `position` of `dg`, attached, saved.
grpc::Status ZolvaService::take_place(ZolvaDriveGroup& dg, size_t position, const OldDrive& old,
                                      const NewDevice& dev) {
  const std::shared_ptr<ZolvaPhysicalDrive> new_pd =
      array.place_replacement(dg, position, dev.guid);
  append_pending_attach(new_pd);
  // The kick's evaluation of the groups ends the replacement's change (one save); when no kick
  // ran, it is ended here.
  const bool running = kick_gpu_thread(false);
  if (Refusal r = array.end_open_or_report(
          "PDReplace: ", old.name + " is replaced with " + dev.text, "the replacement");
      !r.ok()) {
    return to_status(r);
  }
  spdlog::info("PD{}: Replace with {} successfully", old.id, dev.text);
  if (!running) return kick_failure("PD" + std::to_string(old.id) + " replaced");
  return grpc::Status::OK;
}

// The old drive back in its place after the new one failed; `outcome` is the answer.
grpc::Status ZolvaService::put_back(ZolvaDriveGroup& dg, size_t position, const OldDrive& old,
                                    const grpc::Status& outcome) {
  spdlog::error("PDReplace: Replace failed, trying to recover previous PD {}", old.guid);
  PdAddRecord record;
  record.pd_id = old.id;
  record.timeout_ms = old.timeout_ms;
  record.restricted_nr_sects = old.restricted;
  record.uuid = old.uuid;
  const std::shared_ptr<ZolvaPhysicalDrive> back =
      array.reenter_replaced_drive(old.guid, old.type, old.flags, record, dg, position);
  if (!back) {
    spdlog::error("PDReplace: Failed to recover previous PD {}", old.guid);
    save_config_and_notify();
    return outcome;
  }
  if (back->pd_type == zvapi::PDT_NVME_PCI &&
      ioctl_pd_dgid_set(array.handles().kernel, old.guid, static_cast<uint32_t>(back->dg_id)) < 0) {
    spdlog::warn(
        "PDReplace: Failed to set previous PD's DG ID, but this failure can be ignored since we "
        "don't use this PD any more");
  }
  save_config_and_notify();
  return outcome;
}

namespace {

// The checks of a replacement in the order they are answered, then its reservation: the old
// drive marked as being replaced, the new device's guid and its entry reserved.
grpc::Status reserve_replacement(RaidArray& array, ReplacePlan& plan)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(array.mutex()) {
  NewDevice& dev = plan.dev;
  const int32_t old_id = plan.old_id;
  // Whatever the new device: the one being set up for the drive may be bound already. So may
  // a device another call sets up, which is answered as its reservation would answer it.
  if (array.is_being_replaced(old_id)) {
    return replace_refusal(RaidArray::being_replaced(old_id), Log::kWarning);
  }
  if (!has_device_path_prefix(dev.text) && array.is_building(dev.text)) {
    return replace_refusal(RaidArray::being_created(dev.text), Log::kWarning);
  }
  if (grpc::Status st = identify_new_device(dev); !st.ok()) return st;

  std::shared_ptr<ZolvaPhysicalDrive> old_pd = array.drive_by_id(old_id);
  if (!old_pd || array.store().get_pd_guid(old_id, plan.old_guid) != 0) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND, plan.old_name + " not found");
  }
  spdlog::info("PD{}: Replace with {}", old_id, dev.text);
  std::shared_ptr<ZolvaDriveGroup> dg;
  if (grpc::Status st = check_old_drive(array, dev, *old_pd, plan.old_name, dg); !st.ok())
    return st;
  const bool no_metadata = (old_pd->flags & zvapi::PDF_NO_METADATA) != 0;
  uint64_t sectors = 0;
  if (grpc::Status st = new_device_sectors(dev, no_metadata, sectors); !st.ok()) return st;
  if (grpc::Status st = check_new_device(array, dev, *dg, *old_pd, plan.old_name, sectors);
      !st.ok()) {
    return st;
  }

  plan.old_uuid = old_pd->uuid;
  uint32_t flags = 0;
  if (old_pd->dblfwd) flags |= zvapi::PDF_DBLFWD;
  if (no_metadata) flags |= zvapi::PDF_NO_METADATA;
  PdAddRecord record;
  record.timeout_ms = dev.timeout_ms;
  record.uuid = old_pd->uuid;
  if (Refusal r = array.reserve_replacement(old_id, dev.guid, static_cast<uint32_t>(dev.kind),
                                            flags, record, plan.entry);
      !r.ok()) {
    return replace_refusal(r, Log::kWarning);
  }
  return grpc::Status::OK;
}

}  // namespace

// The old member once more, as the commit finds it: still the drive the replacement reserved,
// in its group, which is up, and still failed, offline or missing.
grpc::Status ZolvaService::recheck_old_drive(const ReplacePlan& plan,
                                             std::shared_ptr<ZolvaPhysicalDrive>& old_pd,
                                             std::shared_ptr<ZolvaDriveGroup>& dg) {
  std::string guid;
  old_pd = array.drive_by_id(plan.old_id);
  if (!old_pd || array.store().get_pd_guid(plan.old_id, guid) != 0 || guid != plan.old_guid ||
      old_pd->uuid != plan.old_uuid) {
    return replace_refusal(grpc::StatusCode::NOT_FOUND, plan.old_name + " not found",
                           Log::kWarning);
  }
  if (grpc::Status st = check_old_drive(array, plan.dev, *old_pd, plan.old_name, dg); !st.ok()) {
    return st;
  }
  if (old_pd->state != zvapi::PDS_FAILED && old_pd->state != zvapi::PDS_OFFLINE &&
      old_pd->state != zvapi::PDS_MISSING) {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                        plan.old_name + " not in FAILED|OFFLINE|MISSING state");
  }
  return check_gpu_usable();
}

// The new drive built: the old member leaves and the new one takes its place, or, when the new
// drive cannot stand or the old member has changed meanwhile, the new one is given back and
// nothing else changes.
grpc::Status ZolvaService::commit_replacement(const ReplacePlan& plan, BuiltDrive built) {
  array.release_replacement(plan.old_id, plan.entry);
  const NewDevice& dev = plan.dev;
  auto give_back = [&](const grpc::Status& outcome) {
    built.pd.reset();
    zolva_os_nvme_unbind(dev.guid);
    return outcome;
  };
  // The service may have begun to stop while the drive was built: nothing is entered then.
  if (grpc::Status st = check_ready(); !st.ok() || stopping.load()) {
    return give_back(st.ok() ? grpc::Status(grpc::StatusCode::UNAVAILABLE, kNotActivatedText) : st);
  }
  if (Refusal r = array.built_drive_refusal(dev.guid, built.pd, built.failure); !r.ok()) {
    // Refused as a creation refuses it; the old member was not touched.
    spdlog::warn("PDCreate: {}", r.text);
    spdlog::error("PDReplace: Failed to create PD with new device {}", dev.text);
    spdlog::error("PDReplace: Replace failed; {} is kept as it was", plan.old_name);
    return to_status(r);
  }
  std::shared_ptr<ZolvaPhysicalDrive> old_pd;
  std::shared_ptr<ZolvaDriveGroup> dg;
  if (grpc::Status st = recheck_old_drive(plan, old_pd, dg); !st.ok()) return give_back(st);

  const int position = dg->remove_pd(old_pd);
  if (position < 0) {
    return give_back(
        replace_refusal(grpc::StatusCode::NOT_FOUND,
                        "Failed to remove " + plan.old_name + " from DG" + std::to_string(dg->id),
                        Log::kError, "DGReplace: "));
  }
  const OldDrive old = remember(*old_pd, plan.old_id, plan.old_guid);
  old_pd.reset();
  zvapi::PhysicalDriveDeleteReply deleted;
  // The old drive's deletion and the new one's entry are one change, ended with the kick of
  // take_place (or by put_back): one save.
  delete_drives({static_cast<uint32_t>(plan.old_id)}, &deleted, GiveBackFailure::kLeave,
                StepEnd::kLeaveOpen);

  zvapi::PhysicalDriveCreateResult result;
  commit_drive(plan.entry, std::move(built), &result, StepEnd::kLeaveOpen);
  if (result.code() == 0) return take_place(*dg, static_cast<size_t>(position), old, dev);
  spdlog::error("PDReplace: Failed to create PD with new device {}", dev.text);
  return put_back(
      *dg, static_cast<size_t>(position), old,
      grpc::Status(static_cast<grpc::StatusCode>(result.code()), result.error_message()));
}

grpc::Status ZolvaService::pd_replace(const DriveMaker& maker, const ReplacePlan& plan) {
  // The slow part, without the lock: the new controller is bound, queried and set up.
  std::vector<BuiltDrive> built = build_planned_drives(maker, {PlannedDrive{plan.entry, nullptr}});
  MutexLock lock(array.mutex());
  return commit_replacement(plan, std::move(built[0]));
}

grpc::Status ZolvaService::PhysicalDriveReplace(grpc::ServerContext* ctx,
                                                const zvapi::PhysicalDriveReplaceRequest* req,
                                                zvapi::PhysicalDriveReplaceReply*) {
  CallFrame frame(*this, ctx, __func__);
  if (!frame.admitted()) return frame.refusal();
  ReplacePlan plan;
  plan.dev.text = rtrim_copy(req->new_dev_id());
  plan.old_id = req->old_pd();
  plan.old_name = "PD" + std::to_string(plan.old_id);
  if (grpc::Status st = reserve_replacement(array, plan); !st.ok()) return st;
  const DriveMaker maker = drive_maker(array);
  frame.release();  // the new drive is built without the lock
  return pd_replace(maker, plan);
}

}  // namespace zolva
