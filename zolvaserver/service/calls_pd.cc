// The physical-drive calls that delete and edit drives (creation: calls_pd_create.cc,
// replacement: calls_pd_replace.cc).

#include <grpcpp/grpcpp.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "zolvaserver/base/enum_text.h"
#include "zolvaserver/base/task_group.h"
#include "zolvaserver/events/state_event_codes.h"
#include "zolvaserver/events/zolva_event_db.h"
#include "zolvaserver/led/led_manager.h"
#include "zolvaserver/platform/nvme_bind.h"
#include "zolvaserver/raid/drive_group.h"
#include "zolvaserver/raid/physical_drive.h"
#include "zolvaserver/raid/zolva_config.h"
#include "zolvaserver/service/service_calls.h"
#include "zolvaserver/service/zolva_service.h"

namespace zolva {

// ---------------------------------------------------------------------------------------------
// PhysicalDriveDelete

namespace {

// A deleted drive whose controller stayed with the product's driver: its stored entry as it
// was, and the failed give-back's result.
struct NotGivenBack {
  zvapi::PhysicalDriveConfig entry;
  ErrnoResult rc = 0;
};

void fail_delete(zvapi::PhysicalDriveDeleteReply* reply, uint32_t id, const Refusal& refusal) {
  spdlog::warn("DeletePD: {}", refusal.text);
  zvapi::FailedIDStatus* failed = reply->add_failed_pds();
  failed->set_id(id);
  failed->set_code(static_cast<uint32_t>(refusal.code));
  failed->set_error_message(refusal.text);
}

}  // namespace

// A drive whose controller could not be given back to the system's NVMe driver is still bound
// to the product's driver, which the system's listing and the tool then both miss: it is taken
// back under management as it was stored (its copy written again by the save that follows), so
// that it is listed and its deletion can be tried again. Empty, or why it could not be.
std::string ZolvaService::take_back_drive(const zvapi::PhysicalDriveConfig& was) {
  PdAddRecord record;
  record.pd_id = was.pd_id();
  record.uuid = was.uuid();
  record.timeout_ms = was.timeout_ms();
  record.restricted_nr_sects = was.restricted_nr_sects();
  const uint32_t flags = was.flags() & (zvapi::PDF_DBLFWD | zvapi::PDF_NO_METADATA);
  zvapi::PhysicalDriveConfig entry;
  if (Refusal r = array.reserve_drive(was.guid(), static_cast<uint32_t>(was.pd_type()), flags,
                                      record, entry);
      !r.ok()) {
    return r.text;
  }
  BuiltDrive built = drive_maker(array).build(entry);
  const RaidArray::DriveCommit commit = array.commit_drive(entry, built.pd, built.failure);
  return commit.refusal.ok() ? std::string() : commit.refusal.text;
}

void ZolvaService::delete_drives(const std::vector<uint32_t>& ids,
                                 zvapi::PhysicalDriveDeleteReply* reply, GiveBackFailure on_fail,
                                 StepEnd end) {
  std::vector<int32_t> deleted;
  std::vector<zvapi::PhysicalDriveConfig> entries;  // as stored, [i] of deleted[i]
  // The give-back of each deleted drive, [i] of deleted[i], written by its job; sized before
  // the first job starts (no job's slot moves).
  std::vector<ErrnoResult> given_back(ids.size(), 0);
  TaskGroup jobs;
  for (uint32_t id : ids) {
    std::shared_ptr<ZolvaPhysicalDrive> pd;
    if (Refusal r = array.deletable_drive(id, pd); !r.ok()) {
      fail_delete(reply, id, r);
      continue;
    }
    entries.push_back(array.store().conf().pd_map_v3().at(static_cast<int32_t>(id)));
    array.remove_drive(static_cast<int32_t>(id), pd);
    deleted.push_back(static_cast<int32_t>(id));
    ErrnoResult* slot = &given_back[deleted.size() - 1];
    const bool bound = pd->pd_type == zvapi::PDT_NVME_PCI;
    jobs.add([pd = std::move(pd), slot, bound]() mutable -> ErrnoResult {
      const std::string guid = pd->guid;
      pd->wipe_metadata();
      pd.reset();  // the last reference: the drive object gives its driver object back
      const ErrnoResult rc = zolva_os_nvme_unbind(guid);
      // -2: no controller of the product's driver has the NQN (nothing to give back).
      if (bound && rc < 0 && rc != -2) *slot = rc;
      return 0;
    });
  }
  jobs.wait();
  std::vector<NotGivenBack> kept;
  std::vector<int32_t> gone;
  for (size_t i = 0; i < deleted.size(); ++i) {
    if (given_back[i] < 0) {
      spdlog::error("DeletePD: PD{} could not be given back to the system's NVMe driver ({})",
                    deleted[i], given_back[i]);
      kept.push_back({entries[i], given_back[i]});
    } else {
      gone.push_back(deleted[i]);
    }
  }
  std::vector<std::string> take_back_failures(kept.size());
  if (on_fail == GiveBackFailure::kTakeBack) {
    for (size_t i = 0; i < kept.size(); ++i) take_back_failures[i] = take_back_drive(kept[i].entry);
  }
  int rc = 0;
  if (end == StepEnd::kEnd) {
    rc = save_config_and_notify();
  } else {
    array.open_change();
  }
  for (int32_t id : gone) {
    if (ZolvaEventDB* events = array.handles().events.get())
      events->add_event(kEventPdDeleted, {{"pd_id", std::to_string(id)}});
    // The drive is gone (copy wiped, driver object given back); only the file lags behind.
    if (rc != 0) {
      fail_delete(reply, static_cast<uint32_t>(id),
                  {ArrayCode::kInternal,
                   "PD" + std::to_string(id) + " is deleted, but the deletion is not saved: " +
                       save_failure_text(rc) + "; it is saved again when possible"});
    }
  }
  for (size_t i = 0; i < kept.size(); ++i) {
    const int32_t id = kept[i].entry.pd_id();
    std::string text = "PD" + std::to_string(id) +
                       " could not be given back to the system's NVMe driver (" +
                       std::to_string(kept[i].rc.value()) + ")";
    if (on_fail != GiveBackFailure::kTakeBack) {
      text += "; it stays with the product's driver";
    } else if (take_back_failures[i].empty()) {
      text += "; it stays under management: delete it again";
    } else {
      text += ", nor taken back under management (" + take_back_failures[i] + ")";
    }
    fail_delete(reply, static_cast<uint32_t>(id), {ArrayCode::kInternal, text});
  }
}

grpc::Status ZolvaService::pd_delete(const zvapi::PhysicalDriveDeleteRequest& req,
                                     zvapi::PhysicalDriveDeleteReply* reply) {
  delete_drives({req.pd_ids().begin(), req.pd_ids().end()}, reply, GiveBackFailure::kTakeBack);
  return grpc::Status::OK;
}

grpc::Status ZolvaService::PhysicalDriveDelete(grpc::ServerContext* ctx,
                                               const zvapi::PhysicalDriveDeleteRequest* req,
                                               zvapi::PhysicalDriveDeleteReply* reply) {
  CallFrame frame(*this, ctx, __func__);
  if (!frame.admitted()) return frame.refusal();
  return pd_delete(*req, reply);
}

// ---------------------------------------------------------------------------------------------
// PhysicalDriveEdit

namespace {

grpc::Status not_in_valid_state(const std::string& name, const ZolvaPhysicalDrive& pd) {
  return grpc::Status(
      grpc::StatusCode::FAILED_PRECONDITION,
      name + " not in valid state: " + pd_state_to_string(static_cast<int32_t>(pd.state)));
}

}  // namespace

// The marker of a drive.
grpc::Status ZolvaService::pd_edit_marker(const zvapi::PhysicalDriveEditRequest& req,
                                          const std::shared_ptr<ZolvaPhysicalDrive>& pd,
                                          const std::string& name, const std::string& /*guid*/) {
  // A member's marker changes what the GPU serves.
  if (pd->dg_id >= 0) {
    if (grpc::Status st = check_gpu_usable(); !st.ok()) return st;
  }
  const int32_t marker = pd_marker_from_string(req.val());
  if (marker == zvapi::PDM_UNKNOWN) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Unknown marker");
  }
  const RaidArray::MarkerEdit edit = array.edit_marker(pd, marker);
  if (!edit.refusal.ok()) return not_in_valid_state(name, *pd);
  if (edit.attach) append_pending_attach(pd);
  if (edit.detach) append_pending_detach(pd);
  if (edit.change > 0 && pd->dg_id >= 0) {
    // The drive has changed state in the driver already: there is no going back.
    return kick_or_report("PDEdit: ", "The marker of " + name + " is changed", "the change",
                          name + ": marker changed");
  }
  return save_or_report("PDEdit: ", "The marker of " + name + " is changed", "the change");
}

