// RaidArray: construction and the small lookups of the array's state.

#include "zolvaserver/raid/raid_array.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "zolvaserver/raid/drive_group.h"
#include "zolvaserver/raid/physical_drive.h"
#include "zolvaserver/raid/zolva_config.h"

namespace zolva {

// Ties the stored configuration to the live objects and answers lookups across both: a drive id
// leads through the store to a guid, and the guid to the object in pd_map_. The queue count only
// falls as drives enter and goes back to kMaxQueueCount when all are taken out. The constructor
// relies on config_ being declared before store_, whose address is read from the member, as the
// parameter has been moved from by then.
RaidArray::RaidArray(std::shared_ptr<ZolvaConfig> configuration, RaidContext handles)
    : context_(std::move(handles)), config_(std::move(configuration)), store_(config_.get()) {}

std::pair<uint64_t, uint64_t> RaidArray::uuid_unlocked() const {
  if (store_ == nullptr) return {0, 0};
  return {store_->conf().uuid_low(), store_->conf().uuid_high()};
}

void RaidArray::set_run_handles(std::shared_ptr<DMASpace> dma, std::shared_ptr<GPUDevice> gpu,
                                std::shared_ptr<ZolvaEventDB> events,
                                std::shared_ptr<CCManager> cc) {
  context_.dma = std::move(dma);
  context_.gpu = std::move(gpu);
  context_.events = std::move(events);
  context_.cc_manager = std::move(cc);
}

// Only the array's own references go: an object lives on while another owner holds it. The kernel
// handle stays.
void RaidArray::drop_run_handles() {
  context_.dma.reset();
  context_.gpu.reset();
  context_.events.reset();
  context_.cc_manager.reset();
}

void RaidArray::store_drive(const ZolvaPhysicalDrive& pd) {
  if (store_) store_->update_pd(pd);
}

void RaidArray::store_group(const ZolvaDriveGroup& dg) {
  if (store_) store_->update_dg(dg);
}

// Needs a store, and pd_map_ already filled (enter_started_drives), as the table is loaded against
// the drives in it.
void RaidArray::load_spares() {
  hotspares_.load(store_->conf(), pd_map_);
}

int RaidArray::save_store(SaveFallback fallback) {
  if (!store_) return 0;
  return save_zolva_config(*store_, &pd_map_, fallback);
}

void RaidArray::restore_store(const zvapi::ZolvaConfig& before) {
  if (!store_) return;
  zvapi::ZolvaConfig& conf = store_->conf();
  // The failed save has used its epoch: the next one must not write that number again.
  const uint64_t epoch = conf.config_epoch();
  // The consistency-check manager keeps the address of cc_conf: that object stays, with the
  // earlier values.
  zvapi::CCConfig* cc = conf.has_cc_conf() ? conf.release_cc_conf() : nullptr;
  // With cc_conf released first, this assignment cannot touch the object whose address is held
  // elsewhere; the message gets a separate one if `before` has it.
  conf = before;
  if (cc != nullptr) {
    *cc = conf.cc_conf();
    // Puts the old object back and frees the one the assignment made, whose values were copied
    // just above.
    conf.set_allocated_cc_conf(cc);
  }
  // If `before` holds epoch 7 and the failed save left 8, the assignment went back to 7; this
  // makes it 8 again.
  conf.set_config_epoch(epoch);
}

void RaidArray::store_led_config(const zvapi::LedConfig& led) {
  store_->set_led_config(led);
}

void RaidArray::clear_led_config() {
  store_->conf().clear_led_conf();
}

ErrnoResult RaidArray::store_sed_key(const std::string& guid, uint32_t range,
                                     const std::string& key) {
  return store_->set_sed_key(guid, range, key);
}

void RaidArray::delete_sed_key(const std::string& guid, uint32_t range) {
  store_->delete_sed_key(guid, range);
}

void RaidArray::clear_sed_keys() {
  store_->conf().clear_sed_conf();
}

// Null for an id that is not stored, and also for a stored entry whose drive has no object.
std::shared_ptr<ZolvaPhysicalDrive> RaidArray::drive_by_id(int32_t pd_id) const {
  std::string guid;
  if (!store_ || store_->get_pd_guid(pd_id, guid) != 0) return nullptr;
  auto it = pd_map_.find(guid);
  return it == pd_map_.end() ? nullptr : it->second;
}

bool RaidArray::any_group_has_vd() const {
  for (const auto& [id, dg] : dg_map_) {
    if (dg && !dg->vds.empty()) return true;
  }
  return false;
}

// Starts at the upper limit, so with no other present drive the answer is 65. With drives of 65,
// 33 and 17 queues, the answer without the last is 33.
uint32_t RaidArray::fewest_queues_without(const ZolvaPhysicalDrive* leaving) const {
  uint32_t fewest = kMaxQueueCount;
  for (const auto& [guid, other] : pd_map_) {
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
    // A missing drive is entered in the map all the same, but its queues do not hold the count
    // down.
    if (pd->state != zvapi::PDS_MISSING) min_queue_count_ = std::min(min_queue_count_, pd->nrq);
    pd_map_.emplace(pd->guid, pd);
  }
}

std::vector<std::shared_ptr<ZolvaPhysicalDrive>> RaidArray::take_all_drives() {
  std::vector<std::shared_ptr<ZolvaPhysicalDrive>> drives;
  for (auto& [guid, pd] : pd_map_) drives.push_back(std::move(pd));
  pd_map_.clear();
  // enter_started_drives only lowers the count, so without this reset the next start would keep
  // the old minimum.
  min_queue_count_ = kMaxQueueCount;
  return drives;
}

// `owner` is written only on a match. The pointer returned is not owning: the record belongs to
// its group.
ZolvaVirtualDrive* RaidArray::vd_by_path(const std::string& path, ZolvaDriveGroup** owner) const {
  for (const auto& [gid, group] : dg_map_) {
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

// Four places must agree: a pointer in each record and an entry in each map. For DG1/VD2 the key
// is 1 << 16 | 2 = 65538.
void RaidArray::link_cache(ZolvaVirtualDrive& vd, ZolvaVirtualDrive& cache) {
  vd.cache_vd = &cache;
  cache.cached_vd = &vd;
  cache_users_[make_vd_key(cache.dg_id, cache.vd_id)] = &vd;
  vd_caches_[make_vd_key(vd.dg_id, vd.vd_id)] = &cache;
}

void RaidArray::unlink_cache(ZolvaVirtualDrive& vd) {
  ZolvaVirtualDrive* cache = vd.cache_vd;
  vd.cache_vd = nullptr;
  // Erased before the null check, so an entry for `vd` goes even when its record has no cache.
  vd_caches_.erase(make_vd_key(vd.dg_id, vd.vd_id));
  if (cache == nullptr) return;
  cache->cached_vd = nullptr;
  cache_users_.erase(make_vd_key(cache->dg_id, cache->vd_id));
}

}  // namespace zolva
