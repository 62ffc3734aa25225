// RaidArray: the start's and the stop's steps (the groups entered or left out, the stripe-cache
// links made, the groups stopped and let go) and the stripe caches a kick serves again.

#include <spdlog/spdlog.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "zolvaserver/ondisk/config_uuid.h"
#include "zolvaserver/raid/drive_group.h"
#include "zolvaserver/raid/physical_drive.h"
#include "zolvaserver/raid/raid_array.h"
#include "zolvaserver/raid/virtual_drive.h"
#include "zolvaserver/raid/zolva_config.h"

namespace zolva {

// Each key in `caches` names a cache VD and its value is the VD it serves. The keys are only noted
// here, because the cache may belong to a group that is not entered yet; link_stored_caches
// resolves them later.
void RaidArray::enter_started_group(const std::shared_ptr<ZolvaDriveGroup>& dg,
                                    const std::map<VdKey, ZolvaVirtualDrive*>& caches) {
  for (const auto& [key, vd] : caches) cache_users_[key] = vd;
  store_->update_dg(*dg);
  // emplace keeps a group already entered under this id.
  dg_map_.emplace(dg->id, dg);
}

void RaidArray::note_left_out_group(int32_t id, const std::string& reason) {
  left_out_dgs_[id] = reason;
}

// Needs the groups entered first, since a cache is looked up by the group and VD halves of its
// key. A missing group and a missing VD end the same way: the error is logged and the entry
// dropped, while the served VD gets no link.
void RaidArray::link_stored_caches() {
  for (auto it = cache_users_.begin(); it != cache_users_.end();) {
    const VdKey key = it->first;
    ZolvaVirtualDrive* served = it->second;
    ZolvaVirtualDrive* cache = nullptr;
    if (auto g = dg_map_.find(vd_key_dg(key)); g != dg_map_.end()) {
      cache = g->second->find_vd(static_cast<uint32_t>(vd_key_vd(key)));
    }
    if (!cache) {
      spdlog::error("DG{}/VD{}: stripe cache DG{}/VD{} not found", served->dg_id, served->vd_id,
                    vd_key_dg(key), vd_key_vd(key));
      // erase gives the next entry, which is why the loop header does not advance the iterator.
      it = cache_users_.erase(it);
      continue;
    }
    // The link is kept in both directions, and vd_caches_ is the reverse of cache_users_: served
    // key to cache VD. All of these are raw pointers into the groups.
    served->cache_vd = cache;
    cache->cached_vd = served;
    vd_caches_[served->key] = cache;
    ++it;
  }
}

void RaidArray::reattach_stripe_caches() {
  for (const auto& [key, served] : cache_users_) {
    auto it = vd_caches_.find(served->key);
    // Passes over a VD whose cache link was never made or that has no owning group to set the
    // cache up.
    if (it == vd_caches_.end() || !it->second || !served->owner) continue;
    // Both sides must be started; a pair with one side stopped is left alone.
    if (served->started && it->second->started) served->owner->setup_stripe_cache(*served, false);
  }
}

void RaidArray::remove_stripe_caches() {
  for (const auto& [key, served] : cache_users_) {
    double fraction = 0;
    // A failure is logged and the loop goes on, so one stuck cache does not keep the others in
    // place. The fraction is an output this caller does not use.
    if (remove_stripe_cache(*served, false, fraction) < 0) {
      spdlog::warn("Failed to remove cache of DG{}/VD{}", served->dg_id, served->vd_id);
    }
  }
}

void RaidArray::stop_groups() {
  for (const auto& [dg_id, dg] : dg_map_) {
    // The ids are copied first so that no VD is stopped while its group's VD map is being walked.
    std::vector<uint32_t> ids;
    for (const auto& [vd_id, vd] : dg->vds) ids.push_back(vd_id);
    for (uint32_t vd_id : ids) dg->stop_vd_by_id(vd_id);
    dg->stop_dg();
  }
  // A second pass, begun once every group has been stopped. A consistent group loses its dirty
  // flag, an inconsistent one keeps whatever it had, and both are written to the store's
  // configuration; saving is left to the caller.
  for (const auto& [dg_id, dg] : dg_map_) {
    if ((dg->flags & zvapi::DGF_INCONSISTENT) == 0) dg->flags &= ~uint32_t{zvapi::DGF_DIRTY};
    store_->update_dg(*dg);
  }
}

void RaidArray::let_groups_go() {
  // The VD records go with their groups: drop the links into them first.
  cache_users_.clear();
  vd_caches_.clear();
  dg_map_.clear();
  left_out_dgs_.clear();
  // Every other holder of a drive lets go, so that each drive's teardown runs on its job.
  hotspares_.all_spares.clear();
  hotspares_.pd_dgs.clear();
  hotspares_.dg_spares.clear();
}

void RaidArray::fill_drive_keys() {
  for (auto& [id, entry] : *store_->conf().mutable_pd_map_v3()) {
    entry.set_sed_key(store_->get_sed_key(entry.guid(), 0));
  }
}

void RaidArray::store_drive_slot(const ZolvaPhysicalDrive& pd) {
  store_->update_pd_slot(pd);
}

void RaidArray::take_stored(zvapi::ZolvaConfig from) {
  zvapi::ZolvaConfig& conf = store_->conf();
  // Taken out before the assignment, which would otherwise destroy it. The released pointer is
  // owned here until set_allocated_cc_conf hands it back. If the store had none, the one that
  // comes with `from` stays.
  zvapi::CCConfig* cc = conf.has_cc_conf() ? conf.release_cc_conf() : nullptr;
  conf = std::move(from);
  if (cc != nullptr) conf.set_allocated_cc_conf(cc);
}

int RaidArray::save_store_without_drives() {
  return save_zolva_config(store_->conf(), nullptr);
}

std::vector<std::shared_ptr<ZolvaPhysicalDrive>> RaidArray::check_drive_copies() {
  const zvapi::ZolvaConfig& stored = store_->conf();
  std::vector<std::shared_ptr<ZolvaPhysicalDrive>> missing;
  for (const auto& [guid, pd] : pd_map_) {
    pd->check_metadata(stored.config_epoch(), stored.uuid_high(), stored.uuid_low());
    // Read after the check, so a drive that the check finds missing is in the list too.
    if (pd->state == zvapi::PDS_MISSING) missing.push_back(pd);
  }
  return missing;
}

void RaidArray::store_started_drives() {
  for (const auto& [guid, pd] : pd_map_) {
    store_drive(*pd);
    // A missing drive's slot is not written, so the entry is not overwritten with the slot of a
    // drive that is not there.
    if (pd->pd_type == zvapi::PDT_NVME_PCI && pd->state != zvapi::PDS_MISSING) {
      store_drive_slot(*pd);
    }
  }
}

void RaidArray::mark_stored_groups_dirty() {
  // Changes the stored entries and not the group objects; stop_groups later stores the flags of
  // the objects over them.
  for (auto& [id, dg] : *store_->conf().mutable_dg_map())
    dg.set_flags(dg.flags() | zvapi::DGF_DIRTY);
}

void RaidArray::adopt_config_uuid() {
  zvapi::ZolvaConfig& conf = store_->conf();
  // Pairs of low and high half, as read back below. Being a set, it counts distinct UUIDs, not
  // drives.
  std::set<std::pair<uint64_t, uint64_t>> found;
  for (const auto& [id, dg] : conf.dg_map()) {
    for (const auto& [position, guid] : dg.physical_drives_map()) {
      auto it = pd_map_.find(guid);
      // A stored member without a served drive has no say, and neither has a drive whose copy
      // gives no UUID.
      if (it == pd_map_.end()) continue;
      if (auto uuid = it->second->copy_uuid()) found.insert(*uuid);
    }
  }
  // Adopted only when the copies agree. Members giving X, X and nothing make one UUID, so X is
  // taken; X and Y make two, and no readable copy makes zero, so both of those draw a new one.
  if (found.size() == 1) {
    conf.set_uuid_low(found.begin()->first);
    conf.set_uuid_high(found.begin()->second);
    spdlog::warn("Config UUID {} taken from the copies of the group members",
                 config_uuid_text(conf));
  } else {
    assign_new_config_uuid(conf, random_uuid_half);
    spdlog::warn("Config UUID {} drawn anew ({} UUIDs among the copies of the group members)",
                 config_uuid_text(conf), found.size());
  }
}

}  // namespace zolva
