/*
 * Exercises the stored-group check by damaging a valid RAID5 entry in one way at a time and
 * looking for the matching reason. Each case starts from a fresh group and fresh member sizes, so
 * no change leaks into the next. A second test probes the member-count limits directly.
 */
#include "zolvaserver/raid/stored_group_check.h"

#include <gtest/gtest.h>

#include <functional>

namespace zolva {
namespace {

constexpr uint64_t kSects = 1 << 20;  // usable sectors of each member: 131072 blocks

// A RAID5 group over members a, b, c with its full capacity.
zvapi::DriveGroupConfig raid5() {
  zvapi::DriveGroupConfig dg;
  dg.set_dg_id(1);
  dg.set_mode(zvapi::DGM_RAID5);
  // Two of the three members hold data and a block is 8 sectors: 2 * 1048576 / 8 = 262144 blocks,
  // the exact limit, so one block more must be refused.
  dg.set_block_num(2 * kSects / 8);
  const char* guids[] = {"a", "b", "c"};
  for (int i = 0; i < 3; ++i) (*dg.mutable_physical_drives_map())[i] = guids[i];
  return dg;
}

TEST(StoredGroupCheck, EachImpossibleEntryIsNamed) {
  using Change = std::function<void(zvapi::DriveGroupConfig&, std::vector<uint64_t>&)>;
  // `change` edits the group and the member sizes together, since a fault may lie in either.
  struct Case {
    const char* name;
    Change change;
    const char* fault;  // a part of the reason; empty: the group can be served
  } cases[] = {
      {"as made", [](auto&, auto&) {}, ""},
      {"a missing member (size unknown)", [](auto&, auto& s) { s[1] = 0; }, ""},
      {"RAID5 of one member",
       [](auto& dg, auto& s) {
         // Position 0 remains, and the size list shrinks with the members.
         dg.mutable_physical_drives_map()->erase(1);
         dg.mutable_physical_drives_map()->erase(2);
         s.resize(1);
       },
       "invalid number of PDs for RAID5: 1"},
      {"RAID10 of three", [](auto& dg, auto&) { dg.set_mode(zvapi::DGM_RAID10); },
       "invalid number of PDs for RAID10: 3"},
      {"mode 9", [](auto& dg, auto&) { dg.set_mode(static_cast<zvapi::DriveGroupMode>(9)); },
       "invalid number of PDs"},
      {"a member twice", [](auto& dg, auto&) { (*dg.mutable_physical_drives_map())[2] = "a"; },
       "names a twice"},
      {"no capacity", [](auto& dg, auto&) { dg.set_block_num(0); }, "capacity of 0 blocks"},
      {"more than the members hold", [](auto& dg, auto&) { dg.set_block_num(dg.block_num() + 1); },
       "its members hold 262144"},
      {"a smaller member", [](auto&, auto& s) { s[2] = kSects / 2; }, "its members hold 131072"},
  };
  // The smaller-member case halves one member to 524288 sectors, so the group holds 2 * 524288 / 8
  // = 131072 blocks while still claiming 262144.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zvapi::DriveGroupConfig dg = raid5();
    std::vector<uint64_t> sects(3, kSects);
    c.change(dg, sects);
    const std::string fault = check_stored_group(1, dg, sects);
    // An empty expectation needs an exact comparison: find("") succeeds in any text and would let
    // a fault pass.
    if (*c.fault == '\0') {
      EXPECT_EQ(fault, "");
    } else {
      EXPECT_NE(fault.find(c.fault), std::string::npos) << fault;
    }
  }
}

TEST(StoredGroupCheck, MemberCountsOfEachMode) {
  EXPECT_TRUE(dg_member_count_ok(zvapi::DGM_RAID0, 1));
  EXPECT_FALSE(dg_member_count_ok(zvapi::DGM_RAID0, 0));
  EXPECT_FALSE(dg_member_count_ok(zvapi::DGM_RAID1, 1));
  EXPECT_TRUE(dg_member_count_ok(zvapi::DGM_RAID10, 4));
  // Three is above the minimum of two and fails only because RAID10 needs an even count.
  EXPECT_FALSE(dg_member_count_ok(zvapi::DGM_RAID10, 3));
  EXPECT_FALSE(dg_member_count_ok(zvapi::DGM_RAID5, 2));
  EXPECT_TRUE(dg_member_count_ok(zvapi::DGM_RAID5, 3));
  EXPECT_FALSE(dg_member_count_ok(zvapi::DGM_RAID6, 3));
  EXPECT_TRUE(dg_member_count_ok(zvapi::DGM_RAID6, 4));
}

}  // namespace
}  // namespace zolva
