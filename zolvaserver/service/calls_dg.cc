// The drive-group calls that change groups: create, delete and edit.

#include <grpcpp/grpcpp.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "zolvaserver/base/api_caller_check.h"
#include "zolvaserver/base/enum_text.h"
#include "zolvaserver/base/task_group.h"
#include "zolvaserver/events/state_event_codes.h"
#include "zolvaserver/events/zolva_event_db.h"
#include "zolvaserver/led/led_manager.h"
#include "zolvaserver/ondisk/meta_layout.h"
#include "zolvaserver/platform/disk_enum.h"
#include "zolvaserver/raid/cc_manager.h"
#include "zolvaserver/raid/drive_group.h"
#include "zolvaserver/raid/nvme_pci_drive.h"
#include "zolvaserver/raid/physical_drive.h"
#include "zolvaserver/raid/stored_group_check.h"
#include "zolvaserver/raid/zolva_config.h"
#include "zolvaserver/service/service_calls.h"
#include "zolvaserver/service/zolva_service.h"

namespace zolva {

namespace {

constexpr size_t kMaxDriveGroups = 4;

grpc::Status create_refusal(grpc::StatusCode code, const std::string& message) {
  spdlog::error("CreateDG: {}", message);
  return grpc::Status(code, message);
}

// Byte offset of the last 4096 bytes of the drive's whole disk, where the backup partition
// table lies; false when the disk's end cannot be told.
bool last_block_offset(ZolvaPhysicalDrive& pd, uint64_t& offset) {
  if (pd.pd_type == zvapi::PDT_NVME_PCI) {
    // The driver's sector count leaves the metadata area out; a size restriction does not
    // move the end of the disk.
    const auto* nvme = dynamic_cast<const NVMePCIDrive*>(&pd);
    const uint64_t sectors = nvme != nullptr && nvme->query_info.capacity_sectors != 0
                                 ? nvme->query_info.capacity_sectors
                                 : pd.nr_sects;
    offset = sectors * 512 + kDiskMetaReserve - 4096;
    return true;
  }
  uint64_t bytes = 0;
  if (get_disk_total_size(pd.devpath, bytes) != 0 || bytes < 8192) return false;
  offset = (bytes & ~4095ull) - 4096;
  return true;
}

// Zeroes the head of the drive and the last 4096 bytes of its disk (the primary and backup
// partition tables). 0, or -5 when a write failed; a drive that refuses internal I/O (a fake
// drive, which has no disk to hold the group's data) fails too.
int clean_pd_gpt(ZolvaPhysicalDrive& pd) {
  std::vector<unsigned char> zeros(4096, 0);
  int rc = pd.internal_write(zeros.data(), 0, zeros.size());
  if (rc < 0) return -5;
  uint64_t offset = 0;
  if (!last_block_offset(pd, offset)) return -5;
  return pd.internal_write(zeros.data(), offset, zeros.size()) < 0 ? -5 : 0;
}

// Whether the member list suits the mode; on false `why` holds the reason.
bool check_dg_member_pds(int32_t mode, const std::vector<std::shared_ptr<ZolvaPhysicalDrive>>& pds,
                         std::string& why) {
  const size_t n = pds.size();
  const bool count_ok = dg_member_count_ok(mode, n);
  if (!count_ok) {
    why = "Invalid number of PDs for " + dg_mode_to_string(mode) + ": " + std::to_string(n);
    return false;
  }
  for (const auto& pd : pds) {
    if (pd->state != zvapi::PDS_UNCONFIGURED_GOOD) {
      why = "PD" + std::to_string(pd->pd_id) + " guid " + pd->guid +
            " not in valid state: " + pd_state_to_string(static_cast<int32_t>(pd->state));
      return false;
    }
  }
  return true;
}

void record_dg_event(ZolvaEventDB* db, uint64_t code, int32_t dg_id) {
  if (db != nullptr) db->add_event(code, {{"dg_id", std::to_string(dg_id)}});
}

}  // namespace

grpc::Status ZolvaService::DriveGroupCreate(grpc::ServerContext* ctx,
                                            const zvapi::DriveGroupCreateRequest* req,
                                            zvapi::DriveGroupCreateReply* reply) {
  if (grpc::Status denied = check_api_caller(ctx, __func__); !denied.ok()) return denied;
  MutexLock lock(array.mutex);
  if (grpc::Status s = check_ready(); !s.ok()) return s;
  if (grpc::Status s = check_gpu_usable(); !s.ok()) return s;
  // A group start-up left out keeps its id and its place until it is deleted.
  if (array.dg_map.size() + array.left_out_dgs.size() >= kMaxDriveGroups) {
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "Only support four DGs currently");
  }
  std::vector<std::shared_ptr<ZolvaPhysicalDrive>> members;
  std::set<uint32_t> seen;
  for (int i = 0; i < req->pd_ids_size(); ++i) {
    const uint32_t id = req->pd_ids(i);
    // One disk twice in a group would give a redundant group no redundancy at all.
    if (!seen.insert(id).second) {
      return create_refusal(grpc::StatusCode::INVALID_ARGUMENT,
                            "PD" + std::to_string(id) + " named more than once");
    }
    std::string guid;
    if (id > 31 || array.config->get_pd_guid(static_cast<int32_t>(id), guid) != 0) {
      return create_refusal(grpc::StatusCode::NOT_FOUND,
                            "Failed to get PD" + std::to_string(id) + " guid");
    }
    auto it = array.pd_map.find(guid);
    if (it == array.pd_map.end() || !it->second) {
      return create_refusal(grpc::StatusCode::NOT_FOUND,
                            "PD" + std::to_string(id) + " not in physical_drives");
    }
    spdlog::debug("Create DG disk[{}] with guid: {}", i, guid);
    members.push_back(it->second);
  }
  std::string why;
  if (!check_dg_member_pds(static_cast<int32_t>(req->mode()), members, why)) {
    return create_refusal(grpc::StatusCode::FAILED_PRECONDITION, why);
  }
  {
    TaskGroup jobs;
    for (const auto& pd : members) jobs.add([pd]() { return clean_pd_gpt(*pd); });
    if (jobs.wait() != 0) {
      return create_refusal(grpc::StatusCode::FAILED_PRECONDITION, "Failed to clean PD GPT");
    }
  }
  // The members' and the group's changes are recorded only once the group stands: a create
  // that is undone leaves no events of a group that never existed.
  HeldEvents held;
  const ConfigBefore before = config_before();
  const zvapi::DriveGroupConfig entry = array.config->add_dg(
      static_cast<int32_t>(req->mode()), static_cast<int32_t>(req->init_type()), members);
  const int32_t dg_id = entry.dg_id();
  for (const auto& pd : members) {
    pd->bind_dg(dg_id, false);
    spdlog::info("Binding PD{} -> DG{}", pd->pd_id, dg_id);
  }
  std::shared_ptr<ZolvaDriveGroup> dg(create_dg(
      dg_id, static_cast<int32_t>(entry.mode()), entry.block_num(), members, &ipc_page, kernel,
      entry.flags(), entry.uuid(), entry.sync_pos(), static_cast<int32_t>(req->init_type()),
      static_cast<uint32_t>(entry.rebuild_speed()), true));
  if (!dg || dg->start_dg() != 0) {
    if (dg) {
      dg->delete_dg();
    } else {
      for (const auto& pd : members) pd->unbind_dg();
    }
    for (const auto& pd : members) {
      spdlog::info("Restore PD{} state", pd->pd_id);
      array.config->update_pd(*pd);
    }
    array.config->remove_dg(dg_id);
    return create_refusal(grpc::StatusCode::UNAVAILABLE,
                          "Failed to create DG" + std::to_string(dg_id) + " in kernel module");
  }
  array.config->update_dg(*dg);
  if (grpc::Status st = save_or_undo(before, "CreateDG: ",
                                     [&] {
                                       // Not stored: the group goes from the driver again.
                                       dg->stop_dg();
                                       dg->delete_dg();
                                     });
      !st.ok()) {
    return st;
  }
  held.commit();
  record_dg_event(event_db.get(), kEventDgCreated, dg_id);
  for (const auto& pd : dg->members) {
    if (pd) append_pending_attach(pd);
  }
  array.dg_map[dg_id] = dg;
  const bool running = kick_gpu_thread(false);
  reply->set_dg_id(dg_id);
  reply->set_dg_uuid(entry.uuid());
  if (!running) return kick_failure("DG" + std::to_string(dg_id) + " created");
  return grpc::Status::OK;
}

