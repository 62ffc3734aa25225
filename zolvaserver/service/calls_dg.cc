// The drive-group calls that change groups: create, delete and edit.

#include <grpcpp/grpcpp.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zolvaserver/events/state_event_codes.h"
#include "zolvaserver/events/zolva_event_db.h"
#include "zolvaserver/led/led_manager.h"
#include "zolvaserver/raid/cc_manager.h"
#include "zolvaserver/raid/drive_group.h"
#include "zolvaserver/raid/physical_drive.h"
#include "zolvaserver/raid/zolva_config.h"
#include "zolvaserver/service/service_calls.h"
#include "zolvaserver/service/zolva_service.h"

namespace zolva {

namespace {

// Used for refusals from the member choice onwards; the earlier admission and group-room refusals
// return without this log line.
grpc::Status create_refusal(const Refusal& refusal) {
  spdlog::error("CreateDG: {}", refusal.text);
  return to_status(refusal);
}

// A null event database is accepted: the event is then dropped and the call goes on as usual.
void record_dg_event(ZolvaEventDB* db, uint64_t code, int32_t dg_id) {
  if (db != nullptr) db->add_event(code, {{"dg_id", std::to_string(dg_id)}});
}

}  // namespace

grpc::Status ZolvaService::DriveGroupCreate(grpc::ServerContext* ctx,
                                            const zvapi::DriveGroupCreateRequest* req,
                                            zvapi::DriveGroupCreateReply* reply) {
  CallFrame frame(*this, ctx, __func__);
  // Nothing below may touch the array until the frame has admitted the call; a refused call
  // returns the frame's own status.
  if (!frame.admitted()) return frame.refusal();
  // Checked before any member is chosen or any disk is cleaned, so a create that has no room
  // leaves the drives as they were.
  if (Refusal room = array.group_room(); !room.ok()) return to_status(room);
  const auto mode = static_cast<int32_t>(req->mode());
  const auto init_type = static_cast<int32_t>(req->init_type());
  std::vector<std::shared_ptr<ZolvaPhysicalDrive>> members;
  if (Refusal r =
          array.choose_group_members(mode, {req->pd_ids().begin(), req->pd_ids().end()}, members);
      !r.ok()) {
    return create_refusal(r);
  }
  // Runs only on members that choose_group_members has accepted. From here on a failed create can
  // leave cleaned disks behind: neither failure path below reverses this step.
  if (Refusal r = RaidArray::clean_member_disks(members); !r.ok()) return create_refusal(r);
  std::vector<std::shared_ptr<ZolvaPhysicalDrive>> mapped;
  // Fills mapped with what the later failure paths must hand to release_gpu_maps; a new early
  // return after this point has to do the same.
  if (Refusal r = array.map_members_for_gpu(members, mapped); !r.ok()) return create_refusal(r);
  // The members' and the group's changes are recorded only once the group stands: a create
  // that is undone leaves no events of a group that never existed.
  HeldEvents held;
  // Has to be taken before create_group, since save_or_undo is given it as the state from before
  // the change.
  const ConfigBefore before = config_before();
  const RaidArray::NewGroup made = array.create_group(mode, init_type, members);
  // A refused create leaves no group to stop or delete here, so only the GPU maps are given back.
  if (!made.refusal.ok()) {
    RaidArray::release_gpu_maps(mapped);
    return create_refusal(made.refusal);
  }
  const std::shared_ptr<ZolvaDriveGroup>& dg = made.dg;
  const int32_t dg_id = dg->id;
  // The undo runs in reverse order of the build: the group is stopped, then deleted, and only then
  // are its members' maps released. Returning here also skips held.commit(), enter_group and the
  // kick, so a group that could not be stored never reaches the layout.
  if (grpc::Status st = save_or_undo(before, "CreateDG: ",
                                     [&] {
                                       // Not stored: the group goes from the driver again.
                                       dg->stop_dg();
                                       dg->delete_dg();
                                       RaidArray::release_gpu_maps(mapped);
                                     });
      !st.ok()) {
    return st;
  }
  // Comes after the save and before the group's own event, so the held events of the members are
  // let out ahead of the "created" one.
  held.commit();
  record_dg_event(array.handles().events.get(), kEventDgCreated, dg_id);
  for (const auto& pd : dg->members) {
    // Attaches are queued and the group enters the layout before the single kick below, which then
    // covers both. An empty member slot has nothing to attach.
    if (pd) append_pending_attach(pd);
  }
  array.enter_group(dg);
  const bool running = kick_gpu_thread(false);
  reply->set_dg_id(dg_id);
  reply->set_dg_uuid(made.entry.uuid());
  // A failed kick does not undo the create: the group is already stored and in the layout. The
  // caller gets an error whose text still says, for example, "DG3 created".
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
  // Follows the same count as done(), so that the two texts agree: one group gives "DG0 is
  // deleted" with "the deletion", two give "DG0, DG2 are deleted" with "the deletions".
  const char* change() const { return count == 1 ? "the deletion" : "the deletions"; }
};

}  // namespace

