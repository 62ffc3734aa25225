// PhysicalDriveReplace: one operation under array.mutex. The old member leaves its group and is
// deleted, the new drive is built on a job and entered by the calling thread, then takes the
// old one's place; should it fail, the old drive is put back.

#include <grpcpp/grpcpp.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zolvaserver/base/api_caller_check.h"
#include "zolvaserver/base/enum_text.h"
#include "zolvaserver/platform/disk_enum.h"
#include "zolvaserver/platform/kernel_ioctl.h"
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

}  // namespace

// The old drive's group, when the old drive may be replaced into it.
grpc::Status ServiceCalls::check_old_drive(ZolvaService& s, const NewDevice& dev,
                                           const ZolvaPhysicalDrive& old,
                                           const std::string& old_name,
                                           std::shared_ptr<ZolvaDriveGroup>& dg) {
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
  auto dg_it = s.array.dg_map.find(old.dg_id);
  if (dg_it == s.array.dg_map.end() || !dg_it->second || !dg_state_is_up(dg_it->second->state)) {
    return grpc::Status(
        grpc::StatusCode::FAILED_PRECONDITION,
        "DG" + std::to_string(old.dg_id) + " not active; Replacing PD of it does not make sense.");
  }
  dg = dg_it->second;
  return grpc::Status::OK;
}

