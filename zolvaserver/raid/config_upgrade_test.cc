/*
 * Runs both upgrade functions on configurations built in memory, without files or devices.
 * Counters stand in for the identity and UUID sources, so the recorded kinds and the numbers in
 * the result tell which object was served when. The form tests choose the starting point through
 * config_ver and check what each step changed and what it had to leave. The version step gets its
 * device presence from a lambda, and a table pairs each group state with the flags and sync
 * position expected afterwards. Refusals are checked both for the fault text and for a
 * configuration left as it was.
 */
#include "zolvaserver/raid/config_upgrade.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "zolvaapi.pb.h"
#include "zolvaserver/raid/log_capture.h"
#include "zolvaserver/raid/object_identity.h"
#include "zolvaserver/raid/zolva_version.h"

namespace zolva {
namespace {

// Identities and UUID halves that tell their order: identity k has time part k and the kind.
struct Sources {
  // One entry per identity request, in call order; its length doubles as the time part.
  std::vector<uint32_t> kinds;
  uint64_t next_half = 0x2000000000000100ull;
  // Both functions capture this object, so it must outlive the upgrade call. The kind is pushed
  // before the size is read, which makes the first identity's time part 1.
  ConfigUpgradeDeps deps() {
    return {[this](uint32_t kind) {
              kinds.push_back(kind);
              return compose_object_uuid(static_cast<int64_t>(kinds.size()), 0, kind);
            },
            [this] { return next_half++; }};
  }
};

// Takes the group's number from the group itself, so a test that needs it sets dg_id first. The
// cache value is planted so that a test can see whether the upgrade cleared it or kept it.
zvapi::VirtualDriveConfig* add_vd(zvapi::DriveGroupConfig& dg, int32_t id, uint64_t blocks) {
  auto& vd = (*dg.mutable_virtual_drives_map())[id];
  vd.set_dg_id(dg.dg_id());
  vd.set_vd_id(id);
  vd.set_block_num(blocks);
  vd.set_cache_dg_vd_id(0x10002);
  return &vd;
}

TEST(ConfigUpgrade, FormZeroPlacesVdsEndToEndAndDropsCaches) {
  // config_ver is left unset and reads as 0, so all four steps run.
  zvapi::ZolvaConfig config;
  auto& dg = (*config.mutable_dg_map())[0];
  add_vd(dg, 0, 100);
  add_vd(dg, 1, 50);
  add_vd(dg, 2, 25);
  Sources src;
  ASSERT_EQ(upgrade_config_format(config, src.deps()), "");
  const auto& vds = config.dg_map().at(0).virtual_drives_map();
  EXPECT_EQ(vds.at(0).block_offset(), 0u);
  // Each offset is the sum of the sizes before it: 0, then 100, then 100 + 50 = 150.
  EXPECT_EQ(vds.at(1).block_offset(), 100u);
  EXPECT_EQ(vds.at(2).block_offset(), 150u);
  for (const auto& [id, vd] : vds) EXPECT_EQ(vd.cache_dg_vd_id(), -1);
  // The UUID was zero, so two halves were drawn from the counter, the low one first.
  EXPECT_EQ(config.uuid_low(), 0x2000000000000100ull);
  EXPECT_EQ(config.uuid_high(), 0x2000000000000101ull);
  EXPECT_EQ(config.config_ver(), 4u);
  // One group then its three VDs.
  EXPECT_EQ(src.kinds, (std::vector<uint32_t>{kDgUuidKind, kVdUuidKind, kVdUuidKind, kVdUuidKind}));
  // The low six bits of an identity hold its kind: 0 for a drive, 1 for a group, 2 for a VD.
  EXPECT_EQ(config.dg_map().at(0).uuid() & 63, 1u);
}

// A file that claims form 0 but has a UUID keeps it (its drives' copies carry it), and a group
// that skips its head stripe keeps its first VD behind that stripe.
TEST(ConfigUpgrade, FormZeroKeepsItsUuidAndTheSkippedHeadStripe) {
  zvapi::ZolvaConfig config;
  auto& dg = (*config.mutable_dg_map())[0];
  dg.set_mode(zvapi::DGM_RAID5);
  // The group must be larger than its head stripe, because the offset is capped at block_num; left
  // at 0 it would pull the first VD back to block 0.
  dg.set_block_num(1000);
  dg.set_flags(zvapi::DGF_SKIP_HEAD_STRIPE);
  for (int i = 0; i < 3; ++i) (*dg.mutable_physical_drives_map())[i] = "g" + std::to_string(i);
  add_vd(dg, 0, 100);
  add_vd(dg, 1, 50);
  config.set_uuid_low(0x2100000000000007ull);
  config.set_uuid_high(0x2200000000000008ull);
  Sources src;
  ASSERT_EQ(upgrade_config_format(config, src.deps()), "");
  EXPECT_EQ(config.uuid_low(), 0x2100000000000007ull);
  EXPECT_EQ(config.uuid_high(), 0x2200000000000008ull);
  const auto& vds = config.dg_map().at(0).virtual_drives_map();
  EXPECT_EQ(vds.at(0).block_offset(), 2u);  // two data members: the head stripe is 2 blocks
  EXPECT_EQ(vds.at(1).block_offset(), 102u);
}

TEST(ConfigUpgrade, FormZeroWithAGapInVdIdsIsRefusedUnchanged) {
  zvapi::ZolvaConfig config;
  auto& dg = (*config.mutable_dg_map())[1];
  dg.set_dg_id(1);
  add_vd(dg, 0, 10);
  add_vd(dg, 2, 20);
  // The whole message is compared later, so the version and the UUID must stay untouched as well
  // as the VDs.
  const zvapi::ZolvaConfig before = config;
  Sources src;
  std::string fault = upgrade_config_format(config, src.deps());
  EXPECT_NE(fault.find("DG1 has 2 VDs but no VD1"), std::string::npos) << fault;
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(config, before));
}

TEST(ConfigUpgrade, FormTwoBuildsTheDriveTableFromTheLegacyMaps) {
  zvapi::ZolvaConfig config;
  config.set_config_ver(2);
  config.set_uuid_low(0x2100000000000000ull);
  config.set_uuid_high(0x2200000000000000ull);
  (*config.mutable_pd_id_map())[3] = "nqn.2014-08.org.example:g";
  // No pd_id is set here, so the 3 expected below can only come from the key in pd_id_map. The
  // zero timeout must be replaced, while dg_id and rebuild_pos must survive the copy.
  auto& legacy = (*config.mutable_pd_map())["nqn.2014-08.org.example:g"];
  legacy.set_flags(zvapi::PDF_USED);
  legacy.set_timeout_ms(0);
  legacy.set_dg_id(0);
  legacy.set_rebuild_pos(77);
  (*config.mutable_target_map())[5].set_trans_addr("kept");
  (*config.mutable_exported_map())[6];
  const std::string targets = config.target_map().at(5).SerializeAsString();
  Sources src;
  ASSERT_EQ(upgrade_config_format(config, src.deps()), "");
  ASSERT_EQ(config.pd_map_v3().count(3), 1u);
  const auto& pd = config.pd_map_v3().at(3);
  EXPECT_EQ(pd.guid(), "nqn.2014-08.org.example:g");
  // PDF_USED from the legacy entry with PDF_NO_METADATA added, written as a number so that a
  // change of the stored bit values fails here.
  EXPECT_EQ(pd.flags(), 0x40000001u);
  EXPECT_EQ(pd.pd_type(), zvapi::PDT_NVME_PCI);
  EXPECT_EQ(pd.timeout_ms(), 120000u);
  EXPECT_EQ(pd.pd_id(), 3);
  EXPECT_EQ(pd.dg_id(), 0);
  EXPECT_EQ(pd.rebuild_pos(), 77u);
  EXPECT_EQ(pd.uuid() & 63, 0u);
  // The kind of a drive is 0, so the check above would also pass for an identity that was never
  // set.
  EXPECT_NE(pd.uuid(), 0u);
  // Below 2 did not run: the UUID is kept; the legacy maps and the target maps stay.
  EXPECT_EQ(config.uuid_low(), 0x2100000000000000ull);
  EXPECT_EQ(config.pd_map().size(), 1u);
  EXPECT_EQ(config.pd_id_map().size(), 1u);
  EXPECT_EQ(config.target_map().at(5).SerializeAsString(), targets);
  EXPECT_EQ(config.exported_map().size(), 1u);
}

TEST(ConfigUpgrade, FormTwoWithAGuidMissingFromPdMapIsRefused) {
  zvapi::ZolvaConfig config;
  config.set_config_ver(2);
  (*config.mutable_pd_id_map())[0] = "nqn.lost";
  Sources src;
  std::string fault = upgrade_config_format(config, src.deps());
  EXPECT_NE(fault.find("nqn.lost"), std::string::npos) << fault;
  // An empty table and the old version number show that the working copy was not swapped in.
  EXPECT_TRUE(config.pd_map_v3().empty());
  EXPECT_EQ(config.config_ver(), 2u);
}

TEST(ConfigUpgrade, InitTypeFromTheInitFlagAndSyncPosition) {
  struct Row {
    uint32_t flags;
    uint64_t sync_pos;
    zvapi::DriveGroupInitType init_type;
  };
  // Background needs both the init flag and a nonzero position; the second and third rows each
  // take one of them away.
  const std::vector<Row> rows = {{zvapi::DGF_INIT, 5, zvapi::DGIT_BACKGROUND},
                                 {zvapi::DGF_INIT, 0, zvapi::DGIT_DEFAULT},
                                 {0, 5, zvapi::DGIT_DEFAULT}};
  zvapi::ZolvaConfig config;
  config.set_config_ver(2);
  for (size_t i = 0; i < rows.size(); ++i) {
    auto& dg = (*config.mutable_dg_map())[static_cast<int32_t>(i)];
    dg.set_flags(rows[i].flags);
    dg.set_sync_pos(rows[i].sync_pos);
    // No row expects this value, so a row passes only when the upgrade has written the field.
    dg.set_init_type(zvapi::DGIT_FORCE_CLEAN);
  }
  Sources src;
  ASSERT_EQ(upgrade_config_format(config, src.deps()), "");
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(config.dg_map().at(static_cast<int32_t>(i)).init_type(), rows[i].init_type) << i;
  }
}

