// Virtual drives of a group: creation checks and block accounting, lookup by block, VD size
// alignment, the name hash, the identity numbers, and start / resume / stop as the simulated
// kernel driver decodes them.
#include "zolvaserver/raid/virtual_drive.h"

#include <gtest/gtest.h>

#include "zolvaapi.pb.h"
#include "zolvaserver/events/zolva_event_db.h"
#include "zolvaserver/raid/drive_group.h"
#include "zolvaserver/raid/log_capture.h"
#include "zolvaserver/raid/physical_drive.h"
#include "zolvaserver/raid/testing/raid_test_machine.h"

namespace zolva {
namespace {

using testing::no_disks;
using testing::RaidMachineOptions;
using testing::RaidTestMachine;
using DriveRef = std::shared_ptr<ZolvaPhysicalDrive>;

// Builds group 0 directly from n fake drives, without starting it in the simulated driver. Tests
// that expect a VD start to succeed therefore call start_dg first. The default sync position is
// kSyncDone; passing 0 together with an init or resync flag gives a group that is still working.
std::unique_ptr<ZolvaDriveGroup> fake_group(RaidTestMachine& m, int32_t mode, int n,
                                            uint32_t flags = 0, uint64_t blocks = 100000,
                                            uint64_t sync_pos = kSyncDone) {
  std::vector<DriveRef> members;
  for (int i = 0; i < n; ++i) {
    auto pd = m.make_drive(m.fake_config(i, 1 << 20));
    pd->bind_dg(0, false);
    members.push_back(pd);
  }
  return std::make_unique<ZolvaDriveGroup>(0, mode, blocks, std::move(members), m.context(), flags,
                                           5, sync_pos, zvapi::RBS_NORMAL);
}

// A request that passes the field checks of create_vd, so a test can spoil one field at a time.
// NQN and uuid differ by id, while the serial is the same for all VDs.
zvapi::VirtualDriveConfig vd_entry(int32_t vd_id, uint64_t offset, uint64_t blocks) {
  zvapi::VirtualDriveConfig e;
  e.set_dg_id(0);
  e.set_vd_id(vd_id);
  e.set_nqn("nqn.2021-01.com.zolva:vd" + std::to_string(vd_id));
  e.set_model("Zolva VD");
  // Sixteen digits, the longest serial that parse_vd_serial accepts, with each byte distinct so
  // that a swapped byte shows.
  e.set_serial("0123456789ABCDEF");
  e.set_fw_rev("1.0");
  e.set_block_offset(offset);
  e.set_block_num(blocks);
  e.set_uuid(100 + vd_id);
  return e;
}

TEST(VirtualDriveIdentity, SerialGivesEui64AndNguid) {
  uint64_t s = 0;
  ASSERT_TRUE(parse_vd_serial("0123456789ABCDEF", s));
  EXPECT_EQ(s, 0x0123456789ABCDEFull);
  // The low 40 bits, 67 89 AB CD EF, end the EUI-64; the upper bytes 01 23 45 appear only in the
  // NGUID, just before the EUI-64 copy.
  EXPECT_EQ(vd_eui64(s), (std::array<uint8_t, 8>{0x65, 0xA1, 0xD3, 0x67, 0x89, 0xAB, 0xCD, 0xEF}));
  EXPECT_EQ(vd_nguid(s), (std::array<uint8_t, 16>{0x00, 0xAB, 0xCD, 0xEF, 0x00, 0x01, 0x23, 0x45,
                                                  0x65, 0xA1, 0xD3, 0x67, 0x89, 0xAB, 0xCD, 0xEF}));
  // In turn: no digits, 17 digits, a letter past F, a sign, and a prefix whose x is not a digit.
  for (const char* bad : {"", "12345678901234567", "12G4", "-1", "0x12"}) {
    EXPECT_FALSE(parse_vd_serial(bad, s)) << bad;
  }
  // Lower-case digits and short serials are accepted too.
  ASSERT_TRUE(parse_vd_serial("ff", s));
  EXPECT_EQ(s, 255u);
}

// Each case breaks one rule of create_vd and is told apart by its log text, since all refusals
// return nullptr. The checks on the map and the three counters show that nothing was changed
// before the refusal.
TEST(VirtualDriveCreate, RefusalsChangeNothing) {
  RaidTestMachine m(no_disks());
  auto dg = fake_group(m, zvapi::DGM_RAID5, 3, 0, 1000);
  struct Case {
    const char* name;
    zvapi::VirtualDriveConfig entry;
    const char* log;
  };
  std::vector<Case> cases;
  auto e = vd_entry(0, 0, 10);
  // One character over the limit of 222; the model below is likewise one over its 40.
  e.set_nqn(std::string(223, 'n'));
  cases.push_back({"nqn of 223", e, "error create_vd: Invalid nvme name size"});
  e = vd_entry(0, 0, 10);
  e.set_model(std::string(41, 'm'));
  cases.push_back({"model of 41", e, "error create_vd: Invalid nvme name size"});
  e = vd_entry(0, 0, 10);
  e.set_fw_rev("");
  cases.push_back({"empty firmware", e, "error create_vd: Invalid nvme name size"});
  e = vd_entry(0, 0, 10);
  e.set_serial("not-hex");
  cases.push_back({"serial not hex", e, "error DG0: VD0 serial not-hex is not a hexadecimal"});
  // The group has no head stripe and no VD, so the only offset it accepts is 0.
  cases.push_back({"offset", vd_entry(0, 5, 10), "error DG0: VD0 block offset 5 != 0"});
  cases.push_back({"id 8", vd_entry(8, 0, 10), "error DG0: VD id 8 is outside 0..7"});
  // One block more than the 1000 the group has.
  cases.push_back({"too large", vd_entry(0, 0, 1001), "does not fit in 1000 free blocks"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    EXPECT_EQ(dg->create_vd(c.entry), nullptr);
    EXPECT_TRUE(log.contains(c.log)) << log.text();
    EXPECT_TRUE(dg->vds.empty());
    EXPECT_EQ(dg->free_block_num, 1000u);
    EXPECT_EQ(dg->used_block_num, 0u);
    EXPECT_EQ(dg->last_vd_id, -1);
  }
  // The longest NQN allowed, which also shows that the earlier refusals left the group usable.
  auto ok = vd_entry(0, 0, 10);
  ok.set_nqn(std::string(222, 'n'));
  EXPECT_NE(dg->create_vd(ok), nullptr);
  // The same id again is refused.
  EXPECT_EQ(dg->create_vd(vd_entry(0, 10, 10)), nullptr);
}

TEST(VirtualDriveCreate, EndToEndAccountingLookupAndDelete) {
  RaidTestMachine m(no_disks());
  auto dg = fake_group(m, zvapi::DGM_RAID5, 3, zvapi::DGF_SKIP_HEAD_STRIPE, 1000);
  // Three RAID5 drives hold two data members, so the head stripe takes blocks 0 and 1 and the
  // first VD has to start at 2.
  ASSERT_EQ(dg->used_block_num, 2u);
  LogCapture log;
  ZolvaVirtualDrive* v0 = dg->create_vd(vd_entry(0, 2, 100));
  ASSERT_TRUE(v0);
  EXPECT_TRUE(log.contains("info DG0: Create VD0 start, VD0 size: 100 blocks, 409600 bytes"));
  EXPECT_TRUE(log.contains("info VD0: offb 2 lenb 100"));
  // 1000 - 2 - 100 = 898 blocks, times 4096 is 3678208 bytes.
  EXPECT_TRUE(log.contains("info DG0: Create VD0 end, DG0 free: 898 blocks, 3678208 bytes"));
  EXPECT_EQ(v0->key, 0u);
  EXPECT_EQ(v0->owner, dg.get());
  EXPECT_FALSE(v0->started);
  // VD0 covers 2..101, so this one starts at 102 and the used space ends at 152.
  ZolvaVirtualDrive* v1 = dg->create_vd(vd_entry(1, 102, 50));
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1->key, 1u);
  EXPECT_EQ(dg->used_block_num, 152u);
  EXPECT_EQ(dg->free_block_num, 848u);
  EXPECT_EQ(dg->last_vd_id, 1);

  EXPECT_EQ(dg->find_vd_by_block(0), nullptr);  // head stripe
  EXPECT_EQ(dg->find_vd_by_block(2), v0);
  EXPECT_EQ(dg->find_vd_by_block(101), v0);
  EXPECT_EQ(dg->find_vd_by_block(102), v1);
  EXPECT_EQ(dg->find_vd_by_block(151), v1);
  EXPECT_EQ(dg->find_vd_by_block(152), nullptr);  // free space after the last VD
  EXPECT_EQ(dg->find_vd(1), v1);
  EXPECT_EQ(dg->find_vd(2), nullptr);

  // -1 is the -kEperm that delete_vd and check_vd return for an unknown id.
  EXPECT_EQ(dg->delete_vd(5), -1);
  EXPECT_TRUE(log.contains("error DG0: Can not remove nonexistent VD5"));
  EXPECT_EQ(dg->check_vd(5), -1);
  EXPECT_EQ(dg->stop_vd_by_id(5).status, StopVdResult::Status::kNoSuchVd);
  EXPECT_TRUE(log.contains("error DG0: Can not stop nonexistent VD5"));

  // Out of order: the space of VD0 is not handed out again while VD1 stays.
  EXPECT_EQ(dg->delete_vd(0), 0);
  // VD1 still ends at 102 + 50 = 152, so deleting VD0 gives back nothing.
  EXPECT_EQ(dg->used_block_num, 152u);
  EXPECT_EQ(dg->free_block_num, 848u);
  EXPECT_EQ(dg->last_vd_id, 1);
  // Block 2 lies in the hole, but the next VD has to start at 152.
  EXPECT_EQ(dg->create_vd(vd_entry(0, 2, 10)), nullptr);

  EXPECT_EQ(dg->delete_vd(1), 0);
  // With no VD left only the head stripe stays used: 998 * 4096 = 4087808.
  EXPECT_TRUE(log.contains("info DG0: Delete VD1 end, DG free = 4087808 bytes"));
  EXPECT_EQ(dg->used_block_num, 2u);
  EXPECT_EQ(dg->free_block_num, 998u);
  EXPECT_EQ(dg->last_vd_id, -1);
}

TEST(VirtualDriveSize, AlignAndNameHash) {
  RaidTestMachine m(no_disks());
  auto r5 = fake_group(m, zvapi::DGM_RAID5, 4);
  LogCapture log;
  // Four RAID5 drives have three data members, so the unit is 3 * 4096 = 12288 bytes, or 3 blocks.
  EXPECT_EQ(align_vd_size(*r5, 1), 3u);
  EXPECT_TRUE(log.contains("info Align VD size from 1 bytes to 12288 bytes"));
  EXPECT_EQ(align_vd_size(*r5, 12288 * 2), 6u);
  // A size that is already aligned is not logged.
  EXPECT_FALSE(log.contains("from 24576"));

  // Fixed GUIDs on three members make the hashed text known in full, so the expected value can be
  // worked out independently.
  r5->members.resize(3);
  r5->members[0]->guid = "zolva.fake:a";
  r5->members[1]->guid = "zolva.fake:b";
  r5->members[2]->guid = "zolva.fake:c";
  // FNV-1a 64 of "4zolva.fake:azolva.fake:bzolva.fake:c3100".
  EXPECT_EQ(r5->vd_name_hash(3, 100), "86A57F2EF534FACA");
  // The next group takes the same id 0 and drive numbers, so this one is destroyed first.
  r5.reset();

  auto r10 = fake_group(m, zvapi::DGM_RAID10, 4);
  // Both results need a unit of 16384 bytes: one byte more goes from 4 blocks to 8.
  // data_pd_count() thus gives 4 for a four-drive RAID10, the mirror copies included.
  EXPECT_EQ(align_vd_size(*r10, 16384), 4u);
  EXPECT_EQ(align_vd_size(*r10, 16385), 8u);
}

// The decoded VD create of the driver's journal, the last one.
nlohmann::json last_vd_create(const RaidTestMachine& m) {
  auto lines = m.ioctls("IOCTL_VD_CREATE");
  EXPECT_FALSE(lines.empty());
  // EXPECT_FALSE does not end the function, so the empty case is handled again before back(),
  // which is undefined on an empty vector.
  return lines.empty() ? nlohmann::json() : lines.back()["result"];
}

TEST(VirtualDriveDriver, TransferLimitsOfEachMode) {
  struct Case {
    int32_t mode;
    int n;
    uint32_t max_kib, mdts, parity, redundant;
  };
  // RAID5 on 4 drives has k = 3: 124 * 3 = 372 KiB, exponent 8 - 2 = 6 and parity word 2. RAID6 on
  // 6 has k = 4 and gives 496 and 3. Striping multiplies 128 KiB by the drives, so 20 drives would
  // reach 2560 and are capped at 2048, while a mirror stays at 128 whatever its size.
  const Case cases[] = {
      {zvapi::DGM_RAID5, 4, 372, 6, 2, 1},  {zvapi::DGM_RAID6, 6, 496, 6, 3, 1},
      {zvapi::DGM_RAID0, 8, 1024, 8, 0, 0}, {zvapi::DGM_RAID0, 20, 2048, 9, 0, 0},
      {zvapi::DGM_RAID1, 2, 128, 5, 0, 1},  {zvapi::DGM_RAID10, 4, 512, 7, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    SCOPED_TRACE(c.n);
    RaidTestMachine m(no_disks());
    auto dg = fake_group(m, c.mode, c.n);
    // The driver has to know the group before it accepts a VD of it.
    ASSERT_EQ(dg->start_dg(), 0);
    ZolvaVirtualDrive* v = dg->create_vd(vd_entry(0, 0, 64));
    ASSERT_TRUE(v);
    ASSERT_EQ(dg->start_vd(*v), 0);
    const auto r = last_vd_create(m);
    EXPECT_EQ(r["max_transfer_kib"], c.max_kib);
    EXPECT_EQ(r["mdts"], c.mdts);
    EXPECT_EQ(r["parity_data"], c.parity);
    EXPECT_EQ(r["redundant"], c.redundant);
    // The group was built without forcing this mode, and the payload carries the inverted flag.
    EXPECT_EQ(r["no_forced_dblfwd"], 1);
    EXPECT_EQ(dg->stop_vd(*v), 0);
    EXPECT_EQ(dg->stop_dg(), 0);
  }
}

// Runs one VD through its whole life in three group states. Start marks the group online in all of
// them, but resume sends 0 while it resynchronises. The number of journal lines shows which calls
// reached the driver.
TEST(VirtualDriveDriver, StartResumeStopAndReadyMarks) {
  struct Case {
    uint32_t flags;
    int32_t state;
    int start_mark, resume_mark;
  };
  const Case cases[] = {
      {0, zvapi::DGS_OPTIMAL, 1, 1},
      {zvapi::DGF_INIT, zvapi::DGS_INIT, 1, 1},
      {zvapi::DGF_RESYNC, zvapi::DGS_RESYNC, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    RaidTestMachine m(no_disks());
    // Sync position 0 keeps the init and resync groups in those states.
    auto dg = fake_group(m, zvapi::DGM_RAID5, 3, c.flags, 100000, 0);
    ASSERT_EQ(dg->state, c.state);
    ASSERT_EQ(dg->start_dg(), 0);
    ZolvaVirtualDrive* v = dg->create_vd(vd_entry(0, 0, 256));
    ASSERT_TRUE(v);
    LogCapture log;
    ASSERT_EQ(dg->start_vd(*v), 0) << log.text();
    EXPECT_TRUE(v->started);
    EXPECT_TRUE(log.contains("info DG0: Start VD0 end, NQN nqn.2021-01.com.zolva:vd0"));
    const auto r = last_vd_create(m);
    EXPECT_EQ(r["online"], c.start_mark);
    EXPECT_EQ(r["offset_blocks"], 0);
    EXPECT_EQ(r["length_blocks"], 256);
    EXPECT_EQ(r["nqn"], "nqn.2021-01.com.zolva:vd0");
    // Space padding fills the fields to 40, 20 and 8 characters.
    EXPECT_EQ(r["model"], "Zolva VD" + std::string(32, ' '));
    EXPECT_EQ(r["serial"], "0123456789ABCDEF    ");
    EXPECT_EQ(r["firmware"], "1.0     ");
    EXPECT_EQ(r["eui64"], "65a1d36789abcdef");
    EXPECT_EQ(r["nguid"], "00abcdef0001234565a1d36789abcdef");

    EXPECT_EQ(dg->start_vd(*v), 0);  // already started: nothing sent
    EXPECT_TRUE(log.contains("warning DG0: VD0 already started"));
    EXPECT_EQ(m.ioctls("IOCTL_VD_CREATE").size(), 1u);

    ASSERT_EQ(dg->resume_vd(*v), 0);
    auto resumes = m.ioctls("IOCTL_VD_RESUME");
    ASSERT_EQ(resumes.size(), 1u);
    EXPECT_EQ(resumes[0]["result"]["state_flag"], c.resume_mark);
    EXPECT_EQ(resumes[0]["result"]["vd_key"], 0);

    // The VD is running but has no stripe cache, so it counts as idle without dmsetup being asked.
    EXPECT_EQ(dg->check_vd(0), 0);
    warn_if_vd_running(*v);
    EXPECT_TRUE(log.contains("error DG0: Destroying running VD0!!!!!!!!!!!!!!!!"));
    EXPECT_TRUE(dg->stop_vd_by_id(0).ok());
    EXPECT_FALSE(v->started);
    EXPECT_EQ(dg->stop_vd(*v), 0);
    EXPECT_TRUE(log.contains("warning DG0: VD0 has not started yet"));
    // Two stops, one destroy: the second call found started already false.
    EXPECT_EQ(m.ioctls("IOCTL_VD_DESTROY").size(), 1u);
    EXPECT_EQ(dg->resume_vd(*v), 0);  // not started: nothing sent
    EXPECT_EQ(m.ioctls("IOCTL_VD_RESUME").size(), 1u);
  }
}

// Covers starts that leave started false: two are skipped with result 0, and one is refused by the
// driver with a negative result.
TEST(VirtualDriveDriver, SkippedStartsAndDriverErrors) {
  RaidTestMachine m(no_disks());
  auto dg = fake_group(m, zvapi::DGM_RAID5, 3, zvapi::DGF_INIT | zvapi::DGF_ZERO_INIT, 100000, 0);
  ZolvaVirtualDrive* v = dg->create_vd(vd_entry(0, 0, 256));
  ASSERT_TRUE(v);
  LogCapture log;
  EXPECT_EQ(dg->start_vd(*v), 0);
  EXPECT_TRUE(log.contains("info DG0: Skip start VD0 in state init(ZERO)"));
  EXPECT_FALSE(v->started);

  // The group is not in the driver: the create fails and the VD stays stopped.
  dg->flags = 0;
  dg->refresh_state();
  // start_dg was never called, so the driver knows no group to attach the VD to.
  EXPECT_LT(dg->start_vd(*v), 0);
  EXPECT_TRUE(log.contains("error DG0: Can not start VD0: -5"));
  EXPECT_FALSE(v->started);

  // An offline group starts nothing.
  dg->members[0]->update_pd_state(kPdModeMissing);
  // RAID5 survives one missing member; the second takes the group offline.
  dg->members[1]->update_pd_state(kPdModeMissing);
  dg->refresh_state();
  EXPECT_EQ(dg->start_vd(*v), 0);
  EXPECT_TRUE(log.contains("warning DG0: Cannot start VD0 in state offline"));
}

TEST(VirtualDriveState, StateDisplayPathAndReadOnly) {
  RaidTestMachine m(no_disks());
  auto dg = fake_group(m, zvapi::DGM_RAID1, 2);
  ZolvaVirtualDrive* v = dg->create_vd(vd_entry(0, 0, 100));
  ZolvaVirtualDrive* c = dg->create_vd(vd_entry(1, 100, 100));
  ASSERT_TRUE(v && c);
  // An up group serves only the VDs the driver has started; zero initialisation shows itself.
  EXPECT_EQ(vd_state(*v), zvapi::DGS_OFFLINE);
  // With this flag set a VD that is not started shows the group's own state instead of offline.
  dg->flags |= zvapi::DGF_ZERO_INIT;
  EXPECT_EQ(vd_state(*v), dg->state);
  dg->flags &= ~static_cast<uint32_t>(zvapi::DGF_ZERO_INIT);
  // The flag is set by hand because vd_state reads only the records, so no driver is needed here.
  v->started = c->started = true;
  EXPECT_EQ(vd_state(*v), zvapi::DGS_OPTIMAL);
  v->started = c->started = false;
  EXPECT_EQ(vd_dev_path(*v), "N/A");  // no disk carries the NQN
  EXPECT_EQ(vd_display_path(*v), "N/A");

  // The pair is linked in both directions: v finds its cache through cache_vd, and c is recognised
  // as a cache by cached_vd.
  v->cache_vd = c;
  c->cached_vd = v;
  EXPECT_EQ(vd_display_path(*c), "= Stripe Cache =");
  EXPECT_EQ(vd_display_path(*v), "");
  v->started = true;
  v->stripe_cache_active = true;
  EXPECT_EQ(vd_display_path(*v), "/dev/mapper/dg0vd0");

  // The cache's state shows through when it is not optimal: a cache not started, or its group's.
  EXPECT_EQ(vd_state(*v), zvapi::DGS_OFFLINE);
  // v itself has been started since the path check, so only the cache's flag changes the result.
  c->started = true;
  EXPECT_EQ(vd_state(*v), zvapi::DGS_OPTIMAL);
  // A mirror with one drive left is degraded but still up, so the started VDs show that state and
  // not offline.
  dg->members[1]->update_pd_state(kPdModeMissing);
  dg->refresh_state();
  ASSERT_EQ(dg->state, zvapi::DGS_DEGRADED);
  EXPECT_EQ(vd_state(*v), zvapi::DGS_DEGRADED);

  LogCapture log;
  // No disk carries either NQN, so both switches fail, yet the flag is set and the event is
  // written.
  dg->set_readonly(true);
  EXPECT_TRUE(dg->flags & zvapi::DGF_READONLY);
  EXPECT_TRUE(log.contains("warning Failed to set readonly true of DG0/VD0"));
  EXPECT_TRUE(log.contains("warning Failed to set readonly true of DG0/VD1"));
  dg->set_readonly(false);
  EXPECT_FALSE(dg->flags & zvapi::DGF_READONLY);
  std::vector<EventRecord> rows;
  auto db = ZolvaEventDB::GetInstance();
  ASSERT_TRUE(db);
  ASSERT_EQ(db->list_events(0, ~0ull >> 1, 0, rows), 0);
  std::vector<int64_t> codes;
  for (const auto& r : rows)
    if (r.event_type == 20035 || r.event_type == 20036) {
      codes.push_back(r.event_type);
      EXPECT_EQ(r.event_keys.at("dg_id"), "0");
    }
  // Exactly one event per call, on before off; rows of other types are skipped above.
  EXPECT_EQ(codes, (std::vector<int64_t>{20035, 20036}));
}

// A VD behind a stripe cache is idle only when `dmsetup info` succeeds (exit code 0) and
// answers the open count 0; a failing tool is busy whatever it printed.
TEST(VirtualDriveBusy, ACacheTargetIsIdleOnlyWhenTheToolSucceedsWithZero) {
  RaidMachineOptions o = no_disks();
  // Prepares the answer of dmsetup for one VD's target, so the command text has to match what
  // dm_target_busy builds.
  auto info = [](int vd, const char* out, int code) {
    return nlohmann::json{
        {"match", "dmsetup info -c -o open --noheadings /dev/mapper/dg0vd" + std::to_string(vd)},
        {"stdout", out},
        {"exit_code", code}};
  };
  // VD0 is idle, VD1 prints 0 but exits with 1, and VD2 is open twice.
  o.host_json = {{"commands", nlohmann::json::array(
                                  {info(0, "0\n", 0), info(1, "0\n", 1), info(2, "2\n", 0)})}};
  RaidTestMachine m(o);
  auto dg = fake_group(m, zvapi::DGM_RAID5, 3);
  std::vector<ZolvaVirtualDrive*> vds;
  for (int i = 0; i < 4; ++i) {
    vds.push_back(dg->create_vd(vd_entry(i, 10 * i, 10)));
    ASSERT_TRUE(vds.back());
    // Without this check_vd_busy would return 0 before looking at the cache, and the busy cases
    // could not show.
    vds.back()->started = true;
  }
  // -16 is -kEbusy.
  const int expected[] = {0, -16, -16};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // VD3 stands in as the cache of all three; the check only needs the pointer to be set and asks
    // for the target named after the cached VD.
    vds[i]->cache_vd = vds[3];
    vds[i]->stripe_cache_active = true;
    EXPECT_EQ(dg->check_vd_busy(*vds[i]), expected[i]);
  }
}

}  // namespace
}  // namespace zolva
