// The RAID levels a drive group may have, one row each: what the RAID core's geometry, its
// member-count check, its state machine, the virtual drives' transfer limits, the consistency
// check and the mode texts read. A new level is a new row (and, for a new way of placing the
// blocks, a new RaidLayout where the code walks the members).
#pragma once

#include <cstddef>
#include <cstdint>

#include "zolvaapi.pb.h"

namespace zolva {

// How a level places the blocks on its members.
enum class RaidLayout {
  kStriped,         // across every member, no copy (RAID0)
  kMirrored,        // every member a full copy (RAID1)
  kStripedMirrors,  // across pairs of copies (RAID10)
  kParity,          // across the members with parity blocks (RAID5, RAID6)
};

// Which members hold the data of a stripe.
enum class RaidDataMembers {
  kAllButParity,  // n less the parity members
  kOne,           // one (the others are copies)
};

struct RaidLevel {
  int32_t mode;      // zvapi::DriveGroupMode
  const char* name;  // the mode's text ("RAID5")
  RaidLayout layout;
  uint32_t min_members;      // the fewest members a group may have
  uint32_t member_multiple;  // the member count is a multiple of this
  uint32_t parity_members;   // members' worth of parity in each stripe
  RaidDataMembers data_members;
  uint32_t redundancy;  // members a group may lose and keep every block (0: none)

  // Data members of a group of n members (negative when n leaves none to count).
  int32_t data_members_of(size_t n) const {
    if (data_members == RaidDataMembers::kOne) return 1;
    return static_cast<int32_t>(n) - static_cast<int32_t>(parity_members);
  }
};

// clang-format off
inline constexpr RaidLevel kRaidLevels[] = {
  // mode            name      layout                       min multiple parity data                           redundancy
  {zvapi::DGM_RAID0,  "RAID0",  RaidLayout::kStriped,        1,  1,       0,     RaidDataMembers::kAllButParity, 0},
  {zvapi::DGM_RAID1,  "RAID1",  RaidLayout::kMirrored,       2,  1,       0,     RaidDataMembers::kOne,          1},
  {zvapi::DGM_RAID10, "RAID10", RaidLayout::kStripedMirrors, 2,  2,       0,     RaidDataMembers::kAllButParity, 1},
  {zvapi::DGM_RAID5,  "RAID5",  RaidLayout::kParity,         3,  1,       1,     RaidDataMembers::kAllButParity, 1},
  {zvapi::DGM_RAID6,  "RAID6",  RaidLayout::kParity,         4,  1,       2,     RaidDataMembers::kAllButParity, 2},
};
// clang-format on

// The row of `mode`; nullptr for a mode no row names.
const RaidLevel* raid_level(int32_t mode);

}  // namespace zolva
