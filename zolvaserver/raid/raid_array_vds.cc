// RaidArray: virtual drives coming in (room, creation, taking back) and going out.

#include <algorithm>
#include <optional>
#include <string>

#include "zolvaserver/base/enum_text.h"  // dg_state_is_up
#include "zolvaserver/platform/disk_volumes.h"
#include "zolvaserver/raid/drive_group.h"
#include "zolvaserver/raid/physical_drive.h"
#include "zolvaserver/raid/raid_array.h"
#include "zolvaserver/raid/virtual_drive.h"
#include "zolvaserver/raid/zolva_config.h"

namespace zolva {

namespace {

// Group and VD sizes are counted in blocks of 4096 bytes; this factor turns the free block count
// into bytes, to compare it with a size given in bytes.
constexpr uint64_t kBlockBytes = 4096;

std::string vd_name(uint32_t dg_id, uint32_t vd_id) {
  return "DG" + std::to_string(dg_id) + "/VD" + std::to_string(vd_id);
}

}  // namespace

// Settles how many blocks a new VD gets. `blocks` has a meaning only when the returned refusal is
// empty; on some refusals it has already been written.
Refusal RaidArray::vd_blocks(const ZolvaDriveGroup& dg, bool all_size, uint64_t size,
                             uint64_t& blocks) {
  const std::string name = "DG" + std::to_string(dg.id);
  if (dg.vds.size() >= kMaxVdsPerDg) {
    return {ArrayCode::kResourceExhausted,
            name + ": Exceed max VD number " + std::to_string(kMaxVdsPerDg)};
  }
  if (all_size) {
    blocks = dg.free_block_num;
    if (blocks == 0) return {ArrayCode::kResourceExhausted, name + ": No enough size, free = 0"};
    return {};
  }
  if (size == 0) return {ArrayCode::kResourceExhausted, name + ": No enough size, free = 0"};
  const uint64_t free_bytes = dg.free_block_num * kBlockBytes;
  const Refusal no_room{ArrayCode::kResourceExhausted,
                        name + ": No enough size, free = " + std::to_string(free_bytes) +
                            ", need = " + std::to_string(size)};
  // Compared before rounding too: rounding a size near the top of the range up would wrap.
  if (size > free_bytes) return no_room;
  blocks = align_vd_size(dg, size);
  // A size that fits in bytes can still pass the free room once aligned, so the aligned count is
  // compared again, now in blocks.
  if (blocks > dg.free_block_num) return no_room;
  return {};
}

// Works in three stages, each undone if a later one fails: the stored entry, which supplies the
// VD's id, then the group's object, then the driver. The caller learns of a failure from
// `refusal`; `entry` stays filled in even then.
RaidArray::NewVd RaidArray::create_vd(ZolvaDriveGroup& dg, uint64_t blocks, bool force_clean) {
  NewVd made;
  made.entry = store_->add_vd(dg, dg.used_block_num, blocks);
  // Refers to the copy held in `made`, not to the store's own entry, so vd_id() can still be read
  // after remove_vd.
  const zvapi::VirtualDriveConfig& entry = made.entry;
  ZolvaVirtualDrive* vd = dg.create_vd(entry);
  if (vd == nullptr) {
    store_->remove_vd(dg.id, entry.vd_id());
    made.refusal = {ArrayCode::kInternal, ""};
    return made;
  }
  const uint32_t vd_id = static_cast<uint32_t>(entry.vd_id());
  const VdKey key = make_vd_key(static_cast<uint32_t>(dg.id), vd_id);
  if (dg.start_vd(*vd) < 0) {
    // The driver does not present it: nothing serves it yet, so it is taken back whole (its
    // blocks and its id stay free) rather than stored as a drive no one can reach.
    dg.delete_vd(vd_id);
    store_->remove_vd(dg.id, entry.vd_id());
    made.refusal = {
        ArrayCode::kUnavailable,
        "Failed to create " + vd_name(static_cast<uint32_t>(dg.id), vd_id) + " in kernel module"};
    return made;
  }
  // Reached only once the driver has started the VD, so the failure returns above have no pending
  // marks to clear. With force_clean the VD gets no clean mark.
  vd_write_back_pending_.insert(key);
  if (!force_clean) vd_clean_pending_.insert(key);
  return made;
}

// Undoes a create_vd that succeeded. It leaves the stored configuration alone; the pending marks
// are keyed by group and VD id, so they are dropped here lest a later VD with the same id meet
// them.
void RaidArray::take_back_vd(ZolvaDriveGroup& dg, uint32_t vd_id) {
  // Not stored: the drive goes from the driver again.
  dg.stop_vd_by_id(vd_id);
  dg.delete_vd(vd_id);
  forget_vd_arrival(make_vd_key(static_cast<uint32_t>(dg.id), vd_id));
}

// All refusals that depend on the request come first, while nothing has changed. After them the
// cache is detached, the disk goes offline and the driver stops the VD; only when that stop
// succeeds do the stored entry and the object go.
Refusal RaidArray::delete_vd(ZolvaDriveGroup& dg, uint32_t vd_id, bool force) {
  const uint32_t dg_id = static_cast<uint32_t>(dg.id);
  ZolvaVirtualDrive* vd = dg.find_vd(vd_id);
  if (vd == nullptr) {
    return {ArrayCode::kNotFound,
            "VD" + std::to_string(vd_id) + " not found in DG" + std::to_string(dg_id)};
  }
  const VdKey key = make_vd_key(dg_id, vd_id);
  // The map leads from a cache VD's key to the VD it stands in front of; an entry holding null
  // counts as no user.
  if (auto user = cache_users_.find(key); user != cache_users_.end() && user->second) {
    return {ArrayCode::kFailedPrecondition, vd_name(dg_id, vd_id) + " is a cache VD for " +
                                                vd_name(user->second->dg_id, user->second->vd_id)};
  }
  // Only the group's last VD may go: with last_vd_id 3, a request for VD1 is refused and names
  // VD3. `force` does not lift this rule, nor the cache one above; it skips only the busy check.
  if (static_cast<int64_t>(vd_id) != dg.last_vd_id) {
    return {ArrayCode::kFailedPrecondition,
            "Need to delete from last VD" + std::to_string(dg.last_vd_id)};
  }
  if (!force && dg.check_vd(vd_id) < 0) {
    return {ArrayCode::kFailedPrecondition, "VD" + std::to_string(vd_id) + " is busy"};
  }
  // Kept in a local because the failure path below needs the cache again after unlink_cache has
  // run.
  ZolvaVirtualDrive* const cache = vd->cache_vd;
  if (cache != nullptr) {
    if (!dg_state_is_up(vd_state(*cache))) {
      auto cache_dg = dg_map_.find(static_cast<int32_t>(cache->dg_id));
      if (cache_dg != dg_map_.end() && cache_dg->second) cache_dg->second->stop_vd(*cache);
    }
    double fraction = 0;
    remove_stripe_cache(*vd, false, fraction);
    unlink_cache(*vd);
  }
  // Looked up before the stop: once the driver no longer presents the disk, the lookup can answer
  // "N/A", and the path is needed again if the stop fails.
  const std::string path = vd_dev_path(*vd);
  set_disk_offline(path, true);
  if (!dg.stop_vd_by_id(vd_id).ok()) {
    // The driver still presents the disk: the VD stays as it was (group, configuration,
    // its id taken), its disk is given back to the system and its cache goes back in front.
    set_disk_offline(path, false);
    if (dg.flags & zvapi::DGF_READONLY) set_disk_readonly(path, true);
    if (cache != nullptr) {
      link_cache(*vd, *cache);
      // `false` attaches the cache without zeroing its first 4096 bytes, as a fresh attachment
      // would. Both VDs must be started, or the setup refuses with -22.
      if (vd->started && cache->started) dg.setup_stripe_cache(*vd, false);
    }
    return {ArrayCode::kUnavailable,
            "Failed to destroy " + vd_name(dg_id, vd_id) + " in kernel module"};
  }
  store_->remove_vd(static_cast<int32_t>(dg_id), static_cast<int32_t>(vd_id));
  // Reads the VD, so it has to come before dg.delete_vd drops the object.
  warn_if_vd_running(*vd);
  dg.delete_vd(vd_id);
  forget_vd_arrival(key);
  return {};
}

// The range is tested before narrowing: 4294967297 cast to int32_t would pass for group 1. The
// group must also still have a stored entry, which delete_left_out_vd relies on.
bool RaidArray::is_left_out_group(int64_t dg_id) const {
  return dg_id >= 0 && dg_id <= INT32_MAX &&
         left_out_dgs_.count(static_cast<int32_t>(dg_id)) != 0 &&
         store_->conf().dg_map().count(static_cast<int32_t>(dg_id)) != 0;
}

// Deletes from the stored configuration alone, calling neither a group object nor the driver. The
// cache and last-VD rules of delete_vd are therefore worked out from the stored entries. The group
// must be stored, since groups.at() does not tolerate an absent id.
Refusal RaidArray::delete_left_out_vd(int32_t dg_id, uint32_t vd_id) {
  const auto& groups = store_->conf().dg_map();
  const auto& vds = groups.at(dg_id).virtual_drives_map();
  const uint32_t group = static_cast<uint32_t>(dg_id);
  // An id above INT32_MAX would turn negative in the cast, so it is treated as not found.
  const auto it = vd_id <= INT32_MAX ? vds.find(static_cast<int32_t>(vd_id)) : vds.end();
  if (it == vds.end()) {
    return {ArrayCode::kNotFound,
            "VD" + std::to_string(vd_id) + " not found in DG" + std::to_string(dg_id)};
  }
  const int32_t key = static_cast<int32_t>(make_vd_key(group, vd_id));
  // Every stored group is searched, not just this one, because a cache VD may serve a VD of
  // another group.
  for (const auto& [other_dg, entry] : groups) {
    for (const auto& [other_vd, other] : entry.virtual_drives_map()) {
      if (other.cache_dg_vd_id() == key) {
        return {ArrayCode::kFailedPrecondition,
                vd_name(group, vd_id) + " is a cache VD for " +
                    vd_name(static_cast<uint32_t>(other_dg), static_cast<uint32_t>(other_vd))};
      }
    }
  }
  int32_t highest = -1;  // the stored map is unordered
  for (const auto& [id, entry] : vds) highest = std::max(highest, id);
  if (static_cast<int32_t>(vd_id) != highest) {
    return {ArrayCode::kFailedPrecondition,
            "Need to delete from last VD" + std::to_string(highest)};
  }
  store_->remove_vd(dg_id, static_cast<int32_t>(vd_id));
  return {};
}

// Without a cache the group is written as -1, since 0 is a valid group id; the VD number 0 beside
// it then carries no meaning.
void RaidArray::store_vd_cache(const ZolvaVirtualDrive& vd) {
  const ZolvaVirtualDrive* cache = vd.cache_vd;
  store_->set_vd_cache(static_cast<int32_t>(vd.dg_id), static_cast<int32_t>(vd.vd_id),
                       cache ? static_cast<int32_t>(cache->dg_id) : -1,
                       cache ? static_cast<int32_t>(cache->vd_id) : 0, vd.exported);
}

Refusal RaidArray::add_vd_cache(ZolvaDriveGroup& dg, ZolvaVirtualDrive& vd,
                                ZolvaVirtualDrive& cache) {
  // Set before the setup, which reads the cache from vd.cache_vd and fails with -22 when it is
  // null. A failed setup clears it again, and nothing is linked or stored.
  vd.cache_vd = &cache;
  if (dg.setup_stripe_cache(vd, true) != 0) {
    vd.cache_vd = nullptr;
    return {ArrayCode::kInternal, "Failed to add stripe cache"};
  }
  link_cache(vd, cache);
  store_vd_cache(vd);
  return {};
}

// Tries a flush and a checked removal first; if either fails, for instance because blocks are
// still dirty, the cache is removed unchecked. The stored entry is not touched.
void RaidArray::take_back_vd_cache(ZolvaVirtualDrive& vd) {
  double fraction = 0;
  if (flush_stripe_cache(vd) != 0 || remove_stripe_cache(vd, true, fraction) != 0) {
    remove_stripe_cache(vd, false, fraction);
  }
  unlink_cache(vd);
}

// On a refusal the link and the stored entry stay as they were, so the call can be repeated.
// Without `force`, the flush is only started here and the removal succeeds once the progress reads
// exactly 1.0.
Refusal RaidArray::remove_vd_cache(ZolvaVirtualDrive& vd, bool force) {
  double fraction = 0;
  ErrnoResult rc = 0;
  if (force) {
    rc = remove_stripe_cache(vd, false, fraction);
  } else {
    rc = flush_stripe_cache(vd);
    if (rc == 0) rc = remove_stripe_cache(vd, true, fraction);
  }
  // -11 means not completely flushed: a fraction of 0.5 is reported as "50.000000%".
  if (rc == -11) {
    return {ArrayCode::kInternal, "Cached data have not been completely flushed: " +
                                      std::to_string(fraction * 100) + "%"};
  }
  if (rc < 0) return {ArrayCode::kInternal, "Failed to remove stripe cache"};
  unlink_cache(vd);
  store_vd_cache(vd);
  return {};
}

// In a group that is up, started VDs are resumed and the others started; in any other group,
// started VDs are stopped and the rest left alone.
void RaidArray::run_vds_as_groups_stand() {
  for (const auto& [id, dg] : dg_map_) {
    const bool up = dg_state_is_up(dg->state);
    for (const auto& [vd_id, vd] : dg->vds) {
      if (up) {
        if (vd->started) {
          dg->resume_vd(*vd);
        } else {
          dg->start_vd(*vd);
        }
      } else if (vd->started) {
        dg->stop_vd(*vd);
      }
    }
  }
}

// Stops at the first VD whose check is negative; which one that is depends on the maps' order.
std::optional<RaidArray::BusyVd> RaidArray::first_busy_vd() {
  for (const auto& [dg_id, dg] : dg_map_) {
    for (const auto& [vd_id, vd] : dg->vds) {
      if (dg->check_vd(vd_id) < 0) return BusyVd{dg_id, vd_id};
    }
  }
  return std::nullopt;
}

}  // namespace zolva