// The groups a drive stands by for: none, all (global) or the listed ones.
grpc::Status ZolvaService::pd_edit_hotspare(const zvapi::PhysicalDriveEditRequest& req,
                                            const std::shared_ptr<ZolvaPhysicalDrive>& pd,
                                            const std::string& name, const std::string& guid) {
  if (pd->state != zvapi::PDS_UNCONFIGURED_GOOD && pd->state != zvapi::PDS_HOTSPARE) {
    return not_in_valid_state(name, *pd);
  }
  const RaidArray::SpareGroups groups = array.spare_groups(req.val());
  if (!groups.refusal.ok()) return to_status(groups.refusal);
  const ZolvaService::ConfigBefore before = config_before();
  const RaidArray::SpareBefore spare_before = array.assign_spare(pd, guid, groups);
  return save_or_undo(before, "PDEdit: ", [&] {
    array.mutex().assert_held();  // run by save_or_undo, which holds it
    array.restore_spare(pd, guid, spare_before);
  });
}

// The drive's locate indicator on or off.
grpc::Status ZolvaService::pd_edit_locating(const zvapi::PhysicalDriveEditRequest& req,
                                            const std::shared_ptr<ZolvaPhysicalDrive>& pd,
                                            const std::string& /*name*/,
                                            const std::string& /*guid*/) {
  const ZolvaService::ConfigBefore before = config_before();
  ZolvaLedManager* leds = array.handles().led_manager.get();
  uint32_t old_flags = pd->flags;
  if (req.val() == "start") {
    spdlog::info("PD{}: Start locating", req.pd_id());
    if (leds) leds->locate_pd(make_led_target(*pd));
    old_flags = array.set_drive_locating(*pd, true);
  } else if (req.val() == "stop") {
    spdlog::info("PD{}: Stop locating", req.pd_id());
    if (leds) leds->update_pd_led(make_led_target(*pd));
    old_flags = array.set_drive_locating(*pd, false);
  } else {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Unknown value: " + req.val());
  }
  return save_or_undo(before, "PDEdit: ", [&] {
    array.mutex().assert_held();  // run by save_or_undo, which holds it
    array.restore_drive_flags(*pd, old_flags);
    if (!leds) return;
    if ((old_flags & zvapi::PDF_LOCATING) != 0) {
      leds->locate_pd(make_led_target(*pd));
    } else {
      leds->update_pd_led(make_led_target(*pd));
    }
  });
}