// The checks after the size, in the order they are answered.
grpc::Status ServiceCalls::check_new_device(ZolvaService& s, const NewDevice& dev,
                                            const ZolvaDriveGroup& dg,
                                            const ZolvaPhysicalDrive& old,
                                            const std::string& old_name, uint64_t sectors) {
  const uint64_t required = dg.required_pd_sects();
  if (sectors < required) {
    return replace_refusal(grpc::StatusCode::FAILED_PRECONDITION,
                           dev.text + " is too small (" + std::to_string(sectors) + " < " +
                               std::to_string(required) + ")");
  }
  if (s.array.pd_map.count(dev.guid) != 0) {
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

// The new drive entered in the old one's place: at `position` of `dg`, attached, saved.
grpc::Status ServiceCalls::take_place(ZolvaService& s, ZolvaDriveGroup& dg, size_t position,
                                      const OldDrive& old, const NewDevice& dev) {
  std::shared_ptr<ZolvaPhysicalDrive> new_pd = s.array.pd_map.at(dev.guid);
  dg.add_pd(new_pd, position);
  s.append_pending_attach(new_pd);
  const bool running = s.kick_gpu_thread(false);
  s.array.config->update_dg(dg);
  if (grpc::Status st = s.save_or_report("PDReplace: ", old.name + " is replaced with " + dev.text,
                                         "the replacement");
      !st.ok()) {
    return st;
  }
  spdlog::info("PD{}: Replace with {} successfully", old.id, dev.text);
  if (!running) return s.kick_failure("PD" + std::to_string(old.id) + " replaced");
  return grpc::Status::OK;
}

// The old drive back in its place after the new one failed; `outcome` is the answer.
grpc::Status ServiceCalls::put_back(ZolvaService& s, ZolvaDriveGroup& dg, size_t position,
                                    const OldDrive& old, const grpc::Status& outcome) {
  spdlog::error("PDReplace: Replace failed, trying to recover previous PD {}", old.guid);
  PdAddRecord record;
  record.pd_id = old.id;
  record.timeout_ms = old.timeout_ms;
  record.restricted_nr_sects = old.restricted;
  record.uuid = old.uuid;
  if (s.array.config->add_pd(old.guid, old.type, old.flags, record) < 0) {
    spdlog::error("PDReplace: Failed to recover previous PD {}", old.guid);
    save_config_and_notify(s);
    return outcome;
  }
  const zvapi::PhysicalDriveConfig entry = s.array.config->conf().pd_map_v3().at(old.id);
  std::shared_ptr<ZolvaPhysicalDrive> back(create_physical_drive(s.array.context, entry));
  if (!back) {
    // No object for the old entry: keep the entry, so that the drive returns at the next start.
    spdlog::error("PDReplace: Failed to recover previous PD {}", old.guid);
    save_config_and_notify(s);
    return outcome;
  }
  s.array.pd_map[old.guid] = back;
  dg.add_pd(back, position);
  if (back->pd_type == zvapi::PDT_NVME_PCI &&
      ioctl_pd_dgid_set(s.kernel, old.guid, static_cast<uint32_t>(back->dg_id)) < 0) {
    spdlog::warn(
        "PDReplace: Failed to set previous PD's DG ID, but this failure can be ignored since we "
        "don't use this PD any more");
  }
  s.array.config->update_pd(*back);
  save_config_and_notify(s);
  return outcome;
}

// Builds the new drive on a job and enters it (array.mutex held throughout): OK, or the
// refusal the administrator is answered with.
grpc::Status ServiceCalls::enter_new_drive(ZolvaService& s, const OldDrive& old,
                                           const NewDevice& dev) {
  uint32_t flags = 0;
  if (old.dblfwd) flags |= zvapi::PDF_DBLFWD;
  if ((old.flags & zvapi::PDF_NO_METADATA) != 0) flags |= zvapi::PDF_NO_METADATA;
  PdAddRecord record;
  record.pd_id = old.id;
  record.timeout_ms = dev.timeout_ms;
  record.uuid = old.uuid;
  PlannedDrive planned;
  zvapi::PhysicalDriveCreateResult result;
  planned.result = &result;
  if (Refusal r = s.array.reserve_drive(dev.guid, static_cast<uint32_t>(dev.kind), flags, record,
                                        planned.entry);
      !r.ok()) {
    spdlog::warn("PDCreate: {}", r.text);
    return to_status(r);
  }
  std::vector<BuiltDrive> built = build_drives(drive_maker(s), {planned});
  commit_drive(s, planned.entry, std::move(built[0]), &result);
  if (result.code() != 0) {
    return grpc::Status(static_cast<grpc::StatusCode>(result.code()), result.error_message());
  }
  return grpc::Status::OK;
}

grpc::Status ServiceCalls::pd_replace(ZolvaService& s,
                                      const zvapi::PhysicalDriveReplaceRequest& req) {
  NewDevice dev;
  dev.text = rtrim_copy(req.new_dev_id());
  MutexLock lock(s.array.mutex);
  if (grpc::Status st = s.check_ready(); !st.ok()) return st;
  if (grpc::Status st = s.check_gpu_usable(); !st.ok()) return st;
  if (grpc::Status st = identify_new_device(dev); !st.ok()) return st;

  const int32_t old_id = req.old_pd();
  const std::string old_name = "PD" + std::to_string(old_id);
  std::string old_guid;
  std::shared_ptr<ZolvaPhysicalDrive> old_pd = s.array.drive_by_id(old_id);
  if (!old_pd || s.array.config->get_pd_guid(old_id, old_guid) != 0) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND, old_name + " not found");
  }
  spdlog::info("PD{}: Replace with {}", old_id, dev.text);
  std::shared_ptr<ZolvaDriveGroup> dg;
  if (grpc::Status st = check_old_drive(s, dev, *old_pd, old_name, dg); !st.ok()) return st;
  const bool no_metadata = (old_pd->flags & zvapi::PDF_NO_METADATA) != 0;
  uint64_t sectors = 0;
  if (grpc::Status st = new_device_sectors(dev, no_metadata, sectors); !st.ok()) return st;
  if (grpc::Status st = check_new_device(s, dev, *dg, *old_pd, old_name, sectors); !st.ok()) {
    return st;
  }

  const int position = dg->remove_pd(old_pd);
  if (position < 0) {
    return replace_refusal(grpc::StatusCode::NOT_FOUND,
                           "Failed to remove " + old_name + " from DG" + std::to_string(dg->id),
                           Log::kError, "DGReplace: ");
  }
  const OldDrive old = remember(*old_pd, old_id, old_guid);
  old_pd.reset();
  zvapi::PhysicalDriveDeleteReply deleted;
  delete_drives(s, {static_cast<uint32_t>(old_id)}, &deleted, GiveBackFailure::kLeave);

  grpc::Status outcome = enter_new_drive(s, old, dev);
  if (outcome.ok()) return take_place(s, *dg, static_cast<size_t>(position), old, dev);
  spdlog::error("PDReplace: Failed to create PD with new device {}", dev.text);
  return put_back(s, *dg, static_cast<size_t>(position), old, outcome);
}

grpc::Status ZolvaService::PhysicalDriveReplace(grpc::ServerContext* ctx,
                                                const zvapi::PhysicalDriveReplaceRequest* req,
                                                zvapi::PhysicalDriveReplaceReply*) {
  if (grpc::Status denied = check_api_caller(ctx, __func__); !denied.ok()) return denied;
  return ServiceCalls::pd_replace(*this, *req);
}

}  // namespace zolva
