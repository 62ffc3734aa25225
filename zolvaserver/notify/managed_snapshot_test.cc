/*
 * Tests the snapshot builder against an in-memory source. Each builder test fills the public
 * fields of a FakeSnapshot, runs one or more fill functions into a fresh reply and compares the
 * result. The helpers dg() and pd() derive uuids from ids, so an expected value such as 1002 can
 * be traced to group 2. The last test also calls valid_utf8 directly and sends a reply through
 * serialisation and parsing.
 */
#include "zolvaserver/notify/managed_snapshot.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>

namespace zolva {
namespace {

// Answers from fields that a test sets directly. It enforces none of the ordering that
// SnapshotSource promises: drives and groups come back in the order the test stored them.
class FakeSnapshot : public SnapshotSource {
 public:
  bool is_ready = true;
  std::vector<SnapshotDrive> pds;
  std::vector<SnapshotDriveGroup> dgs;
  int16_t rebuilding = -1;
  std::set<int32_t> cc_running_dgs, cc_error_dgs;
  std::map<std::string, std::set<int32_t>> spares;
  // Guids in the order numa_node was asked, so a test can also prove that a drive was not queried.
  std::vector<std::string> numa_queries;
  SnapshotCC settings;

  bool ready() override { return is_ready; }
  std::vector<SnapshotDrive> drives() override { return pds; }
  std::vector<SnapshotDriveGroup> drive_groups() override { return dgs; }
  int16_t rebuilding_dg_id() override { return rebuilding; }
  bool cc_running(int32_t id) override { return cc_running_dgs.count(id) != 0; }
  int32_t numa_node(const SnapshotDrive& pd) override {
    numa_queries.push_back(pd.guid);
    // An empty dev_path plays the failed query; any other path is on node 1.
    return pd.dev_path.empty() ? -1 : 1;
  }
  int hotspare_dgs(const std::string& guid, std::set<int32_t>& ids) override {
    auto it = spares.find(guid);
    // A guid absent from `spares` is no spare, and `ids` stays untouched.
    if (it == spares.end()) return -2;
    ids = it->second;
    return 0;
  }
  std::string vd_dev_path(const SnapshotDriveGroup&, const SnapshotVirtualDrive& vd) override {
    // Id 0 has a device path and other ids have none, so one group with two virtual drives covers
    // both answers.
    return vd.id == 0 ? "\\\\.\\PHYSICALDRIVE3" : "N/A";
  }
  int32_t vd_state(const SnapshotDriveGroup& dg, const SnapshotVirtualDrive&) override {
    return dg.state;
  }
  SnapshotCC cc() override { return settings; }
  bool dg_cc_error(int32_t id) override { return cc_error_dgs.count(id) != 0; }
};

// Builds an optimal group with uuid 1000 + id and member uuids counted from 100 * id: id 1 with
// two members gives uuid 1001 and members 100 and 101. The other fields keep their defaults.
SnapshotDriveGroup dg(int32_t id, int32_t mode, uint64_t blocks, size_t members) {
  SnapshotDriveGroup g;
  g.id = id;
  g.uuid = 1000 + id;
  g.mode = mode;
  g.state = zvapi::DGS_OPTIMAL;
  g.blocks = blocks;
  for (size_t i = 0; i < members; ++i) g.member_uuids.push_back(100 * id + i);
  return g;
}

// Builds a drive with uuid 500 + id. Its dev_path is never empty, so the fake reports node 1 for
// it unless the test clears the path.
SnapshotDrive pd(int32_t id, const std::string& guid, int32_t dg_id, int32_t state,
                 int32_t type = zvapi::PDT_NVME_PCI) {
  SnapshotDrive d;
  d.id = id;
  d.uuid = 500 + id;
  d.guid = guid;
  d.dg_id = dg_id;
  d.state = state;
  d.type = type;
  d.dev_path = "\\\\?\\pci#" + guid;
  return d;
}

TEST(ManagedSnapshot, NotReadyLeavesEverythingEmpty) {
  FakeSnapshot source;
  source.is_ready = false;
  // A drive is present, so an empty reply can only come from the readiness check.
  source.pds.push_back(pd(0, "a", -1, zvapi::PDS_UNCONFIGURED_GOOD));
  zvapiv2::ManagedResourcesInfo reply;
  fill_managed_resources(source, &reply);
  // Zero bytes also rules out an empty cc_info, whose tag and length alone would take space.
  EXPECT_EQ(reply.ByteSizeLong(), 0u);
  EXPECT_FALSE(reply.has_cc_info());
}

// With no drives or groups at all, cc_info must still appear, with the settings copied and an idle
// task under key 0.
TEST(ManagedSnapshot, EmptyReadyServiceHasCcInfoWithTaskZero) {
  FakeSnapshot source;
  source.settings.schedule_mode = zvapi::CCS_DAILY;
  source.settings.schedule_base_epoch = 1700000000;
  zvapiv2::ManagedResourcesInfo reply;
  fill_managed_resources(source, &reply);
  EXPECT_EQ(reply.pds_size(), 0);
  ASSERT_TRUE(reply.has_cc_info());
  EXPECT_EQ(reply.cc_info().setting().schedule_mode(), zvapi::CCS_DAILY);
  EXPECT_EQ(reply.cc_info().setting().schedule_base_epoch(), 1700000000);
  ASSERT_EQ(reply.cc_info().cur_tasks().size(), 1u);
  EXPECT_EQ(reply.cc_info().cur_tasks().count(0), 1u);
  EXPECT_FALSE(reply.cc_info().cur_tasks().at(0).running());
}

// Five drives each take a different path through fill_managed_pds: rebuilding in a known group,
// member of an unknown group, SCSI, global spare and dedicated spare.
TEST(ManagedSnapshot, DrivesFieldByField) {
  FakeSnapshot source;
  source.dgs = {dg(0, zvapi::DGM_RAID5, 1000, 4), dg(2, zvapi::DGM_RAID1, 1000, 2)};
  source.dgs[0].sync_end = 2664;  // the group's own figure is the rebuild's end
  source.rebuilding = 0;
  SnapshotDrive rebuilding = pd(1, "nqn.b", 0, zvapi::PDS_REBUILD);
  rebuilding.rebuild_pos = 64;
  rebuilding.flags = 64;  // locating
  rebuilding.smart_percentage_used = 7;
  rebuilding.smart_critical_warning = 2;
  // Names group 3 while only 0 and 2 exist, so its group lookup returns null.
  SnapshotDrive orphan = pd(2, "nqn.c", 3, zvapi::PDS_ONLINE);
  orphan.dev_path.clear();  // its NUMA query fails
  // Online and with a device path, so only its type can keep it from a NUMA query.
  SnapshotDrive scsi = pd(3, "wwid.d", -1, zvapi::PDS_ONLINE, zvapi::PDT_SCSI);
  SnapshotDrive global = pd(4, "nqn.e", -1, zvapi::PDS_HOTSPARE);
  SnapshotDrive dedicated = pd(5, "nqn.f", -1, zvapi::PDS_HOTSPARE);
  source.pds = {rebuilding, orphan, scsi, global, dedicated};
  // The 0 beside -1 must not show up in the list of hotspares.
  source.spares["nqn.e"] = {-1, 0};
  source.spares["nqn.f"] = {2, 0, 9};  // 9: no such drive group

  zvapiv2::ManagedResourcesInfo reply;
  fill_managed_pds(source, &reply);
  ASSERT_EQ(reply.pds_size(), 5);
  const auto& r = reply.pds(0);
  EXPECT_EQ(r.uuid(), 501u);
  EXPECT_EQ(r.dg_uuid(), 1000u);
  // The end is group 0's sync_end, because the drive is in PDS_REBUILD and its group is found.
  EXPECT_EQ(r.rebuild_end_pos(), 2664u);
  EXPECT_EQ(r.rebuild_cur_pos(), 64u);
  EXPECT_EQ(r.rebuilding_dg_id(), 0);
  EXPECT_EQ(r.rebuilding_dg_uuid(), 1000u);
  EXPECT_EQ(r.dg_state(), zvapi::DGS_OPTIMAL);
  EXPECT_TRUE(r.is_locating());
  EXPECT_EQ(r.wearout(), 7);
  EXPECT_EQ(r.critical_warning(), 2);
  EXPECT_EQ(r.numa_node(), 1);

  const auto& o = reply.pds(1);
  EXPECT_EQ(o.dg_id(), 3);
  EXPECT_EQ(o.dg_uuid(), 0u);
  EXPECT_EQ(o.dg_state(), 0);
  // Not rebuilding, so the end position is the "none" value.
  EXPECT_EQ(o.rebuild_end_pos(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(o.numa_node(), -1);
  EXPECT_EQ(reply.pds(2).numa_node(), -1);
  // "nqn.c" was asked and failed, whereas "wwid.d" is missing: both report -1, but only this list
  // tells the two cases apart.
  EXPECT_EQ(source.numa_queries, (std::vector<std::string>{"nqn.b", "nqn.c", "nqn.e", "nqn.f"}));

  EXPECT_TRUE(reply.pds(3).is_global_hotspare());
  EXPECT_EQ(reply.pds(3).hotspares_size(), 0);
  EXPECT_FALSE(reply.pds(4).is_global_hotspare());
  // Stored as {2, 0, 9}, the set iterates as 0, 2, 9; the first two map to 1000 and 1002, and 9 is
  // dropped.
  EXPECT_EQ(std::vector<uint64_t>(reply.pds(4).hotspares().begin(), reply.pds(4).hotspares().end()),
            (std::vector<uint64_t>{1000, 1002}));

  // The drive is still in PDS_REBUILD here: the rebuilding group comes from the source's own
  // answer, not from drive states.
  source.rebuilding = -1;
  zvapiv2::ManagedResourcesInfo idle;
  fill_managed_pds(source, &idle);
  EXPECT_EQ(idle.pds(0).rebuilding_dg_id(), -1);
  EXPECT_EQ(idle.pds(0).rebuilding_dg_uuid(), 0u);
}

TEST(ManagedSnapshot, DriveGroupsAndVirtualDrives) {
  FakeSnapshot source;
  SnapshotDriveGroup g = dg(1, zvapi::DGM_RAID1, 1000, 2);
  g.sync_end = 8000;
  g.rebuild_speed = zvapi::RBS_HIGH;
  g.vd_num = 2;
  g.sync_pos = 10;
  // Member order is id, dg_id, uuid, blocks.
  g.vds = {{0, 1, 70, 100}, {1, 1, 71, 200}};
  source.dgs = {g};
  source.cc_running_dgs = {1};
  zvapiv2::ManagedResourcesInfo reply;
  fill_managed_dgs(source, &reply);
  fill_managed_vds(source, &reply);
  ASSERT_EQ(reply.dgs_size(), 1);
  const auto& d = reply.dgs(0);
  EXPECT_EQ(d.sync_end_pos(), 8000u);
  EXPECT_EQ(d.sync_cur_pos(), 10u);
  EXPECT_TRUE(d.cc_running());
  EXPECT_FALSE(d.cc_error());
  EXPECT_TRUE(d.cur_vwc());
  EXPECT_TRUE(d.saved_vwc());
  // rebuild_speed, five fixed speeds and two "DISABLE" entries make eight.
  EXPECT_EQ(d.attrs().size(), 8u);
  EXPECT_EQ(d.attrs().at("rebuild_speed"), "high");
  EXPECT_EQ(d.attrs().at("cc_speed"), "normal");
  EXPECT_EQ(d.attrs().at("spdk_bdev"), "DISABLE");
  EXPECT_EQ(std::vector<uint64_t>(d.pd_uuids().begin(), d.pd_uuids().end()),
            (std::vector<uint64_t>{100, 101}));
  ASSERT_EQ(reply.vds_size(), 2);
  EXPECT_EQ(reply.vds(0).dev_path(), "\\\\.\\PHYSICALDRIVE3");
  EXPECT_EQ(reply.vds(1).dev_path(), "N/A");
  // 1000 + 1, the uuid of the group that holds the virtual drive.
  EXPECT_EQ(reply.vds(1).dg_uuid(), 1001u);
  EXPECT_EQ(reply.vds(1).block_num(), 200u);
  EXPECT_EQ(reply.vds(1).vd_state(), zvapi::DGS_OPTIMAL);
}

// Three sub-tasks go in and one comes out: group 0 still exists, group 2 does not, and group 1
// exists under another uuid than the one checked.
TEST(ManagedSnapshot, ConsistencyCheckSkipsVanishedDriveGroups) {
  FakeSnapshot source;
  source.dgs = {dg(0, zvapi::DGM_RAID1, 10, 2), dg(1, zvapi::DGM_RAID1, 10, 2)};
  source.settings.excluded_dg_ids = {1, 3};
  source.settings.cur_task.set_running(true);
  source.settings.cur_task.set_cur_idx(1);
  auto* a = source.settings.cur_task.add_sub_tasks();
  // No dg_uuid is set, so this sub-task is matched by its id alone.
  a->set_dg_id(0);
  a->set_cur_pos(5);
  auto* b = source.settings.cur_task.add_sub_tasks();
  b->set_dg_id(2);  // deleted since
  auto* c = source.settings.cur_task.add_sub_tasks();
  c->set_dg_id(1);
  c->set_dg_uuid(999);  // DG1 deleted since and made again (uuid 1001)
  zvapiv2::ManagedResourcesInfo reply;
  fill_managed_cc(source, &reply);
  const auto& s = reply.cc_info().setting();
  EXPECT_EQ(std::vector<uint32_t>(s.excluded_dg_ids().begin(), s.excluded_dg_ids().end()),
            (std::vector<uint32_t>{1, 3}));
  // Group 3 does not exist, so only group 1 contributes a uuid although both ids are listed.
  EXPECT_EQ(std::vector<uint64_t>(s.excluded_dg_uuids().begin(), s.excluded_dg_uuids().end()),
            (std::vector<uint64_t>{1001}));
  const auto& task = reply.cc_info().cur_tasks().at(0);
  EXPECT_TRUE(task.running());
  EXPECT_EQ(task.cur_idx(), 1);
  ASSERT_EQ(task.sub_tasks_size(), 1);
  // The stored sub-task had uuid 0; the reply carries that of the live group.
  EXPECT_EQ(task.sub_tasks(0).dg_uuid(), 1000u);
  EXPECT_EQ(task.sub_tasks(0).cur_pos(), 5u);
}

TEST(ManagedSnapshot, InvalidUtf8IsReplacedSoTheReplyParses) {
  EXPECT_EQ(valid_utf8("ok \xc3\xa9"), "ok \xc3\xa9");
  // The literal is split because "\xffb" would be read as one longer hex escape.
  EXPECT_EQ(valid_utf8("a\xff"
                       "b"),
            "a\xef\xbf\xbd"
            "b");
  // A lead byte that needs one more byte, at the end of the text.
  EXPECT_EQ(valid_utf8("\xc3"), "\xef\xbf\xbd");
  // 0xED allows a second byte up to 0x9F only, so 0xA0 fails it; A0 and 80 then fail as lead
  // bytes, giving one replacement per byte.
  EXPECT_EQ(valid_utf8("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // surrogate
  FakeSnapshot source;
  SnapshotDrive bad = pd(0, "nqn.\xfe", -1, zvapi::PDS_UNCONFIGURED_GOOD, zvapi::PDT_SCSI);
  bad.model = "Model\x80X";
  source.pds = {bad};
  zvapiv2::ManagedResourcesInfo reply, parsed;
  fill_managed_resources(source, &reply);
  // The round trip checks what a receiver sees, not just the fields in memory.
  ASSERT_TRUE(parsed.ParseFromString(reply.SerializeAsString()));
  EXPECT_EQ(parsed.pds(0).model(), "Model\xef\xbf\xbdX");
  EXPECT_EQ(parsed.pds(0).guid(), "nqn.\xef\xbf\xbd");
}

}  // namespace
}  // namespace zolva
