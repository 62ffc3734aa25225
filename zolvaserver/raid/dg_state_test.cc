// The state evaluation wired into ZolvaDriveGroup: stored state and flags, state events, stale
// marking, and the layout record as the emulated GPU decodes it (DgRecordView); the group's
// queue-pair entries.
#include <gtest/gtest.h>

#include <cstring>

#include "simhost/gpu/queue_kernels.h"
#include "zolvaapi.pb.h"
#include "zolvaserver/events/zolva_event_db.h"
#include "zolvaserver/gpu/dma_space.h"
#include "zolvaserver/raid/drive_group.h"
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

// The constructor already evaluates the group, so state, event and layout record can be checked
// right after this call. The drives are shared: a test that keeps its own copy of the vector
// changes the same drives the group sees. The size 4000 and sync_pos come back in the record as
// size_blocks and resume_sector.
std::unique_ptr<ZolvaDriveGroup> group(RaidTestMachine& m, int32_t id, int32_t mode,
                                       std::vector<DriveRef> members, uint32_t flags = 0,
                                       uint64_t sync_pos = kSyncDone) {
  return std::make_unique<ZolvaDriveGroup>(id, mode, 4000, std::move(members), m.context(), flags,
                                           9, sync_pos, zvapi::RBS_NORMAL);
}

// Copies the record out of the page, so a view does not follow later changes and has to be taken
// again after each publish. Records are 288 bytes apart: the one of group 1 starts at 1152 + 288 =
// 1440.
simhost::gpu::DgRecordView record(const RaidTestMachine& m, int id) {
  simhost::gpu::DgRecordView v;
  std::memcpy(v.b, m.ipc_page.bytes() + 1152 + 288 * id, sizeof v.b);
  return v;
}

// (code, st_old) of every stored event of group `dg_id`'s states, oldest first.
std::vector<std::pair<int64_t, std::string>> dg_events(const std::string& dg_id) {
  std::vector<EventRecord> rows;
  auto db = ZolvaEventDB::GetInstance();
  EXPECT_TRUE(db);
  if (!db) return {};
  // The upper bound is the largest signed 64-bit number, 2^63 - 1.
  EXPECT_EQ(db->list_events(0, ~0ull >> 1, 0, rows), 0);
  std::vector<std::pair<int64_t, std::string>> out;
  for (const auto& r : rows) {
    // Keeps the nine drive-group state codes, 20000 to 20008.
    if (r.event_type < 20000 || r.event_type > 20008) continue;
    auto it = r.event_keys.find("dg_id");
    if (it == r.event_keys.end() || it->second != dg_id) continue;
    out.emplace_back(r.event_type, r.event_keys.at("st_old"));
  }
  return out;
}

// Changes only the drive. The group notices at its next evaluation, so tests call refresh_state
// afterwards or build the group later.
void go_missing(const DriveRef& pd) {
  pd->update_pd_state(kPdModeMissing);
}
// Where the drive ends up depends on its stale mark: an unmarked one is online again, a marked one
// starts rebuilding.
void come_back(const DriveRef& pd) {
  pd->update_pd_state(kPdModeRevive);
}

TEST(DgState, FirstEvaluationRecordsOneEventAndRepeatsRecordNone) {
  RaidTestMachine m(no_disks());
  auto dg = group(m, 2, zvapi::DGM_RAID5, fake_members(m, 3, 2));
  EXPECT_EQ(dg->state, zvapi::DGS_OPTIMAL);
  EXPECT_EQ(dg_events("2"), (std::vector<std::pair<int64_t, std::string>>{{20005, "unknown"}}));
  // Set by hand to show that the evaluation clears it.
  dg->sync_pos_pinned = true;
  dg->refresh_state();
  dg->refresh_state();
  EXPECT_FALSE(dg->sync_pos_pinned);
  // Still the one event from construction: both repeats found optimal again.
  EXPECT_EQ(dg_events("2").size(), 1u);
}