TEST(ConfigUpgrade, FormThreeGetsIdentitiesInKeyOrder) {
  zvapi::ZolvaConfig config;
  config.set_config_ver(3);
  // Keys are added in descending order here and for the groups, so ascending results do not merely
  // repeat the order of insertion.
  for (int32_t id : {5, 1}) (*config.mutable_pd_map_v3())[id].set_pd_id(id);
  for (int32_t id : {2, 0}) {
    auto& dg = (*config.mutable_dg_map())[id];
    dg.set_dg_id(id);
    add_vd(dg, 0, 1);
  }
  add_vd((*config.mutable_dg_map())[0], 1, 1);
  Sources src;
  ASSERT_EQ(upgrade_config_format(config, src.deps()), "");
  // Drives 1 and 5, then group 0 with its VDs 0 and 1, then group 2 with its VD 0.
  EXPECT_EQ(src.kinds, (std::vector<uint32_t>{0, 0, 1, 2, 2, 1, 2}));
  // Drops the bits below the time part, leaving the number of the call that made the identity.
  auto order = [](uint64_t uuid) { return uuid >> 22; };
  EXPECT_EQ(order(config.pd_map_v3().at(1).uuid()), 1u);
  EXPECT_EQ(order(config.pd_map_v3().at(5).uuid()), 2u);
  EXPECT_EQ(order(config.dg_map().at(0).uuid()), 3u);
  // Fifth call: two drives, group 0 and its VD 0 came before.
  EXPECT_EQ(order(config.dg_map().at(0).virtual_drives_map().at(1).uuid()), 5u);
  EXPECT_EQ(order(config.dg_map().at(2).uuid()), 6u);
  // Forms 2 and up keep their caches.
  EXPECT_EQ(config.dg_map().at(2).virtual_drives_map().at(0).cache_dg_vd_id(), 0x10002);
}

