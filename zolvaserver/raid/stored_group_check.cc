/*
 * Decides whether a stored group can be served, returning the first fault found as text. The
 * member count is checked first, so the capacity is computed only for a count the mode allows.
 */
#include "zolvaserver/raid/stored_group_check.h"

#include <fmt/format.h>

#include <set>

#include "zolvaserver/base/enum_text.h"
#include "zolvaserver/base/raid_level.h"
#include "zolvaserver/raid/dg_geometry.h"

namespace zolva {

bool dg_member_count_ok(int32_t mode, size_t n) {
  const RaidLevel* level = raid_level(mode);
  return level && n >= level->min_members && n % level->member_multiple == 0;
}

std::string check_stored_group(int32_t dg_id, const zvapi::DriveGroupConfig& dg,
                               const std::vector<uint64_t>& member_sects) {
  const size_t n = static_cast<size_t>(dg.physical_drives_map_size());
  if (!dg_member_count_ok(dg.mode(), n)) {
    return fmt::format("DG{}: invalid number of PDs for {}: {}", dg_id,
                       dg_mode_to_string(dg.mode()), n);
  }
  std::set<std::string> seen;
  for (const auto& [position, guid] : dg.physical_drives_map()) {
    if (!seen.insert(guid).second) {
      return fmt::format("DG{} names {} twice among its members", dg_id, guid);
    }
  }
  if (dg.block_num() == 0) return fmt::format("DG{} has a capacity of 0 blocks", dg_id);
  uint64_t smallest = 0;
  for (uint64_t sects : member_sects) {
    // A 0 means the size is unknown and must not become the minimum. If all are unknown, the
    // capacity check is skipped.
    if (sects != 0 && (smallest == 0 || sects < smallest)) smallest = sects;
  }
  if (smallest != 0) {
    // Where no capacity can be computed, 0 stands in, so any claimed block count is refused.
    const uint64_t capacity = new_dg_block_num(dg.mode(), n, smallest).value_or(0);
    if (dg.block_num() > capacity) {
      return fmt::format("DG{} claims {} blocks; its members hold {}", dg_id, dg.block_num(),
                         capacity);
    }
  }
  return {};
}

}  // namespace zolva
