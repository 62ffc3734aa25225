/*
 * Runs HotspareTable against fake drives and checks the three maps together with the flag and
 * state on each drive. The fixture makes the drives and keeps them by guid, which is the map
 * load() needs; add_pd() and assign_pd() get a drive directly. Tests that check messages create a
 * LogCapture before the call they watch, since only what is logged during its life is kept.
 */
#include "zolvaserver/raid/hotspare_table.h"

#include <gtest/gtest.h>

#include "zolvaapi.pb.h"
#include "zolvaserver/raid/log_capture.h"
#include "zolvaserver/raid/physical_drive.h"
#include "zolvaserver/raid/testing/raid_test_machine.h"

namespace zolva {
namespace {

class HotspareTableTest : public ::testing::Test {
 protected:
  HotspareTableTest() : machine_(options()) {}

  // The machine starts without NVMe drives, SCSI drives or a GPU, so a test works with just the
  // drives it makes itself.
  static testing::RaidMachineOptions options() {
    testing::RaidMachineOptions o;
    o.nvme_count = 0;
    o.scsi_count = 0;
    o.with_gpu = false;
    return o;
  }

  // A fake drive of `sects` usable sectors whose guid is "zolva.fake:" + name.
  std::shared_ptr<ZolvaPhysicalDrive> drive(const std::string& name, uint64_t sects) {
    // The counter gives each fake drive its own id; the guid is then replaced by a readable one,
    // which lets a test decide the guid order by name.
    zvapi::PhysicalDriveConfig c = machine_.fake_config(next_id_++, sects);
    c.set_guid("zolva.fake:" + name);
    auto d = machine_.make_drive(c);
    // load() finds drives through this map. A second drive of the same name would replace the
    // first one's entry.
    drives_[d->guid] = d;
    return d;
  }

