// ZolvaDriveGroup on a simulated machine: the build rules of create_dg (flags, start position,
// trimming only new groups), the kernel-driver life of a group, members and geometry.
#include "zolvaserver/raid/drive_group.h"

#include <gtest/gtest.h>

#include "zolvaapi.pb.h"
#include "zolvaserver/raid/block_device_drive.h"
#include "zolvaserver/raid/log_capture.h"
#include "zolvaserver/raid/physical_drive.h"
#include "zolvaserver/raid/testing/raid_test_machine.h"

namespace zolva {
namespace {

using testing::fake_members;
using testing::no_disks;
using testing::RaidMachineOptions;
using testing::RaidTestMachine;
using DriveRef = std::shared_ptr<ZolvaPhysicalDrive>;

constexpr uint32_t kInit = zvapi::DGF_INIT;
constexpr uint32_t kZero = zvapi::DGF_ZERO_INIT;
constexpr uint32_t kDirty = zvapi::DGF_DIRTY;
constexpr uint32_t kResync = zvapi::DGF_RESYNC;

// The group is id 0 each time, so its pending layout record starts at byte 1152 of the IPC page
// and its current one at byte 0; the tests that read the page count on that. The default sync_pos
// of 0 means the whole pass is still ahead, so a test that wants a settled group passes kSyncDone.
std::unique_ptr<ZolvaDriveGroup> build(RaidTestMachine& m, int32_t mode,
                                       std::vector<DriveRef> members, uint32_t flags,
                                       int32_t init_type, bool new_group, uint64_t sync_pos = 0,
                                       uint64_t blocks = 1000) {
  return create_dg(0, mode, blocks, std::move(members), m.context(), flags, 77, sync_pos, init_type,
                   zvapi::RBS_NORMAL, new_group);
}

// Only the first row is trimmed: a new group, default init type and no hard disk among the
// members. Trimming takes the place of the initialisation, so INIT goes away and the group starts
// optimal; in the other rows INIT stays and the first state is INIT.
TEST(DriveGroupBuild, TrimsOnlyNewQuietGroupsAndSetsZeroInitByInitType) {
  struct Case {
    const char* name;
    int32_t init_type;
    bool new_group;
    bool hdd;  // one member answers is_hdd
    bool trimmed;
    uint32_t flags_after;  // of INIT / ZERO_INIT
    int32_t first_state;
  };
  const Case cases[] = {
      {"new default", zvapi::DGIT_DEFAULT, true, false, true, 0, zvapi::DGS_OPTIMAL},
      {"restart after a cut init", zvapi::DGIT_DEFAULT, false, false, false, kInit,
       zvapi::DGS_INIT},
      {"new with an hdd", zvapi::DGIT_DEFAULT, true, true, false, kInit | kZero, zvapi::DGS_INIT},
      {"foreground", zvapi::DGIT_FOREGROUND, true, false, false, kInit | kZero, zvapi::DGS_INIT},
      {"background", zvapi::DGIT_BACKGROUND, true, false, false, kInit, zvapi::DGS_INIT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh machine per row keeps group 0 and the page from carrying over. The one SCSI disk is
    // there for the hdd row.
    RaidTestMachine m(RaidMachineOptions{.nvme_count = 0, .scsi_count = 1, .with_gpu = false});
    auto members = fake_members(m, 3);
    if (c.hdd) {
      auto blk = m.make_drive(m.blk_config(3, 0));
      ASSERT_TRUE(blk);
      dynamic_cast<BlockDeviceDrive&>(*blk).hdd = true;
      blk->bind_dg(0, false);
      members.push_back(blk);
    }
    // Captured only after the members exist, so the text holds the lines of the build and not
    // those of creating the drives.
    LogCapture log;
    auto dg = build(m, zvapi::DGM_RAID5, members, kInit, c.init_type, c.new_group);
    ASSERT_TRUE(dg);
    // The debug line of FakeDrive::dealloc is the only trace a trim leaves on a drive without a
    // disk, so changing that text breaks this check. In the hdd row PD0 is still a fake drive: the
    // missing line shows that one hard disk stops the trim for the whole group.
    EXPECT_EQ(log.contains("PD0 supports fake dealloc"), c.trimmed) << log.text();
    EXPECT_EQ(dg->flags & (kInit | kZero), c.flags_after);
    EXPECT_TRUE(dg->flags & kDirty);
    // The build was given position 0. A trim moves it to all ones, as nothing is left to
    // initialise; otherwise the pass starts at 0.
    EXPECT_EQ(dg->sync_pos, c.trimmed ? kSyncDone : 0u);
    EXPECT_EQ(dg->state, c.first_state);
    EXPECT_TRUE(log.contains("info DG0: Create DG0 start"));
    EXPECT_TRUE(log.contains("info DG0: Create DG0 end"));
  }
}

// One failed deallocation job is enough to keep the initialisation for the whole group.
// FakeDrive::dealloc itself returns 0, so the failure has to come from the state of the member.
TEST(DriveGroupBuild, FailedTrimLeavesInitSet) {
  RaidTestMachine m(no_disks());
  auto members = fake_members(m, 3);
  members[1]->flags |= zvapi::PDF_DISABLED;  // offline: its job answers -2
  members[1]->update_pd_state(kPdModeNormal);
  auto dg = build(m, zvapi::DGM_RAID5, members, kInit, zvapi::DGIT_DEFAULT, true);
  EXPECT_TRUE(dg->flags & kInit);
  EXPECT_EQ(dg->sync_pos, 0u);
}

// DIRTY on entry means the last run did not end cleanly. The mirrors may then differ anywhere, so
// the stored position 500 is given up: RAID1 gains RESYNC and starts from 0. RAID0 has no
// redundancy to bring back in line and gets no RESYNC, though its position is zeroed too. With
// INCONSISTENT also set, both flags and position stay as they were.
TEST(DriveGroupBuild, UncleanShutdownResynchronisesRedundantGroupsFromZero) {
  struct Case {
    int32_t mode;
    uint32_t flags_in;
    uint64_t sync_in;
    uint32_t flags_out;
    uint64_t sync_out;
  };
  const Case cases[] = {
      {zvapi::DGM_RAID1, kDirty, 500, kDirty | kResync, 0},
      {zvapi::DGM_RAID0, kDirty, 500, kDirty, 0},
      {zvapi::DGM_RAID1, 0, 500, kDirty, 500},  // clean: keeps its position, becomes dirty
      {zvapi::DGM_RAID1, kDirty | zvapi::DGF_INCONSISTENT, 500, kDirty | zvapi::DGF_INCONSISTENT,
       500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    SCOPED_TRACE(c.flags_in);
    RaidTestMachine m(no_disks());
    auto dg =
        build(m, c.mode, fake_members(m, 2), c.flags_in, zvapi::DGIT_DEFAULT, false, c.sync_in);
    // The whole flag word is compared, not a masked part, so an unexpected extra bit fails the
    // row.
    EXPECT_EQ(dg->flags, c.flags_out);
    EXPECT_EQ(dg->sync_pos, c.sync_out);
  }
}

TEST(DriveGroupBuild, HeadStripeAndGeometry) {
  RaidTestMachine m(no_disks());
  auto r6 = build(m, zvapi::DGM_RAID6, fake_members(m, 6), zvapi::DGF_SKIP_HEAD_STRIPE,
                  zvapi::DGIT_DEFAULT, false, kSyncDone, 1000);
  // Six RAID6 members less two for parity leave four for data, so the skipped head stripe is 4
  // blocks: 4 used and 1000 - 4 = 996 free.
  EXPECT_EQ(r6->used_block_num, 4u);
  EXPECT_EQ(r6->free_block_num, 996u);
  EXPECT_EQ(r6->parity_count, 2u);
  EXPECT_EQ(r6->data_pd_count(), 4);
  // 1000 / 4 = 250 blocks on each member, times 8 sectors a block, gives 2000 sectors; the head
  // stripe is not taken off.
  EXPECT_EQ(r6->required_pd_sects(), 1000u / 4 * 8);
  EXPECT_TRUE(r6->all_nvme_pci == false);
  r6.reset();

  auto r10 = create_dg(1, zvapi::DGM_RAID10, 1000, fake_members(m, 4, 1, 6), m.context(), 0, 1,
                       kSyncDone, zvapi::DGIT_DEFAULT, zvapi::RBS_NORMAL);
  // 1000 blocks are 8000 sectors. The ordinary pass covers 8000 / 4 = 2000 of them per member, a
  // zeroing pass 8000 / 2 = 4000, which is all that a member of two mirrored pairs holds.
  EXPECT_EQ(r10->sync_total_sects(), 2000u);
  // The flag is set on the finished group: the geometry is worked out from the current flags at
  // each call, not stored by the build.
  r10->flags |= kZero;
  EXPECT_EQ(r10->sync_total_sects(), 4000u);
  EXPECT_EQ(r10->data_pd_count(), 4);
}

TEST(DriveGroupKernel, StartStopResetThroughTheDriver) {
  RaidTestMachine m(no_disks());
  auto dg = build(m, zvapi::DGM_RAID1, fake_members(m, 2), 0, zvapi::DGIT_DEFAULT, false, kSyncDone,
                  4096);
  LogCapture log;
  ASSERT_EQ(dg->start_dg(), 0) << log.text();
  // 4096 blocks of 4096 bytes are 16777216 bytes; the log gives bytes while the driver is given
  // blocks.
  EXPECT_TRUE(log.contains("info DG0: Start DG0 end (mode RAID1 size 16777216 bytes)"));
  auto creates = m.ioctls("IOCTL_DG_CREATE");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0]["result"]["size_blocks"], 4096);
  EXPECT_EQ(creates[0]["result"]["dg_id"], 0);

  // The driver already holds group 0: the second start fails and changes nothing.
  EXPECT_LT(dg->start_dg(), 0);
  EXPECT_TRUE(log.contains("error DG0: Can not create DG in kernel module: -5"));
  EXPECT_EQ(dg->block_num, 4096u);

  // Reset and stop still succeed here, which shows that the refused second start left the driver's
  // group 0 in place.
  EXPECT_EQ(dg->reset_dg(), 0);
  EXPECT_TRUE(log.contains("info DG0: Reset DG0 end"));
  EXPECT_EQ(dg->stop_dg(), 0);
  EXPECT_TRUE(log.contains("info DG0: Stop DG0 end"));
  // The driver no longer holds the group, so a repeated stop and a reset both fail, while the
  // object itself lives on.
  EXPECT_LT(dg->stop_dg(), 0);
  EXPECT_TRUE(log.contains("error DG0: Can not destroy DG in kernel module"));
  EXPECT_LT(dg->reset_dg(), 0);
  EXPECT_TRUE(log.contains("error DG0: Can not reset DG in kernel module"));
}

// Byte 1152 + 4 is the member count in the pending record of group 0. The local `members` list
// keeps the drives alive once the group has emptied its own, so their unbound state can still be
// read.
TEST(DriveGroupMembers, DeleteUnbindsAndEmptiesTheLayoutSlot) {
  RaidTestMachine m(no_disks());
  auto members = fake_members(m, 3);
  auto dg = build(m, zvapi::DGM_RAID5, members, 0, zvapi::DGIT_DEFAULT, false, kSyncDone);
  EXPECT_EQ(m.ipc_page.bytes()[1152 + 4], 3);
  dg->delete_dg();
  EXPECT_TRUE(dg->members.empty());
  EXPECT_EQ(m.ipc_page.bytes()[1152 + 4], 0);
  for (const auto& pd : members) {
    EXPECT_EQ(pd->dg_id, -1);
    EXPECT_EQ(pd->state, zvapi::PDS_UNCONFIGURED_GOOD);
  }
}

TEST(DriveGroupMembers, AddRemoveReplaceFind) {
  RaidTestMachine m(no_disks());
  auto members = fake_members(m, 3);
  auto dg = build(m, zvapi::DGM_RAID5, members, 0, zvapi::DGIT_DEFAULT, false, kSyncDone);

  EXPECT_EQ(dg->find_pd_by_inst(members[2]->instance), members[2]);
  EXPECT_FALSE(dg->find_pd_by_inst(31));

  auto spare = m.make_drive(m.fake_config(5, 1 << 20));
  EXPECT_EQ(dg->remove_pd(spare), -2);
  // The old drive comes first: the spare is not in the group, so the call is refused although the
  // second argument is a member.
  EXPECT_EQ(dg->replace_pd(spare, members[0]).status, ReplacePdResult::Status::kNotAMember);

  // The new drive takes over index 1 and must be rebuilt from sector 0, while the old one is
  // unbound.
  EXPECT_TRUE(dg->replace_pd(members[1], spare).ok());
  EXPECT_EQ(dg->members[1], spare);
  EXPECT_EQ(spare->state, zvapi::PDS_REBUILD);
  EXPECT_EQ(spare->rebuild_pos, 0u);
  EXPECT_EQ(members[1]->dg_id, -1);

  // Removal closes the gap, so the former member 2 moves to index 1. Inserting the spare at 1
  // pushes it back to 2 and restores the order, which matters because a member's index is its
  // position in the list.
  EXPECT_EQ(dg->remove_pd(spare), 1);
  EXPECT_EQ(dg->members.size(), 2u);
  EXPECT_EQ(spare->dg_id, -1);
  dg->add_pd(spare, 1);
  ASSERT_EQ(dg->members.size(), 3u);
  EXPECT_EQ(dg->members[1], spare);
  EXPECT_EQ(spare->state, zvapi::PDS_REBUILD);
}

TEST(DriveGroupMembers, ReplaceWithAFailingResetKeepsTheOldMember) {
  // Every block-device reset fails: the new drive's three tries all meet the fault.
  RaidMachineOptions o{.nvme_count = 0, .scsi_count = 1, .with_gpu = false};
  o.host_json = nlohmann::json::parse(
      R"({"faults": [{"point": "ioctl.0x4242C", "error": 31, "count": -1}]})");
  RaidTestMachine m(o);
  auto members = fake_members(m, 3);
  auto dg = build(m, zvapi::DGM_RAID5, members, 0, zvapi::DGIT_DEFAULT, false, kSyncDone);
  auto blk = m.make_drive(m.blk_config(4, 0));
  ASSERT_TRUE(blk);
  const ReplacePdResult r = dg->replace_pd(members[0], blk);
  EXPECT_EQ(r.status, ReplacePdResult::Status::kResetFailed);
  EXPECT_LT(r.reset_error, 0);
  // The same drives in the same places: the reset is tried before the group is touched.
  EXPECT_EQ(dg->members, members);
  EXPECT_EQ(blk->dg_id, -1);
  // HotspareTable::load turns away a drive with this flag, so one left set would bar the drive
  // from serving as a spare.
  EXPECT_FALSE(blk->flags & zvapi::PDF_USED);
  EXPECT_EQ(members[0]->dg_id, 0);
}

TEST(DriveGroupSync, FinishSyncAndRebuildSpeed) {
  RaidTestMachine m(no_disks());
  auto members = fake_members(m, 3);
  members[2]->bind_dg(0, true);  // rebuilding from 0
  auto dg = build(m, zvapi::DGM_RAID5, members, 0, zvapi::DGIT_DEFAULT, false, kSyncDone);
  ASSERT_EQ(dg->state, zvapi::DGS_RECOVERY);
  // Set by hand after the build, to give finish_sync something to clear.
  dg->flags |= kInit | kZero;

  EXPECT_FALSE(dg->set_rebuild_speed(zvapi::RBS_NORMAL));  // same speed: nothing to tell
  EXPECT_TRUE(dg->set_rebuild_speed(zvapi::RBS_HIGH));
  EXPECT_EQ(dg->rebuild_speed, static_cast<uint32_t>(zvapi::RBS_HIGH));

  dg->sync_pos_pinned = true;
  dg->sync_pos = 1234;
  // The pin protects only the position: the flags are still cleared and the rebuilding member
  // still comes online.
  dg->finish_sync();
  EXPECT_EQ(dg->sync_pos, 1234u);  // pinned by the service
  EXPECT_EQ(dg->flags & (kInit | kZero | kResync), 0u);
  EXPECT_EQ(members[2]->state, zvapi::PDS_ONLINE);
  EXPECT_EQ(members[2]->rebuild_pos, kSyncDone);
  // An evaluation would clear the pin; none has run since it was set, so the test clears it and
  // finishes again to see the position move.
  dg->sync_pos_pinned = false;
  dg->finish_sync();
  EXPECT_EQ(dg->sync_pos, kSyncDone);

  dg->refresh_state();
  EXPECT_EQ(dg->state, zvapi::DGS_OPTIMAL);
  // Optimal, no check running: a new speed waits for the next launch.
  EXPECT_FALSE(dg->set_rebuild_speed(zvapi::RBS_LOW));
  // Byte 5 is the check policy in the current record of group 0, not the pending one at 1152. LOW
  // was stored by the call before, so NORMAL is again a change, and the running check makes it one
  // the GPU must hear of.
  m.ipc_page.bytes()[5] = 2;  // a check runs on group 0 in the current table
  EXPECT_TRUE(dg->set_rebuild_speed(zvapi::RBS_NORMAL));
}

TEST(DriveGroupSync, FlushVwcSkipsInactiveAndReportsFailures) {
  RaidTestMachine m(no_disks());
  auto members = fake_members(m, 2);
  auto dg = build(m, zvapi::DGM_RAID1, members, 0, zvapi::DGIT_DEFAULT, false, kSyncDone);
  LogCapture log;
  // Fake drives report their cache as off: nothing to flush.
  EXPECT_EQ(dg->flush_vwc(), 0);
  // The members are handled in parallel, so their lines may come in either order; each is looked
  // for by itself.
  EXPECT_TRUE(log.contains("debug DG0: PD0 vwc not enabled; skip flush"));
  EXPECT_TRUE(log.contains("debug DG0: PD1 vwc not enabled; skip flush"));
}

}  // namespace
}  // namespace zolva
