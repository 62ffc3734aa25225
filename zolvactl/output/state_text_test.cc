/*
 * Checks the state, progress and status texts, first through the functions that take plain numbers
 * and then through two of the record overloads. The plain functions make it cheap to walk the
 * combinations of group state and ids; the record test then shows that each message field lands in
 * the right argument.
 */
#include "zolvactl/output/state_text.h"

#include <gtest/gtest.h>

namespace zolvactl::zvoutput {
namespace {

TEST(TransformState, PartAfterTheFirstUnderscore) {
  EXPECT_EQ(TransformState("DGS_PARTIALLY_DEGRADED"), "PARTIALLY_DEGRADED");
  EXPECT_EQ(TransformState("DGM_RAID5"), "RAID5");
  EXPECT_EQ(TransformState("17"), "17");
}

// The same rebuild at 45 of 100 runs under each group state, so only the status may change. The
// two recovery cases differ just in the rebuilding id, and the degraded case has unequal ids yet
// stays in-progress, because ids matter only in recovery.
TEST(PhysicalDriveState, RebuildStatusFollowsTheDriveGroup) {
  struct Case {
    int dg_state;
    int32_t dg_id, rebuilding;
    const char* status;
  } cases[] = {
      {zvapi::DGS_RECOVERY, 1, 1, "in-progress"}, {zvapi::DGS_RECOVERY, 1, 2, "pending"},
      {zvapi::DGS_FAILED, 1, 1, "failed"},        {zvapi::DGS_RESCUE, 1, 1, "failed"},
      {zvapi::DGS_RESYNC, 1, 1, "pending"},       {zvapi::DGS_DEGRADED, 1, 2, "in-progress"},
  };
  for (const auto& c : cases) {
    auto s = getPhysicalDriveState(zvapi::PDS_REBUILD, c.dg_state, 45, 100, c.dg_id, c.rebuilding);
    EXPECT_EQ(s.state, "REBUILD");
    EXPECT_EQ(s.progress, "45.00%");
    EXPECT_EQ(s.status, c.status) << c.dg_state;
  }
  // The positions 5 and 10 would give 50.00%, so empty texts prove they are ignored outside a
  // rebuild.
  auto online =
      getPhysicalDriveState(zvapi::PDS_UNCONFIGURED_GOOD, zvapi::DGS_RECOVERY, 5, 10, 0, 0);
  EXPECT_EQ(online.state, "UNCONFIGURED_GOOD");
  EXPECT_EQ(online.progress, "");
  EXPECT_EQ(online.status, "");
  // 42 stands for a value without a name and must come out as its number.
  EXPECT_EQ(getPhysicalDriveState(42, 0, 0, 0, 0, 0).state, "42");
}

TEST(PhysicalDriveState, ProgressFormat) {
  EXPECT_EQ(getPhysicalDriveState(zvapi::PDS_REBUILD, 0, 1, 3, 0, 0).progress, "33.33%");
  // An end of 0 must not divide by zero.
  EXPECT_EQ(getPhysicalDriveState(zvapi::PDS_REBUILD, 0, 0, 0, 0, 0).progress, "0.00%");
  EXPECT_EQ(getPhysicalDriveState(zvapi::PDS_REBUILD, 0, 10, 10, 0, 0).progress, "100.00%");
}

TEST(DriveGroupState, ChecksProgressAndStatus) {
  auto cc = getDriveGroupState(zvapi::DGS_OPTIMAL, 0, 0, 0, -1, true, false);
  EXPECT_EQ(cc.state, "OPTIMAL(cc)");
  EXPECT_EQ(cc.progress, "");
  EXPECT_EQ(cc.status, "");
  EXPECT_EQ(getDriveGroupState(zvapi::DGS_DEGRADED, 0, 0, 0, -1, true, true).state,
            "DEGRADED(cc!)");
  EXPECT_EQ(getDriveGroupState(zvapi::DGS_OPTIMAL, 0, 0, 0, -1, false, true).state, "OPTIMAL(!)");
  // Group 2 waits while group 1 is rebuilt, and the positions 5 of 10 must not show.
  auto recovery = getDriveGroupState(zvapi::DGS_RECOVERY, 5, 10, 2, 1, false, false);
  EXPECT_EQ(recovery.progress, "");
  EXPECT_EQ(recovery.status, "pending");
  auto init = getDriveGroupState(zvapi::DGS_INIT, 1, 8, 0, 0, false, false);
  EXPECT_EQ(init.state, "INIT");
  EXPECT_EQ(init.progress, "12.50%");
  EXPECT_EQ(init.status, "in-progress");
  EXPECT_EQ(getDriveGroupState(zvapi::DGS_PARTIALLY_DEGRADED, 0, 0, 0, 0, false, false).state,
            "PARTIALLY_DEGRADED");
}

TEST(RecordStates, ReadTheRightFields) {
  zvapi::PhysicalDriveAbstract pd;
  pd.set_state(zvapi::PDS_REBUILD);
  pd.set_dg_state(zvapi::DGS_RECOVERY);
  // Current and end positions differ, so swapping them would give 400.00% instead of 25.00%.
  pd.set_rebuild_cur_pos(1);
  pd.set_rebuild_end_pos(4);
  pd.set_dg_id(2);
  pd.set_rebuilding_dg_id(2);
  auto s = GetPDAState(pd);
  EXPECT_EQ(s.progress, "25.00%");
  EXPECT_EQ(s.status, "in-progress");
  zvapi::DriveGroupInfo dg;
  dg.set_state(zvapi::DGS_RESYNC);
  dg.set_sync_cur_pos(3);
  dg.set_sync_end_pos(4);
  dg.set_dg_id(1);
  dg.set_rebuilding_dg_id(0);
  dg.set_cc_running(true);
  auto d = GetDGIState(dg);
  EXPECT_EQ(d.state, "RESYNC(cc)");
  EXPECT_EQ(d.progress, "75.00%");
  EXPECT_EQ(d.status, "pending");
}

}  // namespace
}  // namespace zolvactl::zvoutput
