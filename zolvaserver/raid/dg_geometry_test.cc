/*
 * Checks the size formulas against numbers worked out by hand: a table with one row per RAID mode,
 * then inputs that must give no value, then the capacity of new groups.
 */
#include "zolvaserver/raid/dg_geometry.h"

#include <gtest/gtest.h>

#include "zolvaapi.pb.h"

namespace zolva {
namespace {

constexpr int32_t R0 = zvapi::DGM_RAID0, R1 = zvapi::DGM_RAID1, R10 = zvapi::DGM_RAID10,
                  R5 = zvapi::DGM_RAID5, R6 = zvapi::DGM_RAID6;

TEST(DgGeometry, PerModeQuantities) {
  struct Row {
    int32_t mode;
    size_t n;
    uint64_t blocks;
    int32_t data;
    uint64_t required;
    uint64_t sync_plain;
    uint64_t sync_zero_init;
    uint32_t parity;
  };
  // The RAID10 row is where the two sync columns differ: its share is 2 * 1000 / 4 = 500 blocks,
  // so 4000 sectors are required, and a plain sync ends at half of that, 2000.
  for (Row r : {Row{R0, 4, 1000, 4, 2000, 2000, 2000, 0}, Row{R1, 2, 1000, 1, 8000, 8000, 8000, 0},
                Row{R10, 4, 1000, 4, 4000, 2000, 4000, 0}, Row{R5, 3, 1000, 2, 4000, 4000, 4000, 1},
                Row{R6, 6, 1000, 4, 2000, 2000, 2000, 2}}) {
    // The rows share the same expectations, so a failure has to name its mode.
    SCOPED_TRACE(r.mode);
    EXPECT_EQ(data_pd_count(r.mode, r.n), r.data);
    EXPECT_EQ(required_pd_sects(0, r.mode, r.n, r.blocks), r.required);
    EXPECT_EQ(sync_total_sects(0, r.mode, r.n, r.blocks, 0), r.sync_plain);
    EXPECT_EQ(sync_total_sects(0, r.mode, r.n, r.blocks, zvapi::DGF_ZERO_INIT), r.sync_zero_init);
    EXPECT_EQ(dg_parity_count(r.mode), r.parity);
  }
}

TEST(DgGeometry, NoValueWithoutDataMembersOrForAnUnknownMode) {
  EXPECT_EQ(data_pd_count(7, 3), -1);
  EXPECT_FALSE(required_pd_sects(1, 7, 3, 1000));
  EXPECT_FALSE(sync_total_sects(1, 0, 3, 1000, 0));
  // One RAID5 member leaves 1 - 1 = 0 data members.
  EXPECT_FALSE(required_pd_sects(1, R5, 1, 1000));
  EXPECT_FALSE(required_pd_sects(1, R0, 0, 1000));
  EXPECT_FALSE(sync_total_sects(1, R10, 0, 1000, 0));
}

TEST(DgGeometry, NewGroupCapacity) {
  // Smallest member 1001 sectors: 125 whole blocks, 62 whole mirror halves.
  EXPECT_EQ(new_dg_block_num(R0, 3, 1001), 375u);
  EXPECT_EQ(new_dg_block_num(R1, 2, 1001), 125u);
  // Four members times 62 mirror halves of 16 sectors give 248.
  EXPECT_EQ(new_dg_block_num(R10, 4, 1001), 248u);
  EXPECT_EQ(new_dg_block_num(R5, 3, 1001), 250u);
  EXPECT_EQ(new_dg_block_num(R6, 4, 1001), 250u);
  EXPECT_FALSE(new_dg_block_num(0, 4, 1001));
}

}  // namespace
}  // namespace zolva