namespace {

// The groups a deletion has deleted, for its answer ("DG0, DG2 are deleted").
struct DeletedGroups {
  std::string names;
  int count = 0;
  void add(int32_t id) {
    names += (names.empty() ? "DG" : ", DG") + std::to_string(id);
    ++count;
  }
  bool empty() const { return count == 0; }
  std::string done() const { return names + (count == 1 ? " is deleted" : " are deleted"); }
  const char* change() const { return count == 1 ? "the deletion" : "the deletions"; }
};

}  // namespace

bool ServiceCalls::delete_served_groups(ZolvaService& s,
                                        const std::vector<std::shared_ptr<ZolvaDriveGroup>>& doomed,
                                        std::vector<int32_t>& deleted,
                                        const std::function<void(uint32_t, const Refusal&)>& fail) {
  // The driver may destroy a group only once the kernels run without it, and it may refuse:
  // so the groups leave the layout first, and leave the service only once the driver has
  // let them go. A group the driver keeps stays whole (configuration, members, spares) and
  // rejoins the layout as a new group does; its id stays taken.
  for (const auto& dg : doomed) {
    dg->withdraw_layout();
    s.array.dg_map.erase(dg->id);
    for (const auto& pd : dg->members) {
      if (pd) s.append_pending_detach(pd);
    }
  }
  s.kick_gpu_thread(false);
  bool kept = false;
  for (const auto& dg : doomed) {
    if (dg->stop_dg() != 0) {
      fail(static_cast<uint32_t>(dg->id),
           {ArrayCode::kUnavailable,
            "Failed to destroy DG" + std::to_string(dg->id) + " in kernel module"});
      s.array.dg_map[dg->id] = dg;
      for (const auto& pd : dg->members) {
        if (pd) s.append_pending_attach(pd);
      }
      kept = true;
      continue;
    }
    s.array.forget_deleted_group(dg);
    record_dg_event(s.event_db.get(), kEventDgDeleted, dg->id);
    deleted.push_back(dg->id);
  }
  return kept;
}