// Works in three steps: withdraw all groups, kick once, then ask the driver group by group. Ids
// the driver let go are appended to deleted, the others are reported through fail, and the result
// is true if at least one was kept. Saving the configuration is left to the caller, and so is the
// next kick, which a kept group needs because it is only queued for attachment here.
bool ZolvaService::delete_served_groups(const std::vector<std::shared_ptr<ZolvaDriveGroup>>& doomed,
                                        std::vector<int32_t>& deleted,
                                        const std::function<void(uint32_t, const Refusal&)>& fail) {
  // The driver may destroy a group only once the kernels run without it, and it may refuse:
  // so the groups leave the layout first, and leave the service only once the driver has
  // let them go. A group the driver keeps stays whole (configuration, members, spares) and
  // rejoins the layout as a new group does; its id stays taken.
  for (const auto& dg : doomed) {
    array.withdraw_group(dg);
    for (const auto& pd : dg->members) {
      if (pd) append_pending_detach(pd);
    }
  }
  // One kick serves all withdrawn groups, so it belongs after the whole loop above and before the
  // first stop_dg.
  kick_gpu_thread(false);
  bool kept = false;
  for (const auto& dg : doomed) {
    // Any nonzero result counts as a refusal. It affects this group only; the loop goes on with
    // the rest.
    if (dg->stop_dg() != 0) {
      fail(static_cast<uint32_t>(dg->id),
           {ArrayCode::kUnavailable,
            "Failed to destroy DG" + std::to_string(dg->id) + " in kernel module"});
      // Reverses the withdrawal above: the group enters the layout again and an attach is queued
      // for each member whose detach was queued before.
      array.enter_group(dg);
      for (const auto& pd : dg->members) {
        if (pd) append_pending_attach(pd);
      }
      kept = true;
      continue;
    }
    // Reached only when the driver has let the group go. The doomed list holds its own shared_ptr,
    // so dg->id can still be read after the group is forgotten.
    array.forget_deleted_group(dg);
    record_dg_event(array.handles().events.get(), kEventDgDeleted, dg->id);
    deleted.push_back(dg->id);
  }
  return kept;
}

