/*
 * Exercises the array's bookkeeping on fake drives, without real hardware: reservations, commits,
 * replacements, deletions, group choices and the ends of a change. A drive takes the same path in
 * most tests: reserve fills an entry, build makes the drive from it, and commit_drive enters it
 * into both the array and the store. Tests also write to the store directly to set up a drive or
 * group that is stored but not served. Refusals are compared by code and exact text, so a change
 * of wording or of the order of checks shows up here. Tests that put bare groups into the array
 * clear them before they end.
 */
#include "zolvaserver/raid/raid_array.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "zolvaapi.pb.h"
#include "zolvaserver/base/enum_text.h"
#include "zolvaserver/raid/drive_group.h"
#include "zolvaserver/raid/hotspare_table.h"
#include "zolvaserver/raid/physical_drive.h"
#include "zolvaserver/raid/testing/raid_test_machine.h"
#include "zolvaserver/raid/zolva_config.h"

namespace zolva {

// The set-up's way to the array's groups (groups of no object, to fill the count).
struct RaidArrayTestAccess {
  // The analysis is switched off because the map is reached without the lock annotations being
  // met; the tests use it from their single thread.
  static RaidArray::DgMap& groups(RaidArray& array) ABSL_NO_THREAD_SAFETY_ANALYSIS {
    return array.dg_map_;
  }
};

namespace {

// Each test gets a fresh machine, store and array, so ids start from 0 and nothing is stored yet.
class RaidArrayTest : public ::testing::Test {
 protected:
  // The array takes the store and the machine's context, so both are declared before it and are
  // destroyed after it.
  RaidArrayTest()
      : machine_(options()),
        store_(std::make_shared<ZolvaConfig>()),
        array_(store_, machine_.context()) {}

  static testing::RaidMachineOptions options() {
    testing::RaidMachineOptions o;
    // With no drives of the machine's own, the drives in a test are those it makes itself.
    o.nvme_count = 0;
    o.scsi_count = 0;
    o.with_gpu = false;
    return o;
  }

  // reserve_drive of fake drive `name` ("zolva.fake:" + name) at `id` (-1: the lowest free).
  Refusal reserve(const std::string& name, int32_t id, zvapi::PhysicalDriveConfig& entry,
                  uint64_t uuid = 0) {
    // A uuid of 0 asks the array to draw one; the first test checks that the entry then holds a
    // nonzero value.
    PdAddRecord record;
    record.pd_id = id;
    record.uuid = uuid;
    return array_.reserve_drive("zolva.fake:" + name, zvapi::PDT_FAKE, 0, record, entry);
  }

  // The fake drive of a reserved entry, as a creation builds it.
  std::shared_ptr<ZolvaPhysicalDrive> build(const zvapi::PhysicalDriveConfig& entry) {
    // The machine's fake settings are the base, but guid and uuid must come from the reserved
    // entry so that the drive matches what commit_drive enters.
    zvapi::PhysicalDriveConfig c = machine_.fake_config(entry.pd_id());
    c.set_guid(entry.guid());
    c.set_uuid(entry.uuid());
    return machine_.make_drive(c);
  }