TEST(DgState, LayoutRecordAsTheGpuReadsIt) {
  RaidTestMachine m(no_disks());
  auto members = fake_members(m, 3);
  auto dg = group(m, 0, zvapi::DGM_RAID5, members, zvapi::DGF_READONLY, 4242);
  const auto v = record(m, 0);
  EXPECT_EQ(v.b[0], zvapi::DGM_RAID5);
  EXPECT_EQ(v.state(), zvapi::DGS_OPTIMAL);
  EXPECT_EQ(v.members(), 3u);
  EXPECT_EQ(v.size_blocks(), 4000u);
  EXPECT_EQ(v.resume_sector(), 4242u);
  EXPECT_EQ(v.b[5], 0);                  // no check running
  EXPECT_EQ(v.b[6] & 1, 1);              // read-only
  EXPECT_EQ(v.b[7], 0);                  // no zero init
  EXPECT_EQ(v.b[8], zvapi::RBS_NORMAL);  // speed
  for (unsigned i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(v.member_instance(i), static_cast<unsigned>(members[i]->instance));
    EXPECT_EQ(v.member_state(i), static_cast<unsigned>(zvapi::PDS_ONLINE));
    // Member entries are 8 bytes each and follow a 32-byte head, so member 2 starts at byte 48.
    const unsigned char* e = v.b + 32 + 8 * i;
    EXPECT_EQ(e[2], zvapi::PDT_FAKE);
    EXPECT_EQ(e[3], (9 & 0xF) | (9 * 16 & 0xFF));  // qlen 9, LBA shift 9
    // Both halves of the byte hold 9: 9 | 144 = 153.
    uint32_t nsid = 0;
    std::memcpy(&nsid, e + 4, 4);
    EXPECT_EQ(nsid, 1u);
  }
}

TEST(DgState, ZeroInitPublishesFullSpeedAndARunningCheckItsPosition) {
  RaidTestMachine m(no_disks());
  auto dg = group(m, 1, zvapi::DGM_RAID1, fake_members(m, 2, 1),
                  zvapi::DGF_INIT | zvapi::DGF_ZERO_INIT, 0);
  auto v = record(m, 1);
  EXPECT_EQ(v.state(), zvapi::DGS_INIT);
  EXPECT_EQ(v.b[7], 1);
  // The group was made with RBS_NORMAL; zero init overrides the published speed until its flag is
  // gone.
  EXPECT_EQ(v.b[8], 16);
  EXPECT_EQ(v.resume_sector(), 0u);

  // Ends the init by hand. The group must be evaluated again before publishing, or the record
  // would still carry the init state.
  dg->flags = 0;
  dg->update_dg_state();
  dg->publish_layout(DgCcCheck{true, zvapi::CCP_AUTO_FIX, 777});
  v = record(m, 1);
  EXPECT_EQ(v.b[5], zvapi::CCP_AUTO_FIX);
  // The position of the running check takes the place of the group's own, which is 0 here.
  EXPECT_EQ(v.resume_sector(), 777u);
  EXPECT_EQ(v.b[8], zvapi::RBS_NORMAL);

  // A check is not shown on a degraded group.
  dg->members[1]->update_pd_state(kPdModeMissing);
  dg->update_dg_state();
  ASSERT_EQ(dg->state, zvapi::DGS_DEGRADED);
  dg->publish_layout(DgCcCheck{true, zvapi::CCP_AUTO_FIX, 777});
  v = record(m, 1);
  EXPECT_EQ(v.b[5], 0);
  EXPECT_EQ(v.resume_sector(), 0u);  // the group's own position
}

TEST(DgState, OfflineGroupKeepsModeAndSizeAndMarksNobodyStale) {
  RaidTestMachine m(no_disks());
  auto members = fake_members(m, 3);
  auto dg = group(m, 0, zvapi::DGM_RAID5, members);
  // Both drives leave before the single refresh, so the group goes straight from optimal to
  // offline. A refresh in between would find it degraded and mark the first drive stale, and that
  // drive would then come back rebuilding.
  go_missing(members[0]);
  go_missing(members[1]);
  dg->refresh_state();
  EXPECT_EQ(dg->state, zvapi::DGS_OFFLINE);
  const auto v = record(m, 0);
  // A group that is not up publishes a member count of 0, while mode and size stay readable.
  EXPECT_EQ(v.members(), 0u);
  EXPECT_EQ(v.b[0], zvapi::DGM_RAID5);
  EXPECT_EQ(v.size_blocks(), 4000u);
  EXPECT_FALSE(members[0]->flags & zvapi::PDF_DEGRADED);
  EXPECT_FALSE(members[1]->flags & zvapi::PDF_DEGRADED);

  come_back(members[0]);
  come_back(members[1]);
  dg->refresh_state();
  EXPECT_EQ(dg->state, zvapi::DGS_OPTIMAL);  // no rebuild
  EXPECT_EQ(members[0]->state, zvapi::PDS_ONLINE);
  EXPECT_EQ(record(m, 0).members(), 3u);
  // No degraded event stands between optimal and offline, which confirms the direct step.
  EXPECT_EQ(dg_events("0"), (std::vector<std::pair<int64_t, std::string>>{
                                {20005, "unknown"}, {20001, "optimal"}, {20005, "offline"}}));
}

