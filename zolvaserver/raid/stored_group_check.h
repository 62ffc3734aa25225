#pragma once
// The start-up check of one stored drive group against what its mode allows and what its
// members hold: an entry that cannot be is left out of service, the other groups start.

#include <cstdint>
#include <string>
#include <vector>

#include "zolvaapi.pb.h"

namespace zolva {

// Whether a group of mode `mode` may have n members (RAID0 1+, RAID1 2+, RAID10 an even 2+,
// RAID5 3+, RAID6 4+); false for any other mode.
bool dg_member_count_ok(int32_t mode, size_t n);

// Why the stored group `dg` cannot be served as it stands; empty when it can. `member_sects`
// holds the usable sectors of each member in member order (0 for a member whose size is not
// known, a missing one). Checks the mode and member count, members named twice and the
// capacity (`block_num` not 0 and within what the smallest known member holds). Whether the
// VDs fit is checked as the group places them (ZolvaDriveGroup::create_vd).
std::string check_stored_group(int32_t dg_id, const zvapi::DriveGroupConfig& dg,
                               const std::vector<uint64_t>& member_sects);

}  // namespace zolva