  testing::RaidTestMachine machine_;
  // Shared with the array, so what a test writes here is seen by the array at once, and the
  // array's changes can be read back.
  std::shared_ptr<ZolvaConfig> store_;  // the array's configuration store, for set-up
  RaidArray array_;
};

TEST_F(RaidArrayTest, AReservationKeepsItsGuidAndIdFromOtherCallsUntilReleased) {
  zvapi::PhysicalDriveConfig a, b, c;
  ASSERT_TRUE(reserve("a", -1, a).ok());
  EXPECT_EQ(a.pd_id(), 0);
  EXPECT_EQ(a.guid(), "zolva.fake:a");
  EXPECT_NE(a.uuid(), 0u);
  // Made, not stored: the configuration does not know the drive before its commit.
  EXPECT_TRUE(store_->conf().pd_map_v3().empty());

  // Both requests clash with the reservation of "a" while nothing is stored: the first by its
  // guid, the second by its id 0.
  struct Case {
    const char* name;
    int32_t id;
    ArrayCode code;
    const char* text;
  };
  for (const Case& k : {
           Case{"a", -1, ArrayCode::kFailedPrecondition,
                "Device zolva.fake:a is being created (duplicated operation)."},
           Case{"b", 0, ArrayCode::kAlreadyExists, "PD0 already exists"},
       }) {
    zvapi::PhysicalDriveConfig entry;
    const Refusal r = reserve(k.name, k.id, entry);
    EXPECT_EQ(r.code, k.code) << k.name;
    EXPECT_EQ(r.text, k.text) << k.name;
  }
  ASSERT_TRUE(reserve("b", -1, b).ok());
  EXPECT_EQ(b.pd_id(), 1);  // 0 is reserved
  // Gives back guid and id together: "c" then gets 0, the lowest free id, although 1 is still
  // held, and "a" can be reserved anew under id 5.
  array_.release_drive(a);
  ASSERT_TRUE(reserve("c", -1, c).ok());
  EXPECT_EQ(c.pd_id(), 0);
  ASSERT_TRUE(reserve("a", 5, a).ok());
}

// Stored and reserved ids count towards the same limit. Ids 0 to 15 are stored and 16 to 31
// reserved, which makes 32, so the next request finds no free id.
TEST_F(RaidArrayTest, ThirtyTwoIdsStoredOrReservedLeaveNoneForAnother) {
  for (int i = 0; i < 16; ++i) {
    PdAddRecord record;
    record.pd_id = i;
    store_->add_pd("zolva.fake:s" + std::to_string(i), zvapi::PDT_FAKE, 0, record);
  }
  for (int i = 16; i < 32; ++i) {
    zvapi::PhysicalDriveConfig entry;
    ASSERT_TRUE(reserve("r" + std::to_string(i), -1, entry).ok());
    // The lowest free id skips the stored ones, so the first reservation gets 16 and each later
    // one the next number.
    EXPECT_EQ(entry.pd_id(), i);
  }
  zvapi::PhysicalDriveConfig entry;
  const Refusal r = reserve("x", -1, entry);
  EXPECT_EQ(r.code, ArrayCode::kResourceExhausted);
  EXPECT_EQ(r.text, "Exceed max PD number: 32");
}

TEST_F(RaidArrayTest, AClientsUuidMustBeADrivesAndUnused) {
  zvapi::PhysicalDriveConfig a, b;
  ASSERT_TRUE(reserve("a", -1, a).ok());
  ASSERT_TRUE(array_.commit_drive(a, build(a), "").refusal.ok());
  // Setting the lowest bit breaks the rule that the low 6 bits are 0. This value is not in use, so
  // the refusal comes from its form alone.
  Refusal r = reserve("b", -1, b, a.uuid() | 1);
  EXPECT_EQ(r.code, ArrayCode::kInvalidArgument);
  EXPECT_EQ(r.text,
            "Invalid PD uuid " + std::to_string(a.uuid() | 1) + ": its low 6 bits must be 0");
  r = reserve("b", -1, b, a.uuid());
  EXPECT_EQ(r.code, ArrayCode::kAlreadyExists);
  EXPECT_EQ(r.text, "PD uuid " + std::to_string(a.uuid()) + " is already used");
  // Reserved by another drive being built.
  const uint64_t free = a.uuid() + (2 << 22);
  ASSERT_TRUE(reserve("b", -1, b, free).ok());
  zvapi::PhysicalDriveConfig c;
  r = reserve("c", -1, c, free);
  EXPECT_EQ(r.text, "PD uuid " + std::to_string(free) + " is already used");
  // The uuid is given back with the reservation, so another drive can take it straight away.
  array_.release_drive(b);
  EXPECT_TRUE(reserve("c", -1, c, free).ok());
}

TEST_F(RaidArrayTest, ACommitEntersTheDriveAndARefusedOneLeavesNothing) {
  zvapi::PhysicalDriveConfig a, b, c;
  ASSERT_TRUE(reserve("a", -1, a).ok());
  ASSERT_TRUE(reserve("b", -1, b).ok());
  ASSERT_TRUE(reserve("c", -1, c).ok());
  std::shared_ptr<ZolvaPhysicalDrive> pd = build(a);
  // The result also carries the queue minimum from before the commit, which uncommit_drive needs
  // at the end of this test.
  const RaidArray::DriveCommit done = array_.commit_drive(a, pd, "");
  ASSERT_TRUE(done.refusal.ok()) << done.refusal.text;
  EXPECT_EQ(array_.pds().at("zolva.fake:a"), pd);
  EXPECT_EQ(store_->conf().pd_map_v3().at(0).guid(), "zolva.fake:a");
  EXPECT_EQ(array_.drive_by_id(0), pd);
  zvapi::PhysicalDriveConfig again;
  // Once committed, the guid is refused as created and no longer as being created.
  EXPECT_EQ(reserve("a", -1, again).text, "Device zolva.fake:a has already been created");

  // Refused: the build's reason, or no drive; the reservation is given back either way.
  const RaidArray::DriveCommit locked = array_.commit_drive(b, nullptr, "b is locked");
  EXPECT_EQ(locked.refusal.code, ArrayCode::kFailedPrecondition);
  EXPECT_EQ(locked.refusal.text, "b is locked");
  const RaidArray::DriveCommit none = array_.commit_drive(c, nullptr, "");
  EXPECT_EQ(none.refusal.text, "Failed to create PD with \"zolva.fake:c\"");
  // Neither refused commit left a trace in the array or the store; "a" is still the single drive.
  EXPECT_EQ(array_.pds().size(), 1u);
  EXPECT_EQ(store_->conf().pd_map_v3().size(), 1u);
  // Succeeds only because the refused commit released both the guid "b" and id 1.
  ASSERT_TRUE(reserve("b", 1, b).ok());

  // Taken back after a failed save: as before the commit.
  array_.uncommit_drive("zolva.fake:a", 0, done.min_queue_before);
  EXPECT_TRUE(array_.pds().empty());
  EXPECT_EQ(store_->conf().pd_map_v3().count(0), 0u);
  EXPECT_EQ(array_.min_queue_count(), done.min_queue_before);
}

TEST_F(RaidArrayTest, AReplacementKeepsTheOldDriveAndTheNewGuidUntilReleased) {
  zvapi::PhysicalDriveConfig old, entry;
  ASSERT_TRUE(reserve("old", 2, old).ok());
  ASSERT_TRUE(array_.commit_drive(old, build(old), "").refusal.ok());
  PdAddRecord record;
  record.pd_id = -1;  // the old drive's id is taken
  // The uuid is in use by the old drive, yet it is accepted here: a replacement takes over id and
  // uuid, so the usual check for a used uuid must not refuse it.
  record.uuid = old.uuid();
  record.timeout_ms = 3000;
  ASSERT_TRUE(array_
                  .reserve_replacement(2, "zolva.fake:new", zvapi::PDT_FAKE, zvapi::PDF_DBLFWD,
                                       record, entry)
                  .ok());
  // The id comes from the old drive, not from the record's -1, while guid, flags and timeout come
  // from the call.
  EXPECT_EQ(entry.pd_id(), 2);
  EXPECT_EQ(entry.uuid(), old.uuid());
  EXPECT_EQ(entry.guid(), "zolva.fake:new");
  EXPECT_EQ(entry.flags(), static_cast<uint32_t>(zvapi::PDF_DBLFWD));
  EXPECT_EQ(entry.timeout_ms(), 3000u);
  // The old drive keeps its entry until the commit.
  EXPECT_EQ(store_->conf().pd_map_v3().at(2).guid(), "zolva.fake:old");
  // Two things are held at once: the old id against a second replacement, and the new guid against
  // a second build.
  EXPECT_TRUE(array_.is_being_replaced(2));
  EXPECT_TRUE(array_.is_building("zolva.fake:new"));

  struct Case {
    int32_t old_id;
    const char* guid;
    ArrayCode code;
    const char* text;
  };
  // The first case repeats the old id with a fresh guid. The other two name PD5, which does not
  // exist, and are still refused for their guid, so the guid is checked before the old drive is
  // looked up.
  for (const Case& k : {
           Case{2, "zolva.fake:other", ArrayCode::kFailedPrecondition, "PD2 is being replaced"},
           Case{5, "zolva.fake:new", ArrayCode::kFailedPrecondition,
                "Device zolva.fake:new is being created (duplicated operation)."},
           Case{5, "zolva.fake:old", ArrayCode::kAlreadyExists,
                "Device zolva.fake:old has already been created"},
       }) {
    zvapi::PhysicalDriveConfig other;
    const Refusal r =
        array_.reserve_replacement(k.old_id, k.guid, zvapi::PDT_FAKE, 0, record, other);
    EXPECT_EQ(r.code, k.code) << k.guid;
    EXPECT_EQ(r.text, k.text) << k.guid;
  }
  zvapi::PhysicalDriveConfig created;
  // A plain creation sees the guid held by a replacement, so the two paths cannot build the same
  // device at once.
  EXPECT_EQ(reserve("new", -1, created).text,
            "Device zolva.fake:new is being created (duplicated operation).");

  // Ends both holds and leaves the old drive's entry untouched, after which the same replacement
  // can be reserved again.
  array_.release_replacement(2, entry);
  EXPECT_FALSE(array_.is_being_replaced(2));
  EXPECT_FALSE(array_.is_building("zolva.fake:new"));
  EXPECT_EQ(store_->conf().pd_map_v3().at(2).guid(), "zolva.fake:old");
  EXPECT_TRUE(
      array_.reserve_replacement(2, "zolva.fake:new", zvapi::PDT_FAKE, 0, record, entry).ok());
}

TEST_F(RaidArrayTest, ABuiltDriveIsJudgedBeforeAnythingChanges) {
  zvapi::PhysicalDriveConfig a;
  ASSERT_TRUE(reserve("a", -1, a).ok());
  std::shared_ptr<ZolvaPhysicalDrive> pd = build(a);
  const std::string guid = "zolva.fake:a";
  // The build's own reason wins even though a drive was handed over.
  EXPECT_EQ(array_.built_drive_refusal(guid, pd, "a is locked").text, "a is locked");
  EXPECT_EQ(array_.built_drive_refusal(guid, nullptr, "").text,
            "Failed to create PD with \"zolva.fake:a\"");
  // A drive that was built but is missing is refused too; the same drive passes once its state is
  // good.
  pd->state = zvapi::PDS_MISSING;
  EXPECT_EQ(array_.built_drive_refusal(guid, pd, "").code, ArrayCode::kFailedPrecondition);
  pd->state = zvapi::PDS_UNCONFIGURED_GOOD;
  EXPECT_TRUE(array_.built_drive_refusal(guid, pd, "").ok());
  // Judged only: nothing is entered, the reservation stays.
  EXPECT_TRUE(array_.pds().empty());
  EXPECT_TRUE(array_.is_building(guid));
  // kMaxQueueCount is the minimum while no drive is entered, so the judged drive has not lowered
  // it.
  EXPECT_EQ(array_.min_queue_count(), kMaxQueueCount);
}

// The checks run in order: stored in the configuration, served by the array, then free of any
// group. Each refusal below is reached by meeting the checks before it.
TEST_F(RaidArrayTest, ADeletableDriveIsStoredPresentAndInNoGroup) {
  zvapi::PhysicalDriveConfig a;
  ASSERT_TRUE(reserve("a", 3, a).ok());
  std::shared_ptr<ZolvaPhysicalDrive> pd = build(a);
  ASSERT_TRUE(array_.commit_drive(a, pd, "").refusal.ok());
  std::shared_ptr<ZolvaPhysicalDrive> found;
  EXPECT_EQ(array_.deletable_drive(4, found).text, "PD4 not in zolva config");
  // An id past the 32 possible ones gets the same answer as an unused one.
  EXPECT_EQ(array_.deletable_drive(40, found).text, "PD40 not in zolva config");
  // Written to the store alone, so the drive has an entry but no object in the array.
  PdAddRecord stored_only;
  stored_only.pd_id = 7;
  store_->add_pd("zolva.fake:z", zvapi::PDT_FAKE, 0, stored_only);
  EXPECT_EQ(array_.deletable_drive(7, found).text, "PD7 not in physical_drives");
  pd->flags |= zvapi::PDF_USED;
  pd->dg_id = 2;
  EXPECT_EQ(array_.deletable_drive(3, found).text, "PD3 is still used by DG2");
  // Clearing the flag is enough although dg_id still says 2: the flag decides, and dg_id only
  // fills the text.
  pd->flags &= ~static_cast<uint32_t>(zvapi::PDF_USED);
  ASSERT_TRUE(array_.deletable_drive(3, found).ok());
  EXPECT_EQ(found, pd);
  // Takes the drive out of the array and its entry out of the store, so the same question now
  // fails at the first check.
  array_.remove_drive(3, pd);
  EXPECT_TRUE(array_.pds().empty());
  EXPECT_EQ(array_.deletable_drive(3, found).text, "PD3 not in zolva config");
}

// A served group of `n` fake drives (ids from 0) with `flags`, entered into the array.
std::shared_ptr<ZolvaDriveGroup> served_group(testing::RaidTestMachine& m, RaidArray& array,
                                              int32_t id, int n, uint32_t flags = 0) {
  std::vector<std::shared_ptr<ZolvaPhysicalDrive>> members;
  // Made by the machine directly and never reserved or committed, so these members are not among
  // the array's drives. Two groups made this way repeat the ids from 0.
  for (int i = 0; i < n; ++i) members.push_back(m.make_drive(m.fake_config(i, 1 << 20)));
  auto dg = std::make_shared<ZolvaDriveGroup>(id, zvapi::DGM_RAID1, 100000, members, m.context(),
                                              flags, 5, 0, zvapi::RBS_NORMAL);
  array.enter_group(dg);
  return dg;
}

TEST_F(RaidArrayTest, AFailedGroupEditIsCheckedInOrderAndNamesTheFlagsItMakes) {
  constexpr uint32_t kFailed = zvapi::DGF_INCONSISTENT;
  // Rescue mode is added to the failed state and does not replace it.
  constexpr uint32_t kRescued = zvapi::DGF_INCONSISTENT | zvapi::DGF_RESCUE;
  struct Case {
    const char* name;
    const char* attr;
    const char* value;
    uint32_t flags;
    ArrayCode code;
    const char* text;  // the refusal, or what `done` says
    uint32_t made;
  };
  // "rescue value first" has both a bad value and a healthy group, and the value is what gets
  // refused, so it is checked before the state. "forced online" starts from both flags and ends
  // with DGF_RESCUE alone: the inconsistent mark goes and the rescue flag stays.
  for (const Case& k : {
           Case{"rescue", "rescue_mode", "on", kFailed, ArrayCode::kOk, "rescue mode on", kRescued},
           Case{"rescue value", "rescue_mode", "off", kFailed, ArrayCode::kInvalidArgument,
                "Invalid value: off", 0},
           Case{"rescue value first", "rescue_mode", "off", 0, ArrayCode::kInvalidArgument,
                "Invalid value: off", 0},
           Case{"rescue not failed", "rescue_mode", "on", 0, ArrayCode::kFailedPrecondition,
                "DG2 is not in failed state", 0},
           Case{"rescue twice", "rescue_mode", "on", kRescued, ArrayCode::kFailedPrecondition,
                "DG2 is already in rescue mode", 0},
           Case{"forced online", "marker", "forced_online", kRescued, ArrayCode::kOk,
                "forced online", zvapi::DGF_RESCUE},
           Case{"marker value", "marker", "on", kFailed, ArrayCode::kInvalidArgument,
                "Invalid value: on", 0},
           Case{"marker not failed", "marker", "forced_online", 0, ArrayCode::kFailedPrecondition,
                "DG2 is not in failed state", 0},
       }) {
    // A group without members and with an empty context is enough, since the choice works on the
    // group's flags.
    ZolvaDriveGroup dg(2, zvapi::DGM_RAID1, 100000, {}, RaidContext{}, k.flags, 5, 0,
                       zvapi::RBS_NORMAL);
    const RaidArray::FlagsChoice choice = RaidArray::choose_failed_group_flags(dg, k.attr, k.value);
    EXPECT_EQ(choice.refusal.code, k.code) << k.name;
    // The text column serves both outcomes, the description of an accepted edit or the refusal.
    EXPECT_EQ(choice.refusal.ok() ? choice.done : choice.refusal.text, k.text) << k.name;
    if (choice.refusal.ok()) {
      EXPECT_EQ(choice.flags, k.made) << k.name;
    }
    EXPECT_EQ(dg.flags, k.flags) << k.name;  // a choice changes nothing
  }
}

TEST_F(RaidArrayTest, ARebuildSpeedIsNamedInAnyCaseAndMustChange) {
  // The group already runs at normal speed, which is what makes "Normal" a refusal below.
  ZolvaDriveGroup dg(0, zvapi::DGM_RAID1, 100000, {}, RaidContext{}, 0, 5, 0, zvapi::RBS_NORMAL);
  struct Case {
    const char* value;
    ArrayCode code;
    const char* text;
    uint32_t speed;
  };
  // The value is lowered before it is compared and before it is quoted, so "FAST" comes back as
  // "fast". The case with an empty value is refused like an unknown name.
  for (const Case& k : {
           Case{"HiGh", ArrayCode::kOk, "", zvapi::RBS_HIGH},
           Case{"low", ArrayCode::kOk, "", zvapi::RBS_LOW},
           Case{"Normal", ArrayCode::kFailedPrecondition,
                "DriveGroupEdit: rebuild_speed is already normal", 0},
           Case{"FAST", ArrayCode::kInvalidArgument, "DriveGroupEdit: invalid speed value: fast",
                0},
           Case{"", ArrayCode::kInvalidArgument, "DriveGroupEdit: invalid speed value: ", 0},
       }) {
    const RaidArray::SpeedChoice choice = RaidArray::choose_rebuild_speed(dg, k.value);
    EXPECT_EQ(choice.refusal.code, k.code) << k.value;
    EXPECT_EQ(choice.refusal.text, k.text) << k.value;
    // A refused choice has no speed worth reading, so the 0 in those cases is a filler.
    if (choice.refusal.ok()) {
      EXPECT_EQ(choice.speed, k.speed) << k.value;
    }
  }
}

TEST_F(RaidArrayTest, AHotSpareValueNamesServedGroupsOnly) {
  // Groups 0 and 3 are served, which leaves 7 as an id that names no group.
  served_group(machine_, array_, 0, 2);
  served_group(machine_, array_, 3, 2);
  const std::string refused_tail =
      " (\"none\", \"global\", or ids of existing DGs separated by commas)";
  struct Case {
    const char* value;
    bool none;
    std::set<int32_t> dgs;
    const char* refused;  // the value in the refusal, or null
  };
  // Commas and blanks both separate ids. In "0x3, 0 7" the ids are 3, 0 and 7; 7 is dropped and
  // the rest is accepted. "7" alone leaves no group at all and is refused, with the value quoted
  // as given.
  for (const Case& k : {
           Case{"none", true, {}, nullptr},
           Case{"global", false, {kGlobalSpareDg}, nullptr},
           Case{"3", false, {3}, nullptr},
           Case{"0x3, 0 7", false, {0, 3}, nullptr},  // C notation; 7 names no group
           Case{"7", false, {}, "7"},
           Case{"3x, -1", false, {}, "3x, -1"},  // not wholly a number; the pool is no id
           Case{"", false, {}, ""},
       }) {
    const RaidArray::SpareGroups groups = array_.spare_groups(k.value);
    EXPECT_EQ(groups.none, k.none) << k.value;
    if (k.refused == nullptr) {
      EXPECT_TRUE(groups.refusal.ok()) << k.value << ": " << groups.refusal.text;
      EXPECT_EQ(groups.dgs, k.dgs) << k.value;
    } else {
      EXPECT_EQ(groups.refusal.code, ArrayCode::kInvalidArgument) << k.value;
      EXPECT_EQ(groups.refusal.text,
                std::string("Invalid hotspare value: ") + k.refused + refused_tail);
    }
  }
  // The served groups go while the machine and the store are still there.
  RaidArrayTestAccess::groups(array_).clear();
}

TEST_F(RaidArrayTest, ANewGroupNeedsRoomAndItsMembersEachOnceStoredServedAndFree) {
  zvapi::PhysicalDriveConfig a, b;
  ASSERT_TRUE(reserve("a", 0, a).ok());
  ASSERT_TRUE(reserve("b", 1, b).ok());
  ASSERT_TRUE(array_.commit_drive(a, build(a), "").refusal.ok());
  std::shared_ptr<ZolvaPhysicalDrive> pd_b = build(b);
  ASSERT_TRUE(array_.commit_drive(b, pd_b, "").refusal.ok());
  // PD2 has a stored entry but no drive in the array, which separates "not in physical_drives"
  // from a missing guid.
  PdAddRecord stored_only;
  stored_only.pd_id = 2;
  store_->add_pd("zolva.fake:z", zvapi::PDT_FAKE, 0, stored_only);
  struct Case {
    std::vector<uint32_t> ids;
    int32_t mode;
    ArrayCode code;
    const char* text;
  };
  // Each list fails at one check. Id 32 is past the last possible id and 5 is unused, yet both
  // give the same kind of text. {0} names a good drive and fails on the count, as RAID1 needs more
  // than one.
  for (const Case& k : {
           Case{{0, 1, 0},
                zvapi::DGM_RAID1,
                ArrayCode::kInvalidArgument,
                "PD0 named more than once"},
           Case{{0, 32}, zvapi::DGM_RAID1, ArrayCode::kNotFound, "Failed to get PD32 guid"},
           Case{{0, 5}, zvapi::DGM_RAID1, ArrayCode::kNotFound, "Failed to get PD5 guid"},
           Case{{2, 0}, zvapi::DGM_RAID1, ArrayCode::kNotFound, "PD2 not in physical_drives"},
           Case{{0},
                zvapi::DGM_RAID1,
                ArrayCode::kFailedPrecondition,
                "Invalid number of PDs for RAID1: 1"},
           Case{{0, 1}, zvapi::DGM_RAID1, ArrayCode::kOk, ""},
       }) {
    std::vector<std::shared_ptr<ZolvaPhysicalDrive>> members;
    const Refusal r = array_.choose_group_members(k.mode, k.ids, members);
    EXPECT_EQ(r.code, k.code) << k.text;
    EXPECT_EQ(r.text, k.text);
    if (r.ok()) {
      EXPECT_EQ(members.size(), k.ids.size());
    }
  }
  // PD1 was acceptable in the last case above, so the changed state is the sole reason for this
  // refusal.
  pd_b->state = zvapi::PDS_HOTSPARE;
  std::vector<std::shared_ptr<ZolvaPhysicalDrive>> members;
  EXPECT_EQ(array_.choose_group_members(zvapi::DGM_RAID1, {0, 1}, members).text,
            "PD1 guid zolva.fake:b not in valid state: " + pd_state_to_string(zvapi::PDS_HOTSPARE));
  EXPECT_TRUE(array_.group_room().ok());
  // Null groups suffice because group_room goes by the count: three entries here and one left-out
  // group make four.
  for (int32_t id : {0, 1, 2}) RaidArrayTestAccess::groups(array_)[id] = nullptr;
  array_.note_left_out_group(3, "left out");  // a left-out group keeps its place
  const Refusal full = array_.group_room();
  EXPECT_EQ(full.code, ArrayCode::kResourceExhausted);
  EXPECT_EQ(full.text, "Only support four DGs currently");
  // The null entries must go before anything walks the map, as stop_groups would dereference them.
  RaidArrayTestAccess::groups(array_).clear();
}

// A left-out group keeps its VDs in its stored entry: they go from there, last first, and the
// group only once they are gone, as for a served group.
TEST_F(RaidArrayTest, ALeftOutGroupsVdsGoFromItsEntryLastFirstBeforeTheGroup) {
  // A reference into the store, so deletions made by the array show up in it without another
  // lookup.
  auto& groups = *store_->conf().mutable_dg_map();
  for (int32_t vd : {0, 1}) {
    auto& entry = (*groups[1].mutable_virtual_drives_map())[vd];
    entry.set_dg_id(1);
    entry.set_vd_id(vd);
    // -1 stands for no stripe cache; without it the entry's value could be read as the key of one.
    entry.set_cache_dg_vd_id(-1);
  }
  groups[1].set_dg_id(1);
  // DG2/VD0 keeps DG1/VD1 as its stripe cache.
  (*groups[2].mutable_virtual_drives_map())[0].set_cache_dg_vd_id(1 << 16 | 1);
  array_.note_left_out_group(1, "left out");
  EXPECT_TRUE(array_.is_left_out_group(1));
  EXPECT_FALSE(array_.is_left_out_group(2));  // stored, not left out: no such group here
  // Gives the refusal for a single group, or an empty one, which counts as OK, when the group may
  // go.
  auto refusal_of = [&](uint32_t id) {
    const RaidArray::GroupDeletion d = array_.sort_group_deletion({id});
    return d.refused.empty() ? Refusal{} : d.refused.front().second;
  };
  EXPECT_EQ(refusal_of(1).text, "DG1 still has 2VD(s)");
  EXPECT_EQ(refusal_of(1).code, ArrayCode::kFailedPrecondition);
  struct Case {
    uint32_t vd;
    ArrayCode code;
    const char* text;
  };
  // VD5 is not in the entry. VD1 is the last one but still serves DG2/VD0. VD0 is not in use as a
  // cache but is not the last, so VD1 has to go before it.
  for (const Case& k : {
           Case{5, ArrayCode::kNotFound, "VD5 not found in DG1"},
           Case{1, ArrayCode::kFailedPrecondition, "DG1/VD1 is a cache VD for DG2/VD0"},
           Case{0, ArrayCode::kFailedPrecondition, "Need to delete from last VD1"},
       }) {
    const Refusal r = array_.delete_left_out_vd(1, k.vd);
    EXPECT_EQ(r.code, k.code) << k.text;
    EXPECT_EQ(r.text, k.text);
  }
  EXPECT_EQ(groups.at(1).virtual_drives_map_size(), 2);
  // With DG2/VD0 gone, nothing names DG1/VD1 as its cache, and the same deletion that was refused
  // above now succeeds.
  groups[2].clear_virtual_drives_map();
  EXPECT_TRUE(array_.delete_left_out_vd(1, 1).ok());
  EXPECT_EQ(refusal_of(1).text, "DG1 still has 1VD(s)");
  EXPECT_TRUE(array_.delete_left_out_vd(1, 0).ok());
  EXPECT_EQ(groups.at(1).virtual_drives_map_size(), 0);
  const RaidArray::GroupDeletion gone = array_.sort_group_deletion({1});
  EXPECT_TRUE(gone.refused.empty());
  // A left-out group that may go is listed apart in left_out, as it has a stored entry but no
  // object to stop.
  EXPECT_EQ(gone.left_out, std::vector<int32_t>{1});
}

TEST_F(RaidArrayTest, AnOpenChangeIsSavedOnceByWhicheverEndComesFirst) {
  // The epoch serves as a counter of saves: it rises by one with each, so an unchanged epoch
  // proves that nothing was saved.
  const uint64_t epoch = store_->conf().config_epoch();
  // Nothing open: nothing saved.
  EXPECT_EQ(array_.end_open_change(), 0);
  EXPECT_TRUE(array_.end_open_or_report("", "done", "the change").ok());
  EXPECT_EQ(store_->conf().config_epoch(), epoch);
  // A step leaves its change open; the first end saves it, a later one finds it ended.
  array_.open_change();
  EXPECT_TRUE(array_.change_open());
  EXPECT_EQ(array_.end_change(), 0);
  EXPECT_FALSE(array_.change_open());
  EXPECT_EQ(store_->conf().config_epoch(), epoch + 1);
  // The flag was cleared by end_change, so this returns 0 without saving, and the report below
  // gives the result kept from that save.
  EXPECT_EQ(array_.end_open_change(), 0);
  EXPECT_TRUE(array_.end_open_or_report("", "done", "the change").ok());
  EXPECT_EQ(store_->conf().config_epoch(), epoch + 1);
  // No kick ended it: the call's own end does, once.
  array_.open_change();
  EXPECT_TRUE(array_.end_open_or_report("", "done", "the change").ok());
  EXPECT_EQ(array_.end_open_change(), 0);
  EXPECT_EQ(store_->conf().config_epoch(), epoch + 2);
  // Both saves succeeded, so no change is left waiting for retry_unsaved.
  EXPECT_FALSE(array_.unsaved());
}

}  // namespace
}  // namespace zolva