TEST(DgState, MemberThatLeftARunningGroupComesBackRebuilding) {
  RaidTestMachine m(no_disks());
  auto members = fake_members(m, 3);
  auto dg = group(m, 0, zvapi::DGM_RAID5, members);
  go_missing(members[2]);
  // One member out leaves RAID5 up but degraded, and that is when the evaluation lists the absent
  // member to be marked stale.
  dg->refresh_state();
  EXPECT_EQ(dg->state, zvapi::DGS_DEGRADED);
  EXPECT_TRUE(members[2]->flags & zvapi::PDF_DEGRADED);
  EXPECT_EQ(members[2]->rebuild_pos, 0u);
  EXPECT_EQ(record(m, 0).member_state(2), static_cast<unsigned>(zvapi::PDS_MISSING));

  come_back(members[2]);
  // The drive chooses rebuilding by itself from its mark, before the group is evaluated again.
  EXPECT_EQ(members[2]->state, zvapi::PDS_REBUILD);
  dg->refresh_state();
  EXPECT_EQ(dg->state, zvapi::DGS_RECOVERY);
  EXPECT_EQ(record(m, 0).member_state(2), static_cast<unsigned>(zvapi::PDS_REBUILD));
}

// A group in rescue mode whose rebuilding member has no valid copy to be rebuilt from shows
// the member offline to the GPU, says why, and logs the change once; a rebuild with a source
// is offered as in recovery.
TEST(DgState, RescueRebuildWithoutASourceIsNotOffered) {
  LogCapture log;
  RaidTestMachine m(no_disks());
  auto r1 = fake_members(m, 2);
  auto dg = group(m, 0, zvapi::DGM_RAID1, r1);
  r1[0]->set_marker(zvapi::PDM_OFFLINE);
  // The group is still up here, so this refresh marks the first drive stale.
  dg->refresh_state();
  r1[1]->set_marker(zvapi::PDM_BAD);
  dg->refresh_state();
  // Failed needs both members stale; with one of them current the group would only be offline.
  ASSERT_EQ(dg->state, zvapi::DGS_FAILED);
  // Lifts the hold that the failure put on the group, so that its members are evaluated again.
  dg->flags |= zvapi::DGF_RESCUE;
  r1[0]->set_marker(zvapi::PDM_ONLINE);
  dg->refresh_state();
  // The second refresh finds the same situation and must not repeat the warning, which is counted
  // below.
  dg->refresh_state();
  ASSERT_EQ(dg->state, zvapi::DGS_RESCUE);
  ASSERT_EQ(r1[0]->state, zvapi::PDS_REBUILD);
  // Only the published record says offline; the drive itself stays in the rebuild state.
  EXPECT_EQ(record(m, 0).member_state(0), static_cast<unsigned>(zvapi::PDS_OFFLINE));
  EXPECT_EQ(dg->rebuild_hold_reason(r1[0]->pd_id),
            "not started: no member of DG0 holds a valid copy");
  // This drive is out but not rebuilding, so there is no held rebuild to explain.
  EXPECT_EQ(dg->rebuild_hold_reason(r1[1]->pd_id), "");
  const std::string warning = "DG0: PD" + std::to_string(r1[0]->pd_id) +
                              " rebuild not started: no member of DG0 holds a valid copy";
  EXPECT_EQ(log.count(spdlog::level::warn, warning), 1u) << log.text();

  auto r5 = fake_members(m, 3);
  auto dg5 = group(m, 1, zvapi::DGM_RAID5, r5, zvapi::DGF_RESCUE | zvapi::DGF_INCONSISTENT);
  // Bad and then good leaves the drive rebuilding, without a group refresh in between. The two
  // other members are online, and 3 - 1 = 2 valid copies are enough for a source.
  r5[2]->set_marker(zvapi::PDM_BAD);
  r5[2]->set_marker(zvapi::PDM_GOOD);
  dg5->refresh_state();
  ASSERT_EQ(dg5->state, zvapi::DGS_RESCUE);
  ASSERT_EQ(r5[2]->state, zvapi::PDS_REBUILD);
  EXPECT_EQ(record(m, 1).member_state(2), static_cast<unsigned>(zvapi::PDS_REBUILD));
  EXPECT_EQ(dg5->rebuild_hold_reason(r5[2]->pd_id), "");
}

