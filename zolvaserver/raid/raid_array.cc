// RaidArray: construction and the small lookups of the array's state.

#include "zolvaserver/raid/raid_array.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "zolvaserver/raid/drive_group.h"
#include "zolvaserver/raid/physical_drive.h"
#include "zolvaserver/raid/zolva_config.h"

namespace zolva {

RaidArray::RaidArray(std::shared_ptr<ZolvaConfig> configuration, RaidContext handles)
    : context(std::move(handles)), config(configuration.get()), config_(std::move(configuration)) {}

std::pair<uint64_t, uint64_t> RaidArray::config_uuid_unlocked() const {
  if (config == nullptr) return {0, 0};
  return {config->conf().uuid_low(), config->conf().uuid_high()};
}

std::shared_ptr<ZolvaPhysicalDrive> RaidArray::drive_by_id(int32_t pd_id) const {
  std::string guid;
  if (!config || config->get_pd_guid(pd_id, guid) != 0) return nullptr;
  auto it = pd_map.find(guid);
  return it == pd_map.end() ? nullptr : it->second;
}

bool RaidArray::any_group_has_vd() const {
  for (const auto& [id, dg] : dg_map) {
    if (dg && !dg->vds.empty()) return true;
  }
  return false;
}

uint32_t RaidArray::fewest_queues_without(const ZolvaPhysicalDrive* leaving) const {
  uint32_t fewest = kMaxQueueCount;
  for (const auto& [guid, other] : pd_map) {
    if (other && other.get() != leaving && other->state != zvapi::PDS_MISSING &&
        other->nrq < fewest) {
      fewest = other->nrq;
    }
  }
  return fewest;
}

void RaidArray::enter_started_drives(
    const std::vector<std::shared_ptr<ZolvaPhysicalDrive>>& drives) {
  for (const auto& pd : drives) {
    if (pd->state != zvapi::PDS_MISSING) min_queue_count_ = std::min(min_queue_count_, pd->nrq);
    pd_map.emplace(pd->guid, pd);
  }
}

std::vector<std::shared_ptr<ZolvaPhysicalDrive>> RaidArray::take_all_drives() {
  std::vector<std::shared_ptr<ZolvaPhysicalDrive>> drives;
  for (auto& [guid, pd] : pd_map) drives.push_back(std::move(pd));
  pd_map.clear();
  min_queue_count_ = kMaxQueueCount;
  return drives;
}

ZolvaVirtualDrive* RaidArray::vd_by_path(const std::string& path, ZolvaDriveGroup** owner) const {
  for (const auto& [gid, group] : dg_map) {
    if (!group) continue;
    for (const auto& [vid, candidate] : group->vds) {
      if (candidate && vd_dev_path(*candidate) == path) {
        if (owner != nullptr) *owner = group.get();
        return candidate.get();
      }
    }
  }
  return nullptr;
}

void RaidArray::link_cache(ZolvaVirtualDrive& vd, ZolvaVirtualDrive& cache) {
  vd.cache_vd = &cache;
  cache.cached_vd = &vd;
  cache_users_[make_vd_key(cache.dg_id, cache.vd_id)] = &vd;
  vd_caches_[make_vd_key(vd.dg_id, vd.vd_id)] = &cache;
}

void RaidArray::unlink_cache(ZolvaVirtualDrive& vd) {
  ZolvaVirtualDrive* cache = vd.cache_vd;
  vd.cache_vd = nullptr;
  vd_caches_.erase(make_vd_key(vd.dg_id, vd.vd_id));
  if (cache == nullptr) return;
  cache->cached_vd = nullptr;
  cache_users_.erase(make_vd_key(cache->dg_id, cache->vd_id));
}

}  // namespace zolva