grpc::Status ZolvaService::DriveGroupDelete(grpc::ServerContext* ctx,
                                            const zvapi::DriveGroupDeleteRequest* req,
                                            zvapi::DriveGroupDeleteReply* reply) {
  if (grpc::Status denied = check_api_caller(ctx, __func__); !denied.ok()) return denied;
  MutexLock lock(array.mutex);
  if (grpc::Status s = check_ready(); !s.ok()) return s;
  if (grpc::Status s = check_gpu_usable(); !s.ok()) return s;
  auto fail = [&](uint32_t id, const Refusal& refusal) {
    spdlog::warn("DeleteDG: {}", refusal.text);
    zvapi::FailedIDStatus* failed = reply->add_failed_dgs();
    failed->set_id(id);
    failed->set_code(static_cast<uint32_t>(refusal.code));
    failed->set_error_message(refusal.text);
  };
  const RaidArray::GroupDeletion deletion =
      array.sort_group_deletion({req->dg_ids().begin(), req->dg_ids().end()});
  for (const auto& [id, refusal] : deletion.refused) fail(id, refusal);
  DeletedGroups deleted;
  // A left-out group has nothing in the driver or the kernels: its entry goes, and its drives
  // are free again.
  for (int32_t id : deletion.left_out) {
    array.forget_left_out_group(id);
    if (cc_manager) cc_manager->clear_dg_cc_error(id);
    record_dg_event(event_db.get(), kEventDgDeleted, id);
    deleted.add(id);
  }
  if (deletion.doomed.empty()) {
    if (deleted.empty()) return grpc::Status::OK;
    array.hotspares.save(array.config->conf());
    return save_or_report("DeleteDG: ", deleted.done(), deleted.change());
  }
  std::vector<int32_t> served;
  const bool kept = ServiceCalls::delete_served_groups(*this, deletion.doomed, served, fail);
  for (int32_t id : served) deleted.add(id);
  grpc::Status saved = grpc::Status::OK;
  if (!deleted.empty()) {
    array.hotspares.save(array.config->conf());
    saved = save_or_report("DeleteDG: ", deleted.done(), deleted.change());
    if (!kick_gpu_thread(false) && saved.ok()) return kick_failure("Drive groups deleted");
  }
  if (kept) {
    kick_gpu_thread(false);
    // The driver's refusals came last: the reply lists every failed id in request order.
    std::map<uint32_t, int> position;
    for (int i = 0; i < req->dg_ids_size(); ++i) position.emplace(req->dg_ids(i), i);
    auto* failed = reply->mutable_failed_dgs();
    std::stable_sort(failed->begin(), failed->end(),
                     [&](const zvapi::FailedIDStatus& a, const zvapi::FailedIDStatus& b) {
                       return position[a.id()] < position[b.id()];
                     });
  }
  return saved;
}

