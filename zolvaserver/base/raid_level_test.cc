/*
 * Pins the RAID table to a second, hand-written copy of its values, then checks what lookups rely
 * on: unknown modes give no row, modes and names are unique, and small groups give defined counts.
 * The mode texts of dg_mode_to_string are checked against the same names.
 */
#include "zolvaserver/base/raid_level.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "zolvaserver/base/enum_text.h"

namespace zolva {
namespace {

TEST(RaidLevel, EachModeItsRow) {
  struct Case {
    int32_t mode;
    std::string name;
    RaidLayout layout;
    uint32_t min, multiple, parity, redundancy;
    // Expected data_members_of(6): RAID5 gives 6 - 1 = 5, RAID6 gives 6 - 2 = 4 and RAID1 gives 1.
    // RAID10 gives 6, because only parity is subtracted, not copies.
    int32_t data_of_six;
  };
  const Case cases[] = {
      {zvapi::DGM_RAID0, "RAID0", RaidLayout::kStriped, 1, 1, 0, 0, 6},
      {zvapi::DGM_RAID1, "RAID1", RaidLayout::kMirrored, 2, 1, 0, 1, 1},
      {zvapi::DGM_RAID10, "RAID10", RaidLayout::kStripedMirrors, 2, 2, 0, 1, 6},
      {zvapi::DGM_RAID5, "RAID5", RaidLayout::kParity, 3, 1, 1, 1, 5},
      {zvapi::DGM_RAID6, "RAID6", RaidLayout::kParity, 4, 1, 2, 2, 4},
  };
  for (const Case& c : cases) {
    const RaidLevel* level = raid_level(c.mode);
    ASSERT_NE(level, nullptr) << c.name;
    EXPECT_EQ(level->name, c.name);
    EXPECT_EQ(dg_mode_to_string(c.mode), c.name);
    EXPECT_EQ(level->layout, c.layout) << c.name;
    EXPECT_EQ(level->min_members, c.min) << c.name;
    EXPECT_EQ(level->member_multiple, c.multiple) << c.name;
    EXPECT_EQ(level->parity_members, c.parity) << c.name;
    EXPECT_EQ(level->redundancy, c.redundancy) << c.name;
    EXPECT_EQ(level->data_members_of(6), c.data_of_six) << c.name;
  }
  // A row added to the table fails here until it has a case above.
  EXPECT_EQ(std::size(kRaidLevels), std::size(cases));
}

TEST(RaidLevel, OtherModesHaveNoRow) {
  for (int32_t mode : {static_cast<int32_t>(zvapi::DGM_UNKNOWN), -1, 6, 99}) {
    EXPECT_EQ(raid_level(mode), nullptr) << mode;
    EXPECT_EQ(dg_mode_to_string(mode), "UNKNOWN") << mode;
  }
}

TEST(RaidLevel, OneRowPerModeAndName) {
  std::set<int32_t> modes;
  std::set<std::string> names;
  for (const RaidLevel& level : kRaidLevels) {
    // insert() reports false for a repeat. raid_level returns the first match, so a second row
    // with the same mode would never be found.
    EXPECT_TRUE(modes.insert(level.mode).second) << level.name;
    EXPECT_TRUE(names.insert(level.name).second) << level.name;
    EXPECT_GE(level.member_multiple, 1u) << level.name;  // the member check divides by it
  }
}

TEST(RaidLevel, DataMembersOfTooFewMembers) {
  // The subtraction is signed: 0 - 1 and 1 - 2 both give -1 instead of wrapping. RAID1 answers 1
  // whatever the count.
  EXPECT_EQ(raid_level(zvapi::DGM_RAID5)->data_members_of(0), -1);
  EXPECT_EQ(raid_level(zvapi::DGM_RAID6)->data_members_of(1), -1);
  EXPECT_EQ(raid_level(zvapi::DGM_RAID1)->data_members_of(0), 1);
}

}  // namespace
}  // namespace zolva