grpc::Status ZolvaService::DriveGroupDelete(grpc::ServerContext* ctx,
                                            const zvapi::DriveGroupDeleteRequest* req,
                                            zvapi::DriveGroupDeleteReply* reply) {
  CallFrame frame(*this, ctx, __func__);
  if (!frame.admitted()) return frame.refusal();
  // Refusals are gathered in the reply instead of ending the call, so one bad id does not stop the
  // others from being deleted. A client has to look at failed_dgs even when the status is OK.
  auto fail = [&](uint32_t id, const Refusal& refusal) {
    spdlog::warn("DeleteDG: {}", refusal.text);
    zvapi::FailedIDStatus* failed = reply->add_failed_dgs();
    failed->set_id(id);
    failed->set_code(static_cast<uint32_t>(refusal.code));
    failed->set_error_message(refusal.text);
  };
  // Splits the requested ids into three lists: refused ones, groups that start-up left out, and
  // doomed ones that are being served and need the driver's consent.
  const RaidArray::GroupDeletion deletion =
      array.sort_group_deletion({req->dg_ids().begin(), req->dg_ids().end()});
  for (const auto& [id, refusal] : deletion.refused) fail(id, refusal);
  DeletedGroups deleted;
  // A left-out group has nothing in the driver or the kernels: its entry goes, and its drives
  // are free again.
  for (int32_t id : deletion.left_out) {
    array.forget_left_out_group(id);
    // Check errors are looked up by group id, so one that stayed behind would show on a later
    // group with the same id.
    if (CCManager* cc = array.handles().cc_manager.get()) cc->clear_dg_cc_error(id);
    record_dg_event(array.handles().events.get(), kEventDgDeleted, id);
    deleted.add(id);
  }
  // Without served groups the kernels have nothing to drop, so the change is saved with no kick.
  // If every id was refused there is nothing to save either, and the refusals travel in an OK
  // reply.
  if (deletion.doomed.empty()) {
    if (deleted.empty()) return grpc::Status::OK;
    return save_or_report("DeleteDG: ", deleted.done(), deleted.change());
  }
  std::vector<int32_t> served;
  const bool kept = delete_served_groups(deletion.doomed, served, fail);
  // Served groups are named after the left-out ones, whatever the request order: deleting served
  // DG0 and left-out DG2 reads "DG2, DG0 are deleted".
  for (int32_t id : served) deleted.add(id);
  grpc::Status saved = grpc::Status::OK;
  if (!deleted.empty()) {
    // Left open: the kick ends the deletion's change (one save), else it is ended here.
    array.open_change();
    const bool running = kick_gpu_thread(false);
    saved = to_status(array.end_open_or_report("DeleteDG: ", deleted.done(), deleted.change()));
    // A failed save outranks a failed kick: the kick is reported only when the configuration was
    // stored.
    if (!running && saved.ok()) return kick_failure("Drive groups deleted");
  }
  if (kept) {
    // Brings the kept groups back to the kernels. When nothing was deleted, the block above was
    // skipped and this is the first kick since they re-entered the layout.
    kick_gpu_thread(false);
    // The driver's refusals came last: the reply lists every failed id in request order.
    std::map<uint32_t, int> position;
    // emplace keeps the first position of a repeated id: a request for 3, 1, 3 maps 3 to 0 and 1
    // to 1.
    for (int i = 0; i < req->dg_ids_size(); ++i) position.emplace(req->dg_ids(i), i);
    auto* failed = reply->mutable_failed_dgs();
    // For a request of 1, 5 where DG5 is refused at once and DG1 later by the driver, the entries
    // arrive as 5, 1 and leave as 1, 5. The stable sort keeps entries with the same id in the
    // order they were added.
    std::stable_sort(failed->begin(), failed->end(),
                     [&](const zvapi::FailedIDStatus& a, const zvapi::FailedIDStatus& b) {
                       return position[a.id()] < position[b.id()];
                     });
  }
  return saved;
}

// Goes in the order choose, store, save, kick. A refused value changes nothing, and the kernels
// are kicked only for a speed that has been saved.
grpc::Status ZolvaService::dg_edit_rebuild_speed(ZolvaDriveGroup& dg, const std::string& value) {
  if (grpc::Status st = check_gpu_usable(); !st.ok()) return st;
  const RaidArray::SpeedChoice choice = RaidArray::choose_rebuild_speed(dg, value);
  if (!choice.refusal.ok()) {
    spdlog::warn(choice.refusal.text);
    return to_status(choice.refusal);
  }
  const ZolvaService::ConfigBefore before = config_before();
  // Must be read before store_rebuild_speed overwrites it; the undo has no other source for the
  // old value.
  const uint32_t old_speed = dg.rebuild_speed;
  const bool kick = array.store_rebuild_speed(dg, choice.speed);
  if (grpc::Status st =
          save_or_undo(before, "DriveGroupEdit: ",
                       [&] {
                         array.mutex().assert_held();  // run by save_or_undo, which holds it
                         array.restore_rebuild_speed(dg, old_speed);
                       });
      !st.ok()) {
    return st;
  }
  // store_rebuild_speed says whether the kernels need to hear of the change. If not, the kick is
  // skipped and running counts as true, so no kick failure can be reported.
  const bool running = !kick || kick_gpu_thread(false);
  spdlog::info("DG{}: rebuild speed changed to {}", dg.id, choice.name);
  if (!running) return kick_failure("DG" + std::to_string(dg.id) + ": rebuild speed changed");
  return grpc::Status::OK;
}