// A form-4 configuration with one group of the given members, all NVMe drives.
zvapi::ZolvaConfig group_config(int32_t mode, uint32_t dg_flags,
                                const std::vector<uint32_t>& member_flags) {
  // zolva_ver stays unset, which is below kVersionStepBefore, so the version step runs unless a
  // test sets it.
  zvapi::ZolvaConfig config;
  config.set_config_ver(4);
  auto& dg = (*config.mutable_dg_map())[0];
  dg.set_mode(static_cast<zvapi::DriveGroupMode>(mode));
  dg.set_flags(dg_flags);
  // All ones stands out from the 0 that a restarted pass gets.
  dg.set_sync_pos(~0ull);
  for (size_t i = 0; i < member_flags.size(); ++i) {
    auto id = static_cast<int32_t>(i);
    auto& pd = (*config.mutable_pd_map_v3())[id];
    pd.set_pd_id(id);
    pd.set_guid("nqn.member" + std::to_string(i));
    pd.set_flags(member_flags[i] | zvapi::PDF_USED);
    (*dg.mutable_physical_drives_map())[id] = pd.guid();
  }
  return config;
}

TEST(ConfigVersionStep, Table) {
  // Zero, because group_config adds PDF_USED to each member; rows give only the extra flags.
  const uint32_t used = 0;
  struct Row {
    const char* name;
    int32_t mode;
    uint32_t flags;
    std::vector<uint32_t> members;
    std::set<std::string> present;
    uint32_t flags_after;
    uint64_t sync_after;
  };
  const std::set<std::string> all = {"nqn.member0", "nqn.member1", "nqn.member2"};
  // The RAID0, inconsistent and zero-init rows also carry DGF_RESYNC or DGF_INIT, so testing for a
  // restart before the exclusions would show up as a sync position of 0.
  const std::vector<Row> rows = {
      {"resync starts again",
       zvapi::DGM_RAID5,
       zvapi::DGF_RESYNC,
       {used, used, used},
       all,
       zvapi::DGF_RESYNC,
       0},
      {"init starts again",
       zvapi::DGM_RAID1,
       zvapi::DGF_INIT,
       {used, used},
       all,
       zvapi::DGF_INIT,
       0},
      {"clean group is checked again",
       zvapi::DGM_RAID5,
       0,
       {used, used, used},
       all,
       zvapi::DGF_DIRTY,
       ~0ull},
      {"raid0 never",
       zvapi::DGM_RAID0,
       zvapi::DGF_RESYNC,
       {used, used},
       all,
       zvapi::DGF_RESYNC,
       ~0ull},
      {"inconsistent group left alone",
       zvapi::DGM_RAID5,
       zvapi::DGF_INCONSISTENT | zvapi::DGF_INIT,
       {used, used, used},
       all,
       zvapi::DGF_INCONSISTENT | zvapi::DGF_INIT,
       ~0ull},
      {"zero-init group left alone",
       zvapi::DGM_RAID1,
       zvapi::DGF_ZERO_INIT | zvapi::DGF_INIT,
       {used, used},
       all,
       zvapi::DGF_ZERO_INIT | zvapi::DGF_INIT,
       ~0ull},
      {"degraded member", zvapi::DGM_RAID1, 0, {used, zvapi::PDF_DEGRADED}, all, 0, ~0ull},
      {"disabled member", zvapi::DGM_RAID1, 0, {zvapi::PDF_DISABLED, used}, all, 0, ~0ull},
      {"member without a device", zvapi::DGM_RAID1, 0, {used, used}, {"nqn.member0"}, 0, ~0ull},
      {"group without members", zvapi::DGM_RAID6, 0, {}, {}, zvapi::DGF_DIRTY, ~0ull},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    zvapi::ZolvaConfig config = group_config(r.mode, r.flags, r.members);
    LogCapture log;
    ASSERT_EQ(upgrade_config_for_version(
                  config, [&](const std::string& guid) { return r.present.count(guid) > 0; }),
              "");
    EXPECT_EQ(config.dg_map().at(0).flags(), r.flags_after);
    EXPECT_EQ(config.dg_map().at(0).sync_pos(), r.sync_after);
    // Picks out the row with a single device: member 0 passes, and member 1 is the one reported.
    if (r.present.size() == 1) {
      EXPECT_TRUE(log.contains("warning Not found guid: nqn.member1")) << log.text();
    }
  }
}

TEST(ConfigVersionStep, RecentConfigurationsAreLeftAlone) {
  zvapi::ZolvaConfig config = group_config(zvapi::DGM_RAID5, zvapi::DGF_RESYNC, {0, 0, 0});
  // The version set next is exactly the limit, which already counts as recent. A group in resync
  // would otherwise have its position set to 0.
  config.set_zolva_ver(kVersionStepBefore);
  ASSERT_EQ(upgrade_config_for_version(config, [](const std::string&) { return true; }), "");
  EXPECT_EQ(config.dg_map().at(0).sync_pos(), ~0ull);
}

TEST(ConfigVersionStep, MemberWithoutADriveEntryIsRefused) {
  zvapi::ZolvaConfig config = group_config(zvapi::DGM_RAID1, 0, {0, 0});
  // The group still names nqn.member1, but its drive entry is gone.
  config.mutable_pd_map_v3()->erase(1);
  const zvapi::ZolvaConfig before = config;
  // Each device is reported present, so the refusal can only come from the missing entry.
  std::string fault = upgrade_config_for_version(config, [](const std::string&) { return true; });
  EXPECT_NE(fault.find("nqn.member1"), std::string::npos) << fault;
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(config, before));
}

}  // namespace
}  // namespace zolva
