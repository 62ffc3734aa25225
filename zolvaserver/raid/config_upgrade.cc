/*
 * Lifts a configuration message from an older form to the current one and, as a separate step,
 * marks drive groups for a repeated pass when an older version wrote it. Both entry points edit a
 * copy and swap it in at the end, so an early return with a fault text leaves the caller's message
 * alone. The form steps share one copy in ascending order; identities come last because the step
 * before builds the drive entries that receive them. Protobuf maps have no fixed iteration order,
 * so keys are sorted where order decides which object gets which identity or which fault is named.
 */
#include "zolvaserver/raid/config_upgrade.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>

#include "zolvaapi.pb.h"
#include "zolvaserver/base/map_order.h"
#include "zolvaserver/raid/dg_geometry.h"
#include "zolvaserver/raid/object_identity.h"
#include "zolvaserver/raid/zolva_version.h"

namespace zolva {
namespace {

inline constexpr uint32_t kLegacyTimeoutMs = 120000;

std::string place_vds_end_to_end(zvapi::ZolvaConfig& config) {
  for (int32_t dg_id : sorted_keys(config.dg_map())) {
    auto& dg = (*config.mutable_dg_map())[dg_id];
    auto& vds = *dg.mutable_virtual_drives_map();
    // Finding each id from 0 to n-1 among n keys proves there is no gap: keys 0 and 2 give n = 2,
    // and the lookup of 1 fails.
    const int n = static_cast<int>(vds.size());
    // A group that skips its head stripe places its first VD behind it, as the group does.
    uint64_t offset = 0;
    if (dg.flags() & zvapi::DGF_SKIP_HEAD_STRIPE) {
      const int32_t data =
          data_pd_count(dg.mode(), static_cast<size_t>(dg.physical_drives_map_size()));
      // One block per data member, capped at the group's size; with no data members the offset
      // stays 0.
      if (data > 0) offset = std::min<uint64_t>(static_cast<uint64_t>(data), dg.block_num());
    }
    for (int id = 0; id < n; ++id) {
      auto it = vds.find(id);
      if (it == vds.end()) {
        return fmt::format("DG{} has {} VDs but no VD{} (VD ids have a gap)", dg_id, n, id);
      }
      it->second.set_block_offset(offset);
      offset += it->second.block_num();
    }
  }
  return {};
}

void drop_stripe_caches(zvapi::ZolvaConfig& config) {
  for (auto& [dg_id, dg] : *config.mutable_dg_map()) {
    for (auto& [vd_id, vd] : *dg.mutable_virtual_drives_map()) vd.set_cache_dg_vd_id(-1);
  }
}

std::string build_pd_map_v3(zvapi::ZolvaConfig& config) {
  for (int32_t pd_id : sorted_keys(config.pd_id_map())) {
    const std::string& guid = config.pd_id_map().at(pd_id);
    auto it = config.pd_map().find(guid);
    if (it == config.pd_map().end()) {
      return fmt::format("PD{} names the guid {}, which pd_map does not hold", pd_id, guid);
    }
    // Copying the legacy entry carries over fields not set below, such as dg_id and rebuild_pos,
    // and leaves pd_map as it was.
    zvapi::PhysicalDriveConfig pd = it->second;
    pd.set_flags(pd.flags() | zvapi::PDF_NO_METADATA);
    pd.set_timeout_ms(kLegacyTimeoutMs);
    pd.set_pd_type(zvapi::PDT_NVME_PCI);
    pd.set_guid(guid);
    // The drive is known by its key from now on; an older entry may not carry its number.
    pd.set_pd_id(pd_id);
    (*config.mutable_pd_map_v3())[pd_id] = std::move(pd);
  }
  for (auto& [dg_id, dg] : *config.mutable_dg_map()) {
    bool background = (dg.flags() & zvapi::DGF_INIT) && dg.sync_pos() != 0;
    dg.set_init_type(background ? zvapi::DGIT_BACKGROUND : zvapi::DGIT_DEFAULT);
  }
  return {};
}

void assign_object_uuids(zvapi::ZolvaConfig& config, const ConfigUpgradeDeps& deps) {
  for (int32_t pd_id : sorted_keys(config.pd_map_v3())) {
    (*config.mutable_pd_map_v3())[pd_id].set_uuid(deps.make_uuid(kPdUuidKind));
  }
  for (int32_t dg_id : sorted_keys(config.dg_map())) {
    auto& dg = (*config.mutable_dg_map())[dg_id];
    dg.set_uuid(deps.make_uuid(kDgUuidKind));
    for (int32_t vd_id : sorted_keys(dg.virtual_drives_map())) {
      (*dg.mutable_virtual_drives_map())[vd_id].set_uuid(deps.make_uuid(kVdUuidKind));
    }
  }
}

// Whether the member `guid` lets its group be marked for a parity check; a member without a
// drive entry is a fault (`missing`).
bool member_passes(const zvapi::ZolvaConfig& config, const std::string& guid,
                   const NvmePresentFn& nvme_present, bool& missing) {
  // The table is keyed by drive number, so a guid has to be searched for.
  const zvapi::PhysicalDriveConfig* pd = nullptr;
  for (const auto& [id, entry] : config.pd_map_v3()) {
    if (entry.guid() == guid) pd = &entry;
  }
  if (pd == nullptr) {
    missing = true;
    return false;
  }
  constexpr uint32_t kBad = zvapi::PDF_ERROR | zvapi::PDF_DISABLED | zvapi::PDF_DEGRADED;
  // Flags are tested before presence, so a drive already marked bad logs no warning.
  if (pd->flags() & kBad) return false;
  if (!nvme_present(guid)) {
    spdlog::warn("Not found guid: {}", guid);
    return false;
  }
  return true;
}

}  // namespace

std::string upgrade_config_format(zvapi::ZolvaConfig& config, const ConfigUpgradeDeps& deps) {
  zvapi::ZolvaConfig work = config;
  // The tests below use the form found at entry: form 2 skips the first two steps and runs the
  // last two.
  const uint32_t from = work.config_ver();
  std::string fault;
  if (from < 1) fault = place_vds_end_to_end(work);
  if (!fault.empty()) return fault;
  if (from < 2) {
    drop_stripe_caches(work);
    // A UUID the file already has stays: the drives' copies carry it.
    if (work.uuid_low() == 0 && work.uuid_high() == 0) {
      assign_new_config_uuid(work, deps.uuid_half);
    }
  }
  if (from < 3) fault = build_pd_map_v3(work);
  if (!fault.empty()) return fault;
  if (from < 4) assign_object_uuids(work, deps);
  work.set_config_ver(kConfigVersion);
  config.Swap(&work);
  return {};
}

std::string upgrade_config_for_version(zvapi::ZolvaConfig& config,
                                       const NvmePresentFn& nvme_present) {
  if (config.zolva_ver() >= kVersionStepBefore) return {};
  zvapi::ZolvaConfig work = config;
  constexpr uint32_t kSkip = zvapi::DGF_INCONSISTENT | zvapi::DGF_RESCUE | zvapi::DGF_ZERO_INIT;
  for (int32_t dg_id : sorted_keys(work.dg_map())) {
    auto& dg = (*work.mutable_dg_map())[dg_id];
    if (dg.mode() == zvapi::DGM_RAID0 || (dg.flags() & kSkip)) continue;
    if (dg.flags() & (zvapi::DGF_INIT | zvapi::DGF_RESYNC)) {
      dg.set_sync_pos(0);
      // The pass restarts from 0 whatever state the members are in, so they are not looked up and
      // the group is not marked dirty.
      continue;
    }
    // Stays true for a group without members, which is therefore marked dirty.
    bool all_pass = true;
    for (int32_t pos : sorted_keys(dg.physical_drives_map())) {
      const std::string& guid = dg.physical_drives_map().at(pos);
      bool missing = false;
      if (!member_passes(work, guid, nvme_present, missing)) {
        // A missing entry ends the whole upgrade; an unfit drive only leaves its own group
        // unmarked.
        if (missing)
          return fmt::format("DG{} member {} ({}) is no PD of the configuration", dg_id, pos, guid);
        all_pass = false;
        break;
      }
    }
    if (all_pass) dg.set_flags(dg.flags() | zvapi::DGF_DIRTY);
  }
  config.Swap(&work);
  return {};
}

}  // namespace zolva