// Touches only drive flags and LEDs, so unlike the other edits it neither requires a usable GPU
// nor kicks the kernels.
grpc::Status ZolvaService::dg_edit_locating(ZolvaDriveGroup& dg, const std::string& value) {
  if (value != "start" && value != "stop") {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Unknown value: " + value);
  }
  const bool start = value == "start";
  const ZolvaService::ConfigBefore before = config_before();
  if (start) {
    spdlog::info("DG{}: Start locating", dg.id);
  } else {
    spdlog::info("DG{}: Stop locating", dg.id);
  }
  // The returned pairs of drive and former flags serve twice: they name the drives whose LEDs
  // change now, and they hold what the undo puts back.
  const auto old_flags = array.set_group_locating(dg, start);
  ZolvaLedManager* led = array.handles().led_manager.get();
  for (const auto& [pd, flags] : old_flags) {
    if (led == nullptr) break;
    if (start) {
      led->locate_pd(make_led_target(*pd));
    } else {
      led->update_pd_led(make_led_target(*pd));
    }
  }
  // The LEDs have already changed by the time of the save, so a failed save must reverse both them
  // and the flags.
  return save_or_undo(before, "DriveGroupEdit: ", [&] {
    array.mutex().assert_held();  // run by save_or_undo, which holds it
    for (const auto& [pd, flags] : old_flags) {
      array.restore_drive_flags(*pd, flags);
      // Skips to the next drive rather than leaving the loop, since the flags of every drive must
      // be restored even without an LED manager.
      if (led == nullptr) continue;
      // Decided by the drive's former flags, not by the request: a drive that was already being
      // located before a failed "start" goes on being located.
      if ((flags & zvapi::PDF_LOCATING) != 0) {
        led->locate_pd(make_led_target(*pd));
      } else {
        led->update_pd_led(make_led_target(*pd));
      }
    }
  });
}

grpc::Status ZolvaService::dg_edit_failed_group(ZolvaDriveGroup& dg, const std::string& attr,
                                                const std::string& value) {
  if (grpc::Status st = check_gpu_usable(); !st.ok()) return st;
  // The new flag word is worked out as a whole before anything is stored, so a refused attribute
  // or value leaves the group untouched.
  const RaidArray::FlagsChoice choice = RaidArray::choose_failed_group_flags(dg, attr, value);
  if (!choice.refusal.ok()) return to_status(choice.refusal);
  const ZolvaService::ConfigBefore before = config_before();
  // The whole word is kept, not just the bit being edited, so the undo gives back exactly the
  // former flags.
  const uint32_t old_flags = dg.flags;
  array.store_group_flags(dg, choice.flags);
  if (grpc::Status st = save_or_undo(before, "DriveGroupEdit: ",
                                     [&] {
                                       array.mutex().assert_held();  // save_or_undo holds it
                                       array.restore_group_flags(dg, old_flags);
                                     });
      !st.ok()) {
    return st;
  }
  if (!kick_gpu_thread(false)) {
    return kick_failure("DG" + std::to_string(dg.id) + ": " + choice.done);
  }
  return grpc::Status::OK;
}

grpc::Status ZolvaService::DriveGroupEdit(grpc::ServerContext* ctx,
                                          const zvapi::DriveGroupEditRequest* req,
                                          zvapi::DriveGroupEditReply*) {
  CallFrame frame(*this, ctx, __func__);
  if (!frame.admitted()) return frame.refusal();
  ZolvaDriveGroup* dg = array.group(req->dg_id());
  // The group is looked up before the attribute is examined, so an unknown attribute on a missing
  // group is answered with NOT_FOUND.
  if (dg == nullptr) {
    const std::string text = "DG" + std::to_string(req->dg_id()) + " not found";
    spdlog::warn("DriveGroupEdit: {}", text);
    return grpc::Status(grpc::StatusCode::NOT_FOUND, text);
  }
  const std::string& attr = req->attr();
  if (attr == "rebuild_speed") return dg_edit_rebuild_speed(*dg, req->val());
  if (attr == "locating") return dg_edit_locating(*dg, req->val());
  if (attr == "rescue_mode" || attr == "marker") {
    return dg_edit_failed_group(*dg, attr, req->val());
  }
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Unknown attribute: " + attr);
}

}  // namespace zolva
