// CcGroups over the service's drive-group map.
#include "zolvaserver/raid/cc_manager.h"

namespace zolva {

std::vector<int32_t> DgMapCcGroups::ids() const {
  std::vector<int32_t> out;
  // Entries with a null group are skipped by the same test info() applies, so each id returned
  // here is one info() accepts while the map is unchanged.
  for (const auto& [id, group] : map_)
    if (group) out.push_back(id);
  return out;
}

bool DgMapCcGroups::info(int32_t id, CcGroupInfo& out) const {
  auto it = map_.find(id);
  // out is written only after this test, so it keeps its old values when false is returned.
  if (it == map_.end() || !it->second) return false;
  const ZolvaDriveGroup& g = *it->second;
  out.mode = g.mode;
  out.state = g.state;
  out.sync_total_sects = g.sync_total_sects();
  out.data_pd_count = g.data_pd_count();
  out.uuid = g.uuid;
  return true;
}

bool DgMapCcGroups::find_vd_by_block(int32_t id, uint64_t block, CcVdHit& out) const {
  auto it = map_.find(id);
  if (it == map_.end() || !it->second) return false;
  const ZolvaVirtualDrive* vd = it->second->find_vd_by_block(block);
  if (!vd) return false;
  out.vd_id = vd->vd_id;
  out.block_offset = vd->block_offset;
  return true;
}

}  // namespace zolva
