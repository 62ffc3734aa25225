// RaidArray: groups coming in (the members chosen and cleaned, the group created) and going
// out (the deletion's sorting and the traces of a deleted group).

#include <spdlog/spdlog.h>

#include <climits>
#include <set>
#include <string>
#include <vector>

#include "zolvaserver/base/enum_text.h"
#include "zolvaserver/base/task_group.h"
#include "zolvaserver/gpu/gpu_device.h"
#include "zolvaserver/ondisk/meta_layout.h"
#include "zolvaserver/platform/disk_enum.h"
#include "zolvaserver/raid/drive_group.h"
#include "zolvaserver/raid/nvme_pci_drive.h"
#include "zolvaserver/raid/physical_drive.h"
#include "zolvaserver/raid/raid_array.h"
#include "zolvaserver/raid/stored_group_check.h"
#include "zolvaserver/raid/zolva_config.h"

namespace zolva {

namespace {

constexpr size_t kMaxDriveGroups = 4;

// Byte offset of the last 4096 bytes of the drive's whole disk, where the backup partition
// table lies; false when the disk's end cannot be told.
bool last_block_offset(ZolvaPhysicalDrive& pd, uint64_t& offset) {
  if (pd.pd_type == zvapi::PDT_NVME_PCI) {
    // The driver's sector count leaves the metadata area out; a size restriction does not
    // move the end of the disk.
    const auto* nvme = dynamic_cast<const NVMePCIDrive*>(&pd);
    const uint64_t sectors = nvme != nullptr && nvme->query_info.capacity_sectors != 0
                                 ? nvme->query_info.capacity_sectors
                                 : pd.nr_sects;
    offset = sectors * 512 + kDiskMetaReserve - 4096;
    return true;
  }
  uint64_t bytes = 0;
  if (get_disk_total_size(pd.devpath, bytes) != 0 || bytes < 8192) return false;
  offset = (bytes & ~4095ull) - 4096;
  return true;
}

// Zeroes the head of the drive and the last 4096 bytes of its disk (the primary and backup
// partition tables). 0, or -5 when a write failed; a drive that refuses internal I/O (a fake
// drive, which has no disk to hold the group's data) fails too.
int clean_pd_gpt(ZolvaPhysicalDrive& pd) {
  std::vector<unsigned char> zeros(4096, 0);
  ErrnoResult rc = pd.internal_write(zeros.data(), 0, zeros.size());
  if (rc < 0) return -kEio;
  uint64_t offset = 0;
  if (!last_block_offset(pd, offset)) return -kEio;
  return pd.internal_write(zeros.data(), offset, zeros.size()) < 0 ? -kEio : 0;
}

// Whether the member list suits the mode: OK, or the refusal.
Refusal check_dg_member_pds(int32_t mode,
                            const std::vector<std::shared_ptr<ZolvaPhysicalDrive>>& pds) {
  const size_t n = pds.size();
  if (!dg_member_count_ok(mode, n)) {
    return {ArrayCode::kFailedPrecondition,
            "Invalid number of PDs for " + dg_mode_to_string(mode) + ": " + std::to_string(n)};
  }
  for (const auto& pd : pds) {
    if (pd->state != zvapi::PDS_UNCONFIGURED_GOOD) {
      return {ArrayCode::kFailedPrecondition,
              "PD" + std::to_string(pd->pd_id) + " guid " + pd->guid +
                  " not in valid state: " + pd_state_to_string(static_cast<int32_t>(pd->state))};
    }
  }
  return {};
}

}  // namespace

ZolvaDriveGroup* RaidArray::group(int64_t id) const {
  if (id < INT32_MIN || id > INT32_MAX) return nullptr;
  auto it = dg_map_.find(static_cast<int32_t>(id));
  return it == dg_map_.end() ? nullptr : it->second.get();
}

Refusal RaidArray::group_room() const {
  if (dg_map_.size() + left_out_dgs_.size() >= kMaxDriveGroups) {
    return {ArrayCode::kResourceExhausted, "Only support four DGs currently"};
  }
  return {};
}

Refusal RaidArray::choose_group_members(
    int32_t mode, const std::vector<uint32_t>& pd_ids,
    std::vector<std::shared_ptr<ZolvaPhysicalDrive>>& members) const {
  std::set<uint32_t> seen;
  for (size_t i = 0; i < pd_ids.size(); ++i) {
    const uint32_t id = pd_ids[i];
    // One disk twice in a group would give a redundant group no redundancy at all.
    if (!seen.insert(id).second) {
      return {ArrayCode::kInvalidArgument, "PD" + std::to_string(id) + " named more than once"};
    }
    std::string guid;
    if (id > static_cast<uint32_t>(kMaxPdId) ||
        store_->get_pd_guid(static_cast<int32_t>(id), guid) != 0) {
      return {ArrayCode::kNotFound, "Failed to get PD" + std::to_string(id) + " guid"};
    }
    auto it = pd_map_.find(guid);
    if (it == pd_map_.end() || !it->second) {
      return {ArrayCode::kNotFound, "PD" + std::to_string(id) + " not in physical_drives"};
    }
    spdlog::debug("Create DG disk[{}] with guid: {}", i, guid);
    members.push_back(it->second);
  }
  return check_dg_member_pds(mode, members);
}

Refusal RaidArray::clean_member_disks(
    const std::vector<std::shared_ptr<ZolvaPhysicalDrive>>& members) {
  TaskGroup jobs;
  for (const auto& pd : members) jobs.add([pd]() { return clean_pd_gpt(*pd); });
  if (jobs.wait() != 0) return {ArrayCode::kFailedPrecondition, "Failed to clean PD GPT"};
  return {};
}

Refusal RaidArray::map_members_for_gpu(
    const std::vector<std::shared_ptr<ZolvaPhysicalDrive>>& members,
    std::vector<std::shared_ptr<ZolvaPhysicalDrive>>& mapped) {
  // This thread asks the GPU runtime for the mappings: it must address the controller GPU.
  if (context_.gpu) context_.gpu->set_current_device();
  for (const auto& pd : members) {
    auto* nvme = dynamic_cast<NVMePCIDrive*>(pd.get());
    if (nvme == nullptr) continue;  // the other kinds' doorbells lie in the mapped DMA space
    bool made = false;
    if (const ErrnoResult rc = nvme->map_doorbell(made); rc != 0) {
      release_gpu_maps(mapped);
      mapped.clear();
      return {ArrayCode::kInternal, "Failed to map PD" + std::to_string(pd->pd_id) +
                                        " for the GPU (" + std::to_string(rc.value()) + ")"};
    }
    if (made) mapped.push_back(pd);
  }
  return {};
}

void RaidArray::release_gpu_maps(const std::vector<std::shared_ptr<ZolvaPhysicalDrive>>& mapped) {
  for (const auto& pd : mapped) {
    if (auto* nvme = dynamic_cast<NVMePCIDrive*>(pd.get())) nvme->release_unused_doorbell();
  }
}

RaidArray::NewGroup RaidArray::create_group(
    int32_t mode, int32_t init_type,
    const std::vector<std::shared_ptr<ZolvaPhysicalDrive>>& members) {
  NewGroup made;
  made.entry = store_->add_dg(mode, init_type, members);
  const zvapi::DriveGroupConfig& entry = made.entry;
  const int32_t dg_id = entry.dg_id();
  for (const auto& pd : members) {
    pd->bind_dg(dg_id, false);
    spdlog::info("Binding PD{} -> DG{}", pd->pd_id, dg_id);
  }
  std::shared_ptr<ZolvaDriveGroup> dg(
      create_dg(dg_id, static_cast<int32_t>(entry.mode()), entry.block_num(), members, context_,
                entry.flags(), entry.uuid(), entry.sync_pos(), init_type,
                static_cast<uint32_t>(entry.rebuild_speed()), true));
  if (!dg || dg->start_dg() != 0) {
    if (dg) {
      dg->delete_dg();
    } else {
      for (const auto& pd : members) pd->unbind_dg();
    }
    for (const auto& pd : members) {
      spdlog::info("Restore PD{} state", pd->pd_id);
      store_->update_pd(*pd);
    }
    store_->remove_dg(dg_id);
    made.refusal = {ArrayCode::kUnavailable,
                    "Failed to create DG" + std::to_string(dg_id) + " in kernel module"};
    return made;
  }
  store_->update_dg(*dg);
  made.dg = std::move(dg);
  return made;
}

void RaidArray::enter_group(const std::shared_ptr<ZolvaDriveGroup>& dg) {
  dg_map_[dg->id] = dg;
}

RaidArray::GroupDeletion RaidArray::sort_group_deletion(const std::vector<uint32_t>& ids) const {
  GroupDeletion deletion;
  std::set<uint32_t> seen;  // a group named twice is deleted once
  for (uint32_t id : ids) {
    if (!seen.insert(id).second) continue;
    const bool fits = id <= static_cast<uint32_t>(INT32_MAX);
    auto it = fits ? dg_map_.find(static_cast<int32_t>(id)) : dg_map_.end();
    if (it == dg_map_.end() || !it->second) {
      if (fits && left_out_dgs_.count(static_cast<int32_t>(id)) != 0) {
        // The same rule as a served group: its stored VDs are deleted first, one by one.
        const auto stored = store_->conf().dg_map().find(static_cast<int32_t>(id));
        const int vds =
            stored == store_->conf().dg_map().end() ? 0 : stored->second.virtual_drives_map_size();
        if (vds != 0) {
          deletion.refused.push_back(
              {id,
               {ArrayCode::kFailedPrecondition,
                "DG" + std::to_string(id) + " still has " + std::to_string(vds) + "VD(s)"}});
          continue;
        }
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
  for (const auto& [guid, pd] : pd_map_) {
    if (!pd || pd->dg_id != id) continue;
    pd->unbind_dg();
    store_->update_pd(*pd);
  }
  hotspares_.remove_dg(id);
  hotspares_.save(store_->conf());
  store_->remove_dg(id);
  left_out_dgs_.erase(id);
}

void RaidArray::forget_deleted_group(const std::shared_ptr<ZolvaDriveGroup>& dg) {
  const std::vector<std::shared_ptr<ZolvaPhysicalDrive>> former = dg->members;
  hotspares_.remove_dg(dg->id);
  hotspares_.save(store_->conf());
  dg->delete_dg();
  for (const auto& pd : former) {
    if (pd) store_->update_pd(*pd);
  }
  store_->remove_dg(dg->id);
}

void RaidArray::flush_group_caches() {
  for (const auto& [id, dg] : dg_map_) dg->flush_vwc();
}

void RaidArray::withdraw_group(const std::shared_ptr<ZolvaDriveGroup>& dg) {
  dg->withdraw_layout();
  dg_map_.erase(dg->id);
}

}  // namespace zolva