grpc::Status ZolvaService::DriveGroupEdit(grpc::ServerContext* ctx,
                                          const zvapi::DriveGroupEditRequest* req,
                                          zvapi::DriveGroupEditReply*) {
  if (grpc::Status denied = check_api_caller(ctx, __func__); !denied.ok()) return denied;
  MutexLock lock(array.mutex);
  if (grpc::Status s = check_ready(); !s.ok()) return s;
  auto it = array.dg_map.find(req->dg_id());
  if (it == array.dg_map.end() || !it->second) {
    const std::string text = "DG" + std::to_string(req->dg_id()) + " not found";
    spdlog::warn("DriveGroupEdit: {}", text);
    return grpc::Status(grpc::StatusCode::NOT_FOUND, text);
  }
  ZolvaDriveGroup& dg = *it->second;
  const std::string name = "DG" + std::to_string(req->dg_id());
  const std::string& attr = req->attr();
  const std::string& val = req->val();

  if (attr == "rebuild_speed") {
    if (grpc::Status s = check_gpu_usable(); !s.ok()) return s;
    std::string speed_text = val;
    std::transform(speed_text.begin(), speed_text.end(), speed_text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    uint32_t speed = 0;
    if (speed_text == "low") speed = zvapi::RBS_LOW;
    if (speed_text == "normal") speed = zvapi::RBS_NORMAL;
    if (speed_text == "high") speed = zvapi::RBS_HIGH;
    if (speed == 0) {
      const std::string text = "DriveGroupEdit: invalid speed value: " + speed_text;
      spdlog::warn(text);
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, text);
    }
    if (dg.rebuild_speed == speed) {
      const std::string text = "DriveGroupEdit: rebuild_speed is already " + speed_text;
      spdlog::warn(text);
      return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, text);
    }
    const ConfigBefore before = config_before();
    const uint32_t old_speed = dg.rebuild_speed;
    const bool kick = dg.set_rebuild_speed(speed);
    array.config->update_dg(dg);
    if (grpc::Status st =
            save_or_undo(before, "DriveGroupEdit: ", [&] { dg.set_rebuild_speed(old_speed); });
        !st.ok()) {
      return st;
    }
    const bool running = !kick || kick_gpu_thread(false);
    spdlog::info("DG{}: rebuild speed changed to {}", req->dg_id(), speed_text);
    if (!running) return kick_failure(name + ": rebuild speed changed");
    return grpc::Status::OK;
  }

  if (attr == "locating") {
    if (val != "start" && val != "stop") {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Unknown value: " + val);
    }
    const bool start = val == "start";
    const ConfigBefore before = config_before();
    std::vector<std::pair<std::shared_ptr<ZolvaPhysicalDrive>, uint32_t>> old_flags;
    for (const auto& pd : dg.members) {
      if (pd) old_flags.emplace_back(pd, pd->flags);
    }
    if (start) {
      spdlog::info("DG{}: Start locating", req->dg_id());
    } else {
      spdlog::info("DG{}: Stop locating", req->dg_id());
    }
    for (const auto& pd : dg.members) {
      if (!pd) continue;
      if (start) {
        if (led_manager) led_manager->locate_pd(make_led_target(*pd));
        pd->flags |= zvapi::PDF_LOCATING;
      } else {
        if (led_manager) led_manager->update_pd_led(make_led_target(*pd));
        pd->flags &= ~static_cast<uint32_t>(zvapi::PDF_LOCATING);
      }
      array.config->update_pd(*pd);
    }
    return save_or_undo(before, "DriveGroupEdit: ", [&] {
      for (const auto& [pd, flags] : old_flags) {
        pd->flags = flags;
        if (!led_manager) continue;
        if ((flags & zvapi::PDF_LOCATING) != 0) {
          led_manager->locate_pd(make_led_target(*pd));
        } else {
          led_manager->update_pd_led(make_led_target(*pd));
        }
      }
    });
  }

  if (attr == "rescue_mode") {
    if (grpc::Status s = check_gpu_usable(); !s.ok()) return s;
    if (val != "on")
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Invalid value: " + val);
    if ((dg.flags & zvapi::DGF_INCONSISTENT) == 0) {
      return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, name + " is not in failed state");
    }
    if ((dg.flags & zvapi::DGF_RESCUE) != 0) {
      return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                          name + " is already in rescue mode");
    }
    const ConfigBefore before = config_before();
    dg.flags |= zvapi::DGF_RESCUE;
    array.config->update_dg(dg);
    if (grpc::Status st = save_or_undo(
            before,
            "DriveGroupEdit: ", [&] { dg.flags &= ~static_cast<uint32_t>(zvapi::DGF_RESCUE); });
        !st.ok()) {
      return st;
    }
    if (!kick_gpu_thread(false)) return kick_failure(name + ": rescue mode on");
    return grpc::Status::OK;
  }

  if (attr == "marker") {
    if (grpc::Status s = check_gpu_usable(); !s.ok()) return s;
    // Only "forced_online" is a marker of a group; any other value is refused like the
    // values of the other attributes.
    if (val != "forced_online") {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Invalid value: " + val);
    }
    if ((dg.flags & zvapi::DGF_INCONSISTENT) == 0) {
      return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, name + " is not in failed state");
    }
    const ConfigBefore before = config_before();
    dg.flags &= ~static_cast<uint32_t>(zvapi::DGF_INCONSISTENT);
    array.config->update_dg(dg);
    if (grpc::Status st =
            save_or_undo(before, "DriveGroupEdit: ", [&] { dg.flags |= zvapi::DGF_INCONSISTENT; });
        !st.ok()) {
      return st;
    }
    if (!kick_gpu_thread(false)) return kick_failure(name + ": forced online");
    return grpc::Status::OK;
  }

  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Unknown attribute: " + attr);
}

}  // namespace zolva
