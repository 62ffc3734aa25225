// RaidArray: the edits of a served group (rebuild speed, the failed-group flags, locating), the
// worker's background-progress step and the evaluation before a layout change.

#include <google/protobuf/util/message_differencer.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "zolvaserver/gpu/ipc_page.h"
#include "zolvaserver/raid/drive_group.h"
#include "zolvaserver/raid/physical_drive.h"
#include "zolvaserver/raid/raid_array.h"
#include "zolvaserver/raid/zolva_config.h"

namespace zolva {

// Decides without touching the group; store_rebuild_speed applies the result. Case does not
// matter: "HIGH" becomes "high", and the messages show the lowered text.
RaidArray::SpeedChoice RaidArray::choose_rebuild_speed(const ZolvaDriveGroup& dg,
                                                       const std::string& value) {
  SpeedChoice choice;
  choice.name = value;
  // tolower is undefined for negative values, which a plain char can hold for bytes above 127,
  // hence the unsigned parameter.
  std::transform(choice.name.begin(), choice.name.end(), choice.name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (choice.name == "low") choice.speed = zvapi::RBS_LOW;
  if (choice.name == "normal") choice.speed = zvapi::RBS_NORMAL;
  if (choice.name == "high") choice.speed = zvapi::RBS_HIGH;
  // A speed still at 0 means that none of the three names matched.
  if (choice.speed == 0) {
    choice.refusal = {ArrayCode::kInvalidArgument,
                      "DriveGroupEdit: invalid speed value: " + choice.name};
  } else if (dg.rebuild_speed == choice.speed) {
    choice.refusal = {ArrayCode::kFailedPrecondition,
                      "DriveGroupEdit: rebuild_speed is already " + choice.name};
  }
  return choice;
}

// Passes on what set_rebuild_speed returns, so that the caller can act on it after the store is
// updated.
bool RaidArray::store_rebuild_speed(ZolvaDriveGroup& dg, uint32_t speed) {
  const bool kick = dg.set_rebuild_speed(speed);
  store_->update_dg(dg);
  return kick;
}

// Works out the new flags without applying them; store_group_flags does that. The flags count only
// when there is no refusal. Any attribute other than "rescue_mode" is handled as the marker.
RaidArray::FlagsChoice RaidArray::choose_failed_group_flags(const ZolvaDriveGroup& dg,
                                                            const std::string& attr,
                                                            const std::string& value) {
  const std::string name = "DG" + std::to_string(dg.id);
  const bool rescue = attr == "rescue_mode";
  FlagsChoice choice;
  // Only "forced_online" is a marker of a group; any other value is refused like the values
  // of the other attributes.
  if (value != (rescue ? "on" : "forced_online")) {
    choice.refusal = {ArrayCode::kInvalidArgument, "Invalid value: " + value};
  } else if ((dg.flags & zvapi::DGF_INCONSISTENT) == 0) {
    choice.refusal = {ArrayCode::kFailedPrecondition, name + " is not in failed state"};
  } else if (rescue && (dg.flags & zvapi::DGF_RESCUE) != 0) {
    choice.refusal = {ArrayCode::kFailedPrecondition, name + " is already in rescue mode"};
  } else if (rescue) {
    choice.flags = dg.flags | zvapi::DGF_RESCUE;
    choice.done = "rescue mode on";
  } else {
    choice.flags = dg.flags & ~static_cast<uint32_t>(zvapi::DGF_INCONSISTENT);
    choice.done = "forced online";
  }
  return choice;
}

void RaidArray::store_group_flags(ZolvaDriveGroup& dg, uint32_t flags) {
  dg.flags = flags;
  store_->update_dg(dg);
}

// Returns each changed member with its earlier flags, in the form restore_drive_flags takes. Empty
// member slots are skipped, so the list can be shorter than the group.
std::vector<std::pair<std::shared_ptr<ZolvaPhysicalDrive>, uint32_t>> RaidArray::set_group_locating(
    ZolvaDriveGroup& dg, bool start) {
  std::vector<std::pair<std::shared_ptr<ZolvaPhysicalDrive>, uint32_t>> before;
  for (const auto& pd : dg.members) {
    if (!pd) continue;
    before.emplace_back(pd, pd->flags);
    if (start) {
      pd->flags |= zvapi::PDF_LOCATING;
    } else {
      pd->flags &= ~static_cast<uint32_t>(zvapi::PDF_LOCATING);
    }
    store_->update_pd(*pd);
  }
  return before;
}

// Applies one progress report from the GPU. A report for no group, an unknown group or a group in
// another state returns a step with nothing set. Equal cur and end mean the work is complete;
// until then progress is kept in memory and not stored.
RaidArray::BackgroundStep RaidArray::record_background_progress(const BackgroundReport& report) {
  // Entries of the page's list of rebuilding instances.
  constexpr int32_t kMaxRebuildCount =
      static_cast<int32_t>(std::tuple_size_v<decltype(report.instances)>);
  BackgroundStep step;
  const int16_t dg_id = report.dg;
  if (dg_id < 0) return step;
  auto it = dg_map_.find(dg_id);
  if (it == dg_map_.end()) return step;
  ZolvaDriveGroup& dg = *it->second;
  const uint64_t cur = report.cur;
  const uint64_t end = report.end;

  if (dg.state == zvapi::DGS_INIT || dg.state == zvapi::DGS_RESYNC) {
    spdlog::debug("DG{}: {} {}/{}", dg_id, dg.state == zvapi::DGS_INIT ? "init" : "resync", cur,
                  end);
    step.seen = true;
    step.sync = true;
    // restart_member_sync pins the position when it sets it to 0; a pinned position does not
    // follow the reports.
    if (!dg.sync_pos_pinned) dg.sync_pos = cur;
    if (cur != end) return step;
    // The sync is closed before the group's state is worked out again, and the store is written
    // last so that it gets the final state.
    dg.finish_sync();
    dg.refresh_state();
    store_->update_dg(dg);
    step.finished = true;
    return step;
  }
  // A rebuild: of a recovering group, or of a group in rescue mode, whose members are rebuilt
  // in the same way while the group stays in rescue mode.
  if (dg.state != zvapi::DGS_RECOVERY && dg.state != zvapi::DGS_RESCUE) return step;
  step.seen = true;

  int32_t count = report.count;
  // The count indexes a fixed-size list, so a value out of range is cut to fit: -3 becomes 0, and
  // one above the list's size becomes that size.
  if (count < 0 || count > kMaxRebuildCount) {
    spdlog::error("DG{}: GPU reported {} rebuilding drives, using {}", dg_id, count,
                  std::clamp(count, 0, kMaxRebuildCount));
    count = std::clamp(count, 0, kMaxRebuildCount);
  }
  std::vector<std::shared_ptr<ZolvaPhysicalDrive>> rebuilt;
  for (int32_t i = 0; i < count; ++i) {
    const int32_t inst = report.instances[static_cast<size_t>(i)];
    auto pd = dg.find_pd_by_inst(inst);
    // An instance that matches no member is logged and skipped, so the other drives in the report
    // still advance.
    if (!pd) {
      spdlog::error("PDInst{}: failed to get rebuild pd", inst);
      continue;
    }
    spdlog::debug("PD{}: rebuild {}/{}", pd->pd_id, cur, end);
    // One position covers all listed drives: at 300/1000 each found drive is set to 300, and at
    // 1000/1000 each one finishes.
    if (cur != end) {
      pd->set_rebuild_progress(cur);
    } else {
      pd->finish_rebuild();
    }
    rebuilt.push_back(pd);
  }
  if (cur != end) return step;
  // The group's state depends on its members, so it is refreshed once all of them have finished
  // and not inside the loop.
  dg.refresh_state();
  for (const auto& pd : rebuilt) store_->update_pd(*pd);
  step.finished = true;
  return step;
}

void RaidArray::take_out_lost_members(
    const std::vector<std::shared_ptr<ZolvaPhysicalDrive>>& lost) {
  for (const auto& pd : lost) {
    spdlog::warn("PD{}: its set-up for the GPU failed; DG{} goes on without it", pd->pd_id,
                 pd->dg_id);
    store_drive(*pd);
  }
  // One change is opened for the whole batch, and none when no member was lost.
  if (!lost.empty()) open_change();
}

bool RaidArray::refresh_group_states() {
  if (!store_) return false;
  // A full copy, because update_dg changes the stored configuration in place; the comparison at
  // the end tells whether any refresh altered it.
  const zvapi::ZolvaConfig before = store_->conf();
  for (const auto& [id, dg] : dg_map_) {
    dg->refresh_state();
    store_->update_dg(*dg);
  }
  return !google::protobuf::util::MessageDifferencer::Equals(before, store_->conf());
}

// Undoes store_rebuild_speed on the live group alone; the store is not written here.
void RaidArray::restore_rebuild_speed(ZolvaDriveGroup& dg, uint32_t speed) {
  dg.set_rebuild_speed(speed);
}

// The counterpart for store_group_flags, likewise without a write to the store.
void RaidArray::restore_group_flags(ZolvaDriveGroup& dg, uint32_t flags) {
  dg.flags = flags;
}

}  // namespace zolva