TEST(DgState, FlagChangesOfTheEvaluationAreStored) {
  RaidTestMachine m(no_disks());
  // RAID1 with one member gone under resync: degraded, the resync is dropped.
  auto r1 = fake_members(m, 2);
  // Gone before the group exists, so the first evaluation, in the constructor, already meets
  // resync with a single copy.
  go_missing(r1[1]);
  auto dg = group(m, 0, zvapi::DGM_RAID1, r1, zvapi::DGF_RESYNC, 0);
  EXPECT_EQ(dg->state, zvapi::DGS_DEGRADED);
  EXPECT_FALSE(dg->flags & zvapi::DGF_RESYNC);

  // RAID5 under resync with a stale member gone: failed, sticky through DGF_INCONSISTENT.
  dg.reset();
  auto r5 = fake_members(m, 3);
  r5[0]->mark_degraded_if_inactive();  // no effect while online
  go_missing(r5[0]);
  // Now it takes effect. Without the stale mark, a missing member under resync would make the
  // RAID5 group offline instead of failed.
  r5[0]->mark_degraded_if_inactive();
  auto f = group(m, 1, zvapi::DGM_RAID5, r5, zvapi::DGF_RESYNC, 0);
  EXPECT_EQ(f->state, zvapi::DGS_FAILED);
  EXPECT_TRUE(f->flags & zvapi::DGF_INCONSISTENT);
  EXPECT_FALSE(f->flags & zvapi::DGF_RESYNC);
  EXPECT_EQ(record(m, 1).members(), 0u);
  come_back(r5[0]);
  // The members are all online again, but DGF_INCONSISTENT keeps the evaluation from reading them.
  f->refresh_state();
  EXPECT_EQ(f->state, zvapi::DGS_FAILED);  // stays failed
  f->flags |= zvapi::DGF_RESCUE;
  f->refresh_state();
  EXPECT_EQ(f->state, zvapi::DGS_RESCUE);
}

TEST(DgQueues, GroupEntriesFillTheirSlotsOfTheTable) {
  RaidTestMachine m(RaidMachineOptions{.nvme_count = 0, .scsi_count = 0});  // GPU and DMA space
  ASSERT_TRUE(m.dma);
  auto dg = group(m, 3, zvapi::DGM_RAID1, fake_members(m, 2, 3));
  const DmaRecord db = m.dma->dg_doorbell_page(3);
  // Fills the page with a pattern so that the zero check below proves the setup cleared it.
  std::memset(reinterpret_cast<void*>(db.host), 0xAB, 4096);
  // Puts the table in a known state: kSetUp reads 0xFF in entries that nobody has filled.
  reset_nvme_qps();
  // The 7 is there to show that setup adds to the set and does not replace it.
  std::set<unsigned> changed{7};
  setup_dg_queues(*dg, *m.dma, changed);
  // The 128 entries of the group plus the 7.
  EXPECT_EQ(changed.size(), 129u);
  EXPECT_EQ(*changed.rbegin(), 2591u);
  // Group 3 starts at 2080 + 384 = 2464 and ends at 2591. The set is sorted, so the 7 comes first
  // and 2464 second.
  EXPECT_EQ(*std::next(changed.begin()), 2080u + 128 * 3);
  const unsigned char* page = reinterpret_cast<const unsigned char*>(db.host);
  // ASSERT stops at the first wrong byte instead of reporting up to 4096 of them.
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(page[i], 0) << i;
  const unsigned char* last = nvme_qps().data() + 2591 * 128;
  // Queue ids count from 1 within the group, so the last of its 128 entries has id 128.
  EXPECT_EQ(load_le<uint16_t>(last, qp::kQueueId), 128);
  EXPECT_EQ(last[qp::kSetUp], 1);
  EXPECT_EQ(load_le<uint64_t>(last, qp::kSqPhys), m.dma->dg_sq_area(3, 128).physical);
  // Each queue id has two 4-byte doorbells, which puts the submission doorbell of id 128 at byte
  // 1024 of the page.
  EXPECT_EQ(load_le<uint64_t>(last, qp::kSqDbHost), db.host + 2 * 128 * 4);
  // Entries of other groups are untouched.
  EXPECT_EQ(nvme_qps()[2079 * 128 + qp::kSetUp], 0xFF);
}

TEST(DgQueues, AGroupWithoutATableWritesNoEntry) {
  RaidTestMachine m(RaidMachineOptions{.nvme_count = 0, .scsi_count = 0});  // GPU and DMA space
  ASSERT_TRUE(m.dma);
  auto dg = group(m, 3, zvapi::DGM_RAID1, fake_members(m, 2, 3));
  // Takes the table away after construction; setup must then leave both the entries and the set
  // alone.
  dg->qp_table = nullptr;
  reset_nvme_qps();
  std::set<unsigned> changed;
  setup_dg_queues(*dg, *m.dma, changed);
  EXPECT_TRUE(changed.empty());
  EXPECT_EQ(nvme_qps()[2591 * 128 + qp::kSetUp], 0xFF);
}

}  // namespace
}  // namespace zolva