grpc::Status ZolvaService::pd_edit(const zvapi::PhysicalDriveEditRequest& req) {
  spdlog::debug("PhysicalDriveEdit: pd_id {} attr {} val {}", req.pd_id(), req.attr(), req.val());
  if (grpc::Status st = check_ready(); !st.ok()) return st;
  const std::string name = "PD" + std::to_string(req.pd_id());
  std::string guid;
  std::shared_ptr<ZolvaPhysicalDrive> pd = array.drive_by_id(req.pd_id());
  if (!pd || array.store().get_pd_guid(req.pd_id(), guid) != 0) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND, name + " not found");
  }
  if (req.attr() == "marker") {
    // A replacement of the drive takes it out of its group once its new drive stands.
    if (array.is_being_replaced(req.pd_id())) {
      return to_status(RaidArray::being_replaced(req.pd_id()));
    }
    return pd_edit_marker(req, pd, name, guid);
  }
  if (req.attr() == "hotspare") return pd_edit_hotspare(req, pd, name, guid);
  if (req.attr() == "locating") return pd_edit_locating(req, pd, name, guid);
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Unknown attribute: " + req.attr());
}

grpc::Status ZolvaService::PhysicalDriveEdit(grpc::ServerContext* ctx,
                                             const zvapi::PhysicalDriveEditRequest* req,
                                             zvapi::PhysicalDriveEditReply*) {
  CallFrame frame(*this, ctx, __func__);
  if (!frame.admitted()) return frame.refusal();
  return pd_edit(*req);
}

}  // namespace zolva