  // Declared before drives_, so it is destroyed after the map has let go of its drives.
  testing::RaidTestMachine machine_;
  HotspareTable::DriveMap drives_;
  int32_t next_id_ = 0;
};

TEST_F(HotspareTableTest, LoadFillsTheTableAndMarksTheSpares) {
  auto a = drive("a", 8000), b = drive("b", 8000), c = drive("c", 8000);
  // Shows that the state checked below is the work of load().
  ASSERT_NE(a->state, zvapi::PDS_HOTSPARE);
  zvapi::ZolvaConfig config;
  (*config.mutable_hotspares())[-1].add_pd_guids(b->guid);
  auto& one = (*config.mutable_hotspares())[1];
  // Group 1 gets c before a; the table's sets are ordered, so the configuration's order leaves no
  // trace.
  one.add_pd_guids(c->guid);
  one.add_pd_guids(a->guid);
  one.add_pd_guids("zolva.fake:gone");
  (*config.mutable_hotspares())[2].add_pd_guids(b->guid);

  HotspareTable t;
  LogCapture log;
  t.load(config, drives_);
  // The text is matched as written, level included: a change to the message in load() has to be
  // made here too.
  EXPECT_TRUE(log.contains("debug hotpare for dg 1: zolva.fake:c"));
  EXPECT_TRUE(log.contains("zolva.fake:gone"));
  // b counts once although the pool and group 2 both name it; the guid without a drive does not
  // count.
  EXPECT_EQ(t.all_spares.size(), 3u);
  EXPECT_EQ(t.dg_spares.at(1), (std::set<std::string>{a->guid, c->guid}));
  EXPECT_EQ(t.pd_dgs.at(b->guid), (std::set<int32_t>{-1, 2}));
  EXPECT_FALSE(t.pd_dgs.count("zolva.fake:gone"));
  for (const auto& d : {a, b, c}) {
    EXPECT_TRUE(d->flags & zvapi::PDF_HOTSPARE);
    EXPECT_EQ(d->state, zvapi::PDS_HOTSPARE);
  }
  std::set<int32_t> dgs;
  EXPECT_EQ(t.dgs_of_pd(b->guid, dgs), 0);
  EXPECT_EQ(dgs, (std::set<int32_t>{-1, 2}));
  // dgs still holds b's groups from the call above, so a write on failure would show.
  EXPECT_EQ(t.dgs_of_pd("zolva.fake:none", dgs), -2);
  EXPECT_EQ(dgs, (std::set<int32_t>{-1, 2}));  // untouched
}

TEST_F(HotspareTableTest, AGroupMemberNamedAsASpareIsNotUsedAsOne) {
  auto member = drive("m", 8000), spare = drive("s", 8000);
  // Bound to group 0 before the load, which is where the DG0 in the expected message comes from.
  member->bind_dg(0, false);
  zvapi::ZolvaConfig config;
  (*config.mutable_hotspares())[-1].add_pd_guids(member->guid);
  (*config.mutable_hotspares())[-1].add_pd_guids(spare->guid);
  HotspareTable t;
  LogCapture log;
  t.load(config, drives_);
  EXPECT_TRUE(log.contains("Hotspare zolva.fake:m of DG-1 is a member of DG0; not used as a spare"))
      << log.text();
  EXPECT_EQ(t.all_spares.size(), 1u);
  EXPECT_TRUE(t.all_spares.count(spare->guid));
  EXPECT_FALSE(member->flags & zvapi::PDF_HOTSPARE);
  EXPECT_EQ(member->state, zvapi::PDS_ONLINE);
}

TEST_F(HotspareTableTest, ChooseKeepsDedicatedSparesApartFromTheGlobalPool) {
  auto small = drive("small", 800), big = drive("big", 80000);
  HotspareTable t;
  t.add_pd(small, {1});
  t.add_pd(big, {kGlobalSpareDg});
  // The leftover guid shows that choose() empties the set once it has a set of spares to go
  // through, even when it then returns -2.
  std::set<std::string> out = {"stale"};
  // Group 1's dedicated spare is too small: no candidate, although the global one would fit.
  EXPECT_EQ(t.choose(1, 8000, out), -2);
  EXPECT_TRUE(out.empty());
  // Group 0 has none of its own: the global pool.
  EXPECT_EQ(t.choose(0, 8000, out), 0);
  EXPECT_EQ(out, (std::set<std::string>{big->guid}));
  // Group 1's set emptied by a removal: the global pool again.
  t.remove_pd(small->guid);
  // remove_pd() leaves the group's entry with an empty set, and choose() treats that like no
  // entry.
  EXPECT_TRUE(t.dg_spares.count(1));
  EXPECT_EQ(t.choose(1, 8000, out), 0);
  EXPECT_EQ(out, (std::set<std::string>{big->guid}));
  // No global pool at all: -2 and the set untouched.
  HotspareTable empty;
  out = {"kept"};
  EXPECT_EQ(empty.choose(0, 1, out), -2);
  EXPECT_EQ(out, (std::set<std::string>{"kept"}));
}

TEST_F(HotspareTableTest, ChooseOffersQualifyingSparesInByteOrder) {
  // In byte order '0' (0x30) comes before 'B' (0x42) and 'B' before 'a' (0x61); an order that
  // ignores case would put a first.
  auto lower = drive("a", 8000), upper = drive("B", 8000), gone = drive("0", 8000);
  HotspareTable t;
  t.add_pd(lower, {3});
  t.add_pd(upper, {3});
  t.add_pd(gone, {3});
  // The drive goes missing after it was added, so it is still in the table and only its state
  // rules it out.
  gone->update_pd_state(kPdModeMissing);
  ASSERT_EQ(gone->state, zvapi::PDS_MISSING);
  std::set<std::string> out;
  LogCapture log;
  EXPECT_EQ(t.choose(3, 8000, out), 0);
  EXPECT_EQ(std::vector<std::string>(out.begin(), out.end()),
            (std::vector<std::string>{"zolva.fake:B", "zolva.fake:a"}));
  // Each spare is logged as it is weighed, the rejected one as well, with the values that decided.
  EXPECT_TRUE(log.contains("debug hotspare zolva.fake:0: state missing sects 8000 required 8000"));
  EXPECT_TRUE(log.contains("debug hotspare zolva.fake:B: state hotspare sects 8000 required 8000"));
}

TEST_F(HotspareTableTest, RemoveDgKeepsSparesThatServeOthers) {
  auto shared = drive("shared", 8000), only = drive("only", 8000);
  HotspareTable t;
  t.add_pd(shared, {1, 2});
  t.add_pd(only, {1});
  t.remove_dg(1);
  // remove_dg() erases the group's entry itself, where remove_pd() only empties the set.
  EXPECT_FALSE(t.dg_spares.count(1));
  EXPECT_EQ(t.pd_dgs.at(shared->guid), (std::set<int32_t>{2}));
  EXPECT_EQ(shared->state, zvapi::PDS_HOTSPARE);
  EXPECT_FALSE(t.all_spares.count(only->guid));
  EXPECT_FALSE(t.pd_dgs.count(only->guid));
  EXPECT_FALSE(only->flags & zvapi::PDF_HOTSPARE);
  EXPECT_NE(only->state, zvapi::PDS_HOTSPARE);
  t.remove_dg(7);  // no entry: nothing
  EXPECT_EQ(t.all_spares.size(), 1u);
}

TEST_F(HotspareTableTest, AddRemoveAndSave) {
  auto a = drive("a", 8000), b = drive("b", 8000);
  HotspareTable t;
  t.add_pd(a, {2, 1});
  t.add_pd(a, {kGlobalSpareDg});  // adds to what it serves
  t.add_pd(b, {1});
  EXPECT_EQ(t.pd_dgs.at(a->guid), (std::set<int32_t>{-1, 1, 2}));

  // Group 3 is not in the table: save() has to drop it, because it rewrites the map instead of
  // merging into it.
  zvapi::ZolvaConfig config;
  (*config.mutable_hotspares())[3].add_pd_guids("zolva.fake:old");
  t.save(config);
  // The entries are -1, 1 and 2, the groups a serves; b only adds to group 1.
  ASSERT_EQ(config.hotspares_size(), 3);
  EXPECT_FALSE(config.hotspares().count(3));
  EXPECT_EQ(config.hotspares().at(1).pd_guids_size(), 2);
  EXPECT_EQ(config.hotspares().at(1).pd_guids(0), a->guid);
  EXPECT_EQ(config.hotspares().at(1).pd_guids(1), b->guid);

  // The last dedicated spare of group 1 goes: group 1 is still written, without guids.
  t.remove_pd(a->guid);
  t.remove_pd(b->guid);
  t.remove_pd(b->guid);  // no spare any more: nothing
  EXPECT_FALSE(a->flags & zvapi::PDF_HOTSPARE);
  EXPECT_NE(a->state, zvapi::PDS_HOTSPARE);
  EXPECT_TRUE(t.all_spares.empty());
  EXPECT_TRUE(t.pd_dgs.empty());
  t.save(config);
  ASSERT_TRUE(config.hotspares().count(1));
  EXPECT_EQ(config.hotspares().at(1).pd_guids_size(), 0);
  // The pool's set is empty by now too and is written in the same way.
  EXPECT_TRUE(config.hotspares().count(-1));

  // Loading what was saved gives the same table back.
  t.add_pd(b, {kGlobalSpareDg, 2});
  t.save(config);
  HotspareTable again;
  again.load(config, drives_);
  // Group 1's empty set is in no drive's groups, so it cannot make the two maps differ.
  EXPECT_EQ(again.pd_dgs, t.pd_dgs);
  EXPECT_EQ(again.dg_spares.at(2), (std::set<std::string>{b->guid}));
  EXPECT_EQ(again.all_spares.size(), 1u);
}

TEST_F(HotspareTableTest, AssignReplacesTheGroupsAndKeepsTheSpareASpareThroughout) {
  auto a = drive("a", 8000);
  HotspareTable t;
  t.assign_pd(a, {kGlobalSpareDg});  // a drive that is no spare becomes one
  EXPECT_EQ(a->state, zvapi::PDS_HOTSPARE);
  // Created after the first assignment, so the log covers just the two changes of groups.
  LogCapture log;
  t.assign_pd(a, {0, 2});
  EXPECT_EQ(t.pd_dgs.at(a->guid), (std::set<int32_t>{0, 2}));
  // at() throws when the entry is gone, so this also checks that the emptied pool keeps its entry.
  EXPECT_FALSE(t.dg_spares.at(kGlobalSpareDg).count(a->guid));
  EXPECT_TRUE(t.dg_spares.at(2).count(a->guid));
  t.assign_pd(a, {kGlobalSpareDg});
  EXPECT_EQ(t.pd_dgs.at(a->guid), (std::set<int32_t>{kGlobalSpareDg}));
  EXPECT_FALSE(t.dg_spares.at(0).count(a->guid));
  // No state change on the way: nothing says it left the spares.
  EXPECT_EQ(a->state, zvapi::PDS_HOTSPARE);
  EXPECT_EQ(log.text().find("unconfigured good"), std::string::npos) << log.text();
  EXPECT_EQ(t.all_spares.size(), 1u);
}

}  // namespace
}  // namespace zolva
