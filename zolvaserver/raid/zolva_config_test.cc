// Entry operations of the stored configuration (in memory only).
#include "zolvaserver/raid/zolva_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zolva {
namespace {

// Each test starts from an empty ZolvaConfig, runs entry operations and reads the result straight
// from the message through conf(), so no file or drive is involved. The members() helper supplies
// the drives for the group and virtual drive tests. The two flag constants repeat those of the
// implementation, which are local to its source file, so a change there has to be made here too.
constexpr uint32_t kDgfInit = 0x2;
constexpr uint32_t kDgfSkipHeadStripe = 0x10000;

TEST(ZolvaConfigPd, AddTakesLowestFreeIdAndFillsTheEntry) {
  ZolvaConfig config;
  PdAddRecord first;
  first.timeout_ms = 20000;
  first.restricted_nr_sects = 4096;
  ASSERT_EQ(config.add_pd("nqn.a", zvapi::PDT_NVME_PCI, zvapi::PDF_DBLFWD, first), 0);
  EXPECT_EQ(first.pd_id, 0);
  // A fixed id beyond the first gap shows that the search neither starts after the highest id nor
  // is moved by it.
  PdAddRecord fixed;
  fixed.pd_id = 5;
  // The shift leaves the low 22 bits clear, so the low six bits read as kind 0, as in a generated
  // uuid.
  fixed.uuid = 0x1234ull << 22;
  ASSERT_EQ(config.add_pd("zolva.blk:/x", zvapi::PDT_GENERIC_BLK, 0, fixed), 5);
  PdAddRecord next;
  // Ids 0 and 5 are taken, so the lowest gap is 1.
  ASSERT_EQ(config.add_pd("nqn.c", zvapi::PDT_NVME_PCI, 0, next), 1);

  const auto& e0 = config.conf().pd_map_v3().at(0);
  EXPECT_EQ(e0.pd_id(), 0);
  EXPECT_EQ(e0.dg_id(), -1);
  EXPECT_EQ(e0.guid(), "nqn.a");
  EXPECT_EQ(e0.flags(), static_cast<uint32_t>(zvapi::PDF_DBLFWD));
  EXPECT_EQ(e0.rebuild_pos(), ~0ull);
  EXPECT_EQ(e0.pd_type(), zvapi::PDT_NVME_PCI);
  EXPECT_EQ(e0.timeout_ms(), 20000u);
  EXPECT_EQ(e0.restricted_nr_sects(), 4096u);
  // The record left uuid at 0, which makes add_pd generate one.
  EXPECT_NE(e0.uuid(), 0u);
  EXPECT_EQ(e0.uuid() & 0x3f, 0u);                                     // kind 0
  EXPECT_EQ(config.conf().pd_map_v3().at(5).uuid(), 0x1234ull << 22);  // the request's uuid kept

  std::string guid;
  EXPECT_EQ(config.get_pd_guid(5, guid), 0);
  EXPECT_EQ(guid, "zolva.blk:/x");
  config.remove_pd(5);
  EXPECT_EQ(config.get_pd_guid(5, guid), -2);
  config.remove_pd(5);  // absent: nothing happens
}

TEST(ZolvaConfigPd, TheThirtyThirdDriveIsRefused) {
  ZolvaConfig config;
  for (int i = 0; i < 32; ++i) {
    // A fresh record for each drive is essential: add_pd writes the id back, so a shared record
    // would overwrite entry 0 on every later pass.
    PdAddRecord r;
    ASSERT_EQ(config.add_pd("g" + std::to_string(i), zvapi::PDT_FAKE, 0, r), i);
  }
  PdAddRecord r;
  EXPECT_EQ(config.add_pd("g32", zvapi::PDT_FAKE, 0, r), -28);
  // The error is reported both ways, as the result and in the record.
  EXPECT_EQ(r.pd_id, -28);
  // The refused drive left no entry.
  EXPECT_EQ(config.conf().pd_map_v3_size(), 32);
}

TEST(ZolvaConfigPd, AddFillsTheKeyFromSedConfInMemory) {
  ZolvaConfig config;
  // The key has to be set before add_pd, which looks it up while it builds the entry.
  ASSERT_EQ(config.set_sed_key("nqn.k", 0, "secret"), 0);
  PdAddRecord r;
  config.add_pd("nqn.k", zvapi::PDT_NVME_PCI, 0, r);
  // The entry holds the readable key, while sed_conf holds the scrambled one.
  EXPECT_EQ(config.conf().pd_map_v3().at(0).sed_key(), "secret");
}

TEST(ZolvaConfigPd, UpdateAndSlot) {
  ZolvaConfig config;
  PdAddRecord r;
  config.add_pd("nqn.a", zvapi::PDT_NVME_PCI, 0, r);
  // The fields are, in order, pd_id, dg_id, flags, rebuild_pos and timeout_ms.
  config.update_pd(PdRuntime{0, 2, zvapi::PDF_USED | zvapi::PDF_DEGRADED, 77, 30000});
  // domain 0x1f, bus 0x3b, device 2, function 1
  config.update_pd_slot(0, (0x1full << 24) | (0x3b << 16) | (0x02 << 8) | 0x1);
  const auto& e = config.conf().pd_map_v3().at(0);
  EXPECT_EQ(e.dg_id(), 2);
  EXPECT_EQ(e.flags(), static_cast<uint32_t>(zvapi::PDF_USED | zvapi::PDF_DEGRADED));
  EXPECT_EQ(e.rebuild_pos(), 77u);
  EXPECT_EQ(e.timeout_ms(), 30000u);
  EXPECT_EQ(e.guid(), "nqn.a");  // untouched
  EXPECT_EQ(e.backup_slot_bdf(), 0x3b0201u);
  EXPECT_EQ(e.backup_slot_domain(), 0x1fu);
  // No slot found: bdf 0xFFFFFF, domain 255.
  config.update_pd_slot(0, 0x00000000FFFFFFFFull);
  // All 32 low bits are set: the lower 24 go to bdf, and the remaining eight give domain 0xFF.
  EXPECT_EQ(config.conf().pd_map_v3().at(0).backup_slot_bdf(), 0xFFFFFFu);
  EXPECT_EQ(config.conf().pd_map_v3().at(0).backup_slot_domain(), 0xFFu);
}

// Builds n members with guids "g0", "g1" and so on. Drive ids start at 0 in every call, so groups
// made from separate calls refresh the same drive entries.
std::vector<DgMemberInfo> members(size_t n, uint64_t smallest) {
  std::vector<DgMemberInfo> out;
  for (size_t i = 0; i < n; ++i) {
    DgMemberInfo m;
    m.guid = "g" + std::to_string(i);
    // The smallest member comes last, so code that took the first member's size would compute 100
    // blocks too many per drive.
    m.nr_sects = i == n - 1 ? smallest : smallest + 800;
    m.runtime = PdRuntime{static_cast<int32_t>(i), 0, zvapi::PDF_USED, ~0ull, 20000};
    out.push_back(m);
  }
  return out;
}

TEST(ZolvaConfigDg, AddComputesCapacityFlagsAndMembers) {
  struct Case {
    int32_t mode;
    size_t n;
    int32_t init_type;
    uint64_t block_num;
    uint32_t flags;
    uint64_t sync_pos;
  };
  const uint64_t s = 8000;  // smallest member: 1000 blocks
  // With 1000 usable blocks per drive, RAID0 counts all three drives, RAID1 one, RAID10 half of
  // four, RAID5 three less one and RAID6 four less two. The second RAID5 row differs only in its
  // forced clean start, which drops the init flag and sets the sync position to all ones.
  const Case cases[] = {
      {zvapi::DGM_RAID0, 3, zvapi::DGIT_DEFAULT, 3000, kDgfSkipHeadStripe, ~0ull},
      {zvapi::DGM_RAID1, 2, zvapi::DGIT_DEFAULT, 1000, kDgfInit | kDgfSkipHeadStripe, 0},
      {zvapi::DGM_RAID10, 4, zvapi::DGIT_BACKGROUND, 2000, kDgfInit | kDgfSkipHeadStripe, 0},
      {zvapi::DGM_RAID5, 3, zvapi::DGIT_FOREGROUND, 2000, kDgfInit | kDgfSkipHeadStripe, 0},
      {zvapi::DGM_RAID6, 4, zvapi::DGIT_DEFAULT, 2000, kDgfInit | kDgfSkipHeadStripe, 0},
      {zvapi::DGM_RAID5, 3, zvapi::DGIT_FORCE_CLEAN, 2000, kDgfSkipHeadStripe, ~0ull},
  };
  for (const Case& c : cases) {
    // A new configuration for each case keeps the group id at 0 and the drive entries free of the
    // previous case.
    ZolvaConfig config;
    auto& dg = config.add_dg(c.mode, c.init_type, members(c.n, s));
    // Failures are labelled with the mode only, so the two RAID5 rows are told apart by their
    // expected values.
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(dg.dg_id(), 0);
    EXPECT_EQ(dg.mode(), c.mode);
    EXPECT_EQ(dg.block_num(), c.block_num);
    EXPECT_EQ(dg.flags(), c.flags);
    EXPECT_EQ(dg.sync_pos(), c.sync_pos);
    EXPECT_EQ(dg.init_type(), c.init_type);
    EXPECT_EQ(dg.rebuild_speed(), zvapi::RBS_HIGH);
    // The low six bits of a uuid carry the kind, which is 1 for a group.
    EXPECT_EQ(dg.uuid() & 0x3f, 1u);
    ASSERT_EQ(dg.physical_drives_map_size(), static_cast<int>(c.n));
    for (size_t i = 0; i < c.n; ++i) {
      EXPECT_EQ(dg.physical_drives_map().at(static_cast<int32_t>(i)), "g" + std::to_string(i));
      // No add_pd ran before, so this entry exists only because add_dg refreshed its members
      // through update_pd.
      EXPECT_EQ(config.conf().pd_map_v3().at(static_cast<int32_t>(i)).flags(),
                static_cast<uint32_t>(zvapi::PDF_USED));
    }
  }
}

TEST(ZolvaConfigDg, LowestFreeIdAndHddSpeed) {
  ZolvaConfig config;
  for (int i = 0; i < 3; ++i) config.add_dg(zvapi::DGM_RAID0, 0, members(1, 800));
  // Opens a gap between groups 0 and 2 for the next group to fill.
  config.remove_dg(1);
  auto hdd = members(2, 800);
  // Only one of the two members is a hard disk, which must already lower the speed.
  hdd[1].is_hdd = true;
  auto& dg = config.add_dg(zvapi::DGM_RAID1, 0, hdd);
  EXPECT_EQ(dg.dg_id(), 1);
  EXPECT_EQ(dg.rebuild_speed(), zvapi::RBS_LOW);
  EXPECT_EQ(config.conf().dg_map_size(), 3);
}

TEST(ZolvaConfigDg, UpdateKeepsTheGuidOfAnAbsentMember) {
  ZolvaConfig config;
  config.add_dg(zvapi::DGM_RAID1, 0, members(2, 800));
  DgRuntime g;
  g.dg_id = 0;
  g.flags = 0x10000 | 0x8;
  g.rebuild_speed = zvapi::RBS_NORMAL;
  g.sync_pos = 123;
  // Position 0 has no drive, so its stored guid "g0" must survive the update.
  g.members.emplace_back(std::nullopt);
  // Position 1 gets another drive, whose id 9 has no entry yet; update_dg has to create it.
  g.members.emplace_back(std::make_pair(std::string("g9"), PdRuntime{9, 0, 1, 5, 100}));
  config.update_dg(g);
  const auto& dg = config.conf().dg_map().at(0);
  // add_dg had stored 0x10002 for this RAID1 group; the init bit is gone because the flags are
  // replaced, not combined.
  EXPECT_EQ(dg.flags(), 0x10008u);
  EXPECT_EQ(dg.rebuild_speed(), zvapi::RBS_NORMAL);
  EXPECT_EQ(dg.sync_pos(), 123u);
  EXPECT_EQ(dg.physical_drives_map().at(0), "g0");
  EXPECT_EQ(dg.physical_drives_map().at(1), "g9");
  EXPECT_EQ(config.conf().pd_map_v3().at(9).rebuild_pos(), 5u);
}

TEST(ZolvaConfigVd, AddNamesTheDriveAndTakesTheLowestFreeId) {
  ZolvaConfig config;
  config.add_dg(zvapi::DGM_RAID0, 0, members(2, 8000));
  std::vector<std::pair<int32_t, uint64_t>> asked;
  // Stands in for the group's naming function and records its arguments, so the test can check
  // what add_vd passes. The 15 fixed characters and a one-digit id make a 16-character serial.
  auto hash = [&asked](int32_t vd, uint64_t blocks) {
    asked.emplace_back(vd, blocks);
    return std::string("00000000DEADBEE") + std::to_string(vd);
  };
  config.add_vd(0, 0, 100, hash);
  auto& vd1 = config.add_vd(0, 100, 50, hash);
  EXPECT_EQ(vd1.vd_id(), 1);
  EXPECT_EQ(vd1.dg_id(), 0);
  EXPECT_EQ(vd1.block_offset(), 100u);
  EXPECT_EQ(vd1.block_num(), 50u);
  EXPECT_EQ(vd1.model(), "SER0001");
  EXPECT_EQ(vd1.serial(), "00000000DEADBEE1");
  EXPECT_EQ(vd1.nqn(), "nqn.2020-05.com.quorvantine:SER000100000000DEADBEE1");
  EXPECT_EQ(vd1.fw_rev(), "0.01");
  EXPECT_EQ(vd1.cache_dg_vd_id(), -1);
  // Kind 2 marks a virtual drive.
  EXPECT_EQ(vd1.uuid() & 0x3f, 2u);
  ASSERT_EQ(asked.size(), 2u);
  // The function was called once per drive, and the second call already had the final id 1 along
  // with the size.
  EXPECT_EQ(asked[1], std::make_pair(1, uint64_t{50}));

  // Cache group 0, drive 1 packs to 0 * 65536 + 1, which is 1.
  config.set_vd_cache(0, 0, 0, 1, 1);
  EXPECT_EQ(config.conf().dg_map().at(0).virtual_drives_map().at(0).cache_dg_vd_id(), 1);
  EXPECT_TRUE(config.conf().dg_map().at(0).virtual_drives_map().at(0).exported());
  // A negative cache group clears the link, whatever the cache drive id is.
  config.set_vd_cache(0, 0, -1, 0, 0);
  EXPECT_EQ(config.conf().dg_map().at(0).virtual_drives_map().at(0).cache_dg_vd_id(), -1);
  EXPECT_FALSE(config.conf().dg_map().at(0).virtual_drives_map().at(0).exported());

  config.remove_vd(0, 1);
  EXPECT_EQ(config.conf().dg_map().at(0).virtual_drives_map_size(), 1);
  // Id 0 is still in use, so the freed id 1 is taken again.
  EXPECT_EQ(config.add_vd(0, 100, 10, hash).vd_id(), 1);
}

TEST(ZolvaConfigSed, KeysAreStoredScrambledWithTheGuidBackwards) {
  ZolvaConfig config;
  ASSERT_EQ(config.set_sed_key("abc", 0, "pass"), 0);
  // guid read backwards and repeated: c b a c
  const std::string expect = {static_cast<char>('p' ^ 'c'), static_cast<char>('a' ^ 'b'),
                              static_cast<char>('s' ^ 'a'), static_cast<char>('s' ^ 'c')};
  EXPECT_EQ(config.conf().sed_conf().key_map().at("abc").range_key().at(0), expect);
  EXPECT_TRUE(config.has_sed_key("abc", 0));
  // An unknown range of a known guid and an unknown guid both count as having no key.
  EXPECT_FALSE(config.has_sed_key("abc", 1));
  EXPECT_FALSE(config.has_sed_key("xyz", 0));
  EXPECT_EQ(config.get_sed_key("abc", 0), "pass");
  EXPECT_EQ(config.get_sed_key("xyz", 0), "");

  ASSERT_EQ(config.set_sed_key("abc", 1, "other"), 0);
  config.delete_sed_key("abc", 0);
  // Range 1 still has a key, so the guid's entry has to stay until the next delete removes it.
  EXPECT_TRUE(config.conf().sed_conf().key_map().contains("abc"));
  config.delete_sed_key("abc", 1);
  EXPECT_FALSE(config.conf().sed_conf().key_map().contains("abc"));
}

TEST(ZolvaConfigSed, KeysThatCouldNotBeSavedAreRefused) {
  ZolvaConfig config;
  EXPECT_EQ(config.set_sed_key("", 0, "pass"), -22);              // nothing to scramble with
  // Scrambled with "x.nqn", bytes C3 A4 become ED CA. ED announces a three-byte sequence, but CA
  // is no continuation byte, so the key is refused.
  EXPECT_EQ(config.set_sed_key("nqn.x", 0, "p\xc3\xa4ss"), -22);  // stored form not UTF-8
  // Both refusals came before the key section was created.
  EXPECT_FALSE(config.conf().has_sed_conf());
  // get_sed_key returns an empty string for this key just as it does for a missing one;
  // has_sed_key tells the two apart.
  EXPECT_EQ(config.set_sed_key("nqn.x", 0, ""), 0);  // an empty key is stored empty
}

TEST(ZolvaConfigLed, SetCopiesTheConfiguration) {
  ZolvaConfig config;
  zvapi::LedConfig led;
  led.set_vendor("v");
  led.set_auto_import(true);
  config.set_led_config(led);
  // Changing the source afterwards shows that the configuration holds its own copy.
  led.set_vendor("changed");
  EXPECT_EQ(config.conf().led_conf().vendor(), "v");
  EXPECT_TRUE(config.conf().led_conf().auto_import());
}

}  // namespace
}  // namespace zolva
