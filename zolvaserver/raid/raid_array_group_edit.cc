// RaidArray: the edits of a served group (rebuild speed, the failed-group flags, locating).

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "zolvaserver/raid/drive_group.h"
#include "zolvaserver/raid/physical_drive.h"
#include "zolvaserver/raid/raid_array.h"
#include "zolvaserver/raid/zolva_config.h"

namespace zolva {

RaidArray::SpeedChoice RaidArray::choose_rebuild_speed(const ZolvaDriveGroup& dg,
                                                       const std::string& value) {
  SpeedChoice choice;
  choice.name = value;
  std::transform(choice.name.begin(), choice.name.end(), choice.name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (choice.name == "low") choice.speed = zvapi::RBS_LOW;
  if (choice.name == "normal") choice.speed = zvapi::RBS_NORMAL;
  if (choice.name == "high") choice.speed = zvapi::RBS_HIGH;
  if (choice.speed == 0) {
    choice.refusal = {ArrayCode::kInvalidArgument,
                      "DriveGroupEdit: invalid speed value: " + choice.name};
  } else if (dg.rebuild_speed == choice.speed) {
    choice.refusal = {ArrayCode::kFailedPrecondition,
                      "DriveGroupEdit: rebuild_speed is already " + choice.name};
  }
  return choice;
}

bool RaidArray::store_rebuild_speed(ZolvaDriveGroup& dg, uint32_t speed) {
  const bool kick = dg.set_rebuild_speed(speed);
  store_->update_dg(dg);
  return kick;
}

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

}  // namespace zolva
