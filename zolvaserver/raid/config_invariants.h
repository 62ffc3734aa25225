#pragma once

#include <string>

namespace zvapi {
class ZolvaConfig;
}

namespace zolva {

// Checks the invariants of a current-form configuration that the service builds on:
// - pd_map_v3: keys 0..31, each entry's pd_id equal to its key, no guid twice;
// - dg_map: keys 0..3, each entry's dg_id equal to its key;
// - physical_drives_map of a group: positions 0..n-1 without a gap, each guid a drive of
//   pd_map_v3;
// - virtual_drives_map of a group: ids 0..n-1 without a gap, at most 8, each entry's vd_id equal
//   to its key and its dg_id equal to the group's;
// - cache_dg_vd_id, when not negative, names another virtual drive of the configuration.
// Returns an empty text when all hold, else a sentence naming the first broken one.
std::string check_config_invariants(const zvapi::ZolvaConfig& config);

}  // namespace zolva
