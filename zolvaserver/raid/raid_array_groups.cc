// RaidArray: groups going out (the deletion's sorting and the traces of a deleted group).

#include <climits>
#include <set>
#include <string>

#include "zolvaserver/raid/drive_group.h"
#include "zolvaserver/raid/physical_drive.h"
#include "zolvaserver/raid/raid_array.h"
#include "zolvaserver/raid/zolva_config.h"

namespace zolva {

RaidArray::GroupDeletion RaidArray::sort_group_deletion(const std::vector<uint32_t>& ids) const {
  GroupDeletion deletion;
  std::set<uint32_t> seen;  // a group named twice is deleted once
  for (uint32_t id : ids) {
    if (!seen.insert(id).second) continue;
    const bool fits = id <= static_cast<uint32_t>(INT32_MAX);
    auto it = fits ? dg_map.find(static_cast<int32_t>(id)) : dg_map.end();
    if (it == dg_map.end() || !it->second) {
      if (fits && left_out_dgs.count(static_cast<int32_t>(id)) != 0) {
        deletion.left_out.push_back(static_cast<int32_t>(id));
      } else {
        deletion.refused.push_back(
            {id, {ArrayCode::kNotFound, "DG" + std::to_string(id) + " not found"}});
      }
      continue;
    }
    if (!it->second->vds.empty()) {
      deletion.refused.push_back(
          {id,
           {ArrayCode::kFailedPrecondition, "DG" + std::to_string(id) + " still has " +
                                                std::to_string(it->second->vds.size()) + "VD(s)"}});
      continue;
    }
    deletion.doomed.push_back(it->second);
  }
  return deletion;
}

void RaidArray::forget_left_out_group(int32_t id) {
  for (const auto& [guid, pd] : pd_map) {
    if (!pd || pd->dg_id != id) continue;
    pd->unbind_dg();
    config->update_pd(*pd);
  }
  hotspares.remove_dg(id);
  config->remove_dg(id);
  left_out_dgs.erase(id);
}

void RaidArray::forget_deleted_group(const std::shared_ptr<ZolvaDriveGroup>& dg) {
  const std::vector<std::shared_ptr<ZolvaPhysicalDrive>> former = dg->members;
  hotspares.remove_dg(dg->id);
  dg->delete_dg();
  for (const auto& pd : former) {
    if (pd) config->update_pd(*pd);
  }
  config->remove_dg(dg->id);
}

}  // namespace zolva
