/*
 * Walks a configuration in a fixed order, drives first, then each group with its members and
 * virtual drives, then the cache references, and stops at the first fault. An empty text means no
 * fault throughout. The guids gathered from the drives are what group members are checked against,
 * so the drives must come first. Keys are visited sorted because protobuf maps have no defined
 * order; the same configuration thus yields the same message.
 */
#include "zolvaserver/raid/config_invariants.h"

#include <fmt/format.h>

#include <set>
#include <string>

#include "zolvaapi.pb.h"
#include "zolvaserver/base/map_order.h"
#include "zolvaserver/ondisk/pd_id.h"

namespace zolva {
namespace {

inline constexpr int kMaxDgId = 3;
inline constexpr int kMaxVdCount = 8;

std::string check_pds(const zvapi::ZolvaConfig& config, std::set<std::string>& guids) {
  for (int32_t key : sorted_keys(config.pd_map_v3())) {
    const zvapi::PhysicalDriveConfig& pd = config.pd_map_v3().at(key);
    if (key < 0 || key > kMaxPdId) return fmt::format("PD id {} is outside 0 to {}", key, kMaxPdId);
    if (pd.pd_id() != key) return fmt::format("PD{} entry holds pd_id {}", key, pd.pd_id());
    // insert reports false when the guid is already in the set; two drives with an empty guid
    // count as a repeat as well.
    if (!guids.insert(pd.guid()).second) {
      return fmt::format("PD{} repeats the guid {} of another PD", key, pd.guid());
    }
  }
  return {};
}

// Finding the positions 0 to n-1 among n entries also rules out stray keys: with keys 0 and 2, n
// is 2 and position 1 is missing.
std::string check_members(int32_t dg_id, const zvapi::DriveGroupConfig& dg,
                          const std::set<std::string>& guids) {
  const int n = dg.physical_drives_map_size();
  for (int pos = 0; pos < n; ++pos) {
    auto it = dg.physical_drives_map().find(pos);
    if (it == dg.physical_drives_map().end()) {
      return fmt::format("DG{} has {} members but no member at position {}", dg_id, n, pos);
    }
    if (guids.count(it->second) == 0) {
      return fmt::format("DG{} member {} ({}) is no PD of the configuration", dg_id, pos,
                         it->second);
    }
  }
  return {};
}

std::string check_vds(int32_t dg_id, const zvapi::DriveGroupConfig& dg) {
  const int n = dg.virtual_drives_map_size();
  if (n > kMaxVdCount) return fmt::format("DG{} has {} VDs (at most {})", dg_id, n, kMaxVdCount);
  for (int id = 0; id < n; ++id) {
    auto it = dg.virtual_drives_map().find(id);
    if (it == dg.virtual_drives_map().end()) {
      return fmt::format("DG{} has {} VDs but no VD{} (VD ids have a gap)", dg_id, n, id);
    }
    if (it->second.vd_id() != id || it->second.dg_id() != dg_id) {
      return fmt::format("DG{} VD{} entry holds DG{} VD{}", dg_id, id, it->second.dg_id(),
                         it->second.vd_id());
    }
  }
  return {};
}

// Runs after the groups have passed, since a cache may lie in a group with a higher id than the
// drive that names it.
std::string check_caches(const zvapi::ZolvaConfig& config) {
  for (int32_t dg_id : sorted_keys(config.dg_map())) {
    const zvapi::DriveGroupConfig& dg = config.dg_map().at(dg_id);
    for (int32_t vd_id : sorted_keys(dg.virtual_drives_map())) {
      const zvapi::VirtualDriveConfig& vd = dg.virtual_drives_map().at(vd_id);
      const int32_t cache = vd.cache_dg_vd_id();
      // Zero is a real reference, to DG0 VD0; only negative values mean that there is no cache.
      if (cache < 0) continue;
      // The group is in the upper 16 bits and the virtual drive in the lower: 0x20005 names DG2
      // VD5.
      const int32_t cache_dg = cache >> 16, cache_vd = cache & 0xFFFF;
      auto g = config.dg_map().find(cache_dg);
      bool exists = g != config.dg_map().end() && g->second.virtual_drives_map().count(cache_vd);
      // A drive naming itself is refused even though it exists.
      if (!exists || (cache_dg == dg_id && cache_vd == vd_id)) {
        return fmt::format("DG{} VD{} names DG{} VD{} as its stripe cache, which is no other VD",
                           dg_id, vd_id, cache_dg, cache_vd);
      }
    }
  }
  return {};
}

}  // namespace

std::string check_config_invariants(const zvapi::ZolvaConfig& config) {
  std::set<std::string> guids;
  std::string fault = check_pds(config, guids);
  if (!fault.empty()) return fault;
  for (int32_t key : sorted_keys(config.dg_map())) {
    const zvapi::DriveGroupConfig& dg = config.dg_map().at(key);
    if (key < 0 || key > kMaxDgId) return fmt::format("DG id {} is outside 0 to {}", key, kMaxDgId);
    if (dg.dg_id() != key) return fmt::format("DG{} entry holds dg_id {}", key, dg.dg_id());
    fault = check_members(key, dg, guids);
    if (fault.empty()) fault = check_vds(key, dg);
    if (!fault.empty()) return fault;
  }
  return check_caches(config);
}

}  // namespace zolva
