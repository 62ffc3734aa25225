#include "zolvaserver/raid/config_load.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zolvaserver/raid/config_invariants.h"
#include "zolvaserver/raid/log_capture.h"
#include "zolvaserver/raid/object_identity.h"
#include "zolvaserver/raid/zolva_version.h"

namespace zolva {
namespace {

// Signed because the loader takes a signed version and refuses negative ones; zolva_ver is
// unsigned, hence the casts in the comparisons. The log shows this value as v1.4.0-12.
const int64_t kRunning = static_cast<int64_t>(make_zolva_version(1, 4, 0, 12));
const std::string kPath = "C:\\Program Files\\Quorvantine\\conf\\zolva.conf";

// Records every save; each adds 1 to the epoch as the store's save does.
struct Harness {
  // Full copies in save order, so a test can look at the state between two steps of one load.
  std::vector<zvapi::ZolvaConfig> saves;
  // Counts up by one per half, which makes a new UUID predictable: the first load that needs one
  // gets low 0x3000000000000000 and high 0x3000000000000001.
  uint64_t next_half = 0x3000000000000000ull;
  int64_t next_millis = 100;
  // The functions capture this harness by pointer, so it must stay alive and in place for as long
  // as the returned dependencies are used.
  ConfigLoadDeps deps() {
    return {[this](uint32_t kind) { return compose_object_uuid(next_millis++, 0, kind); },
            [this] { return next_half++; }, [](const std::string&) { return true; },
            [this](zvapi::ZolvaConfig& config) {
              // The epoch is raised in the caller's own object before the copy is taken, so the
              // recorded copy and the loaded configuration agree on it.
              config.set_config_epoch(config.config_epoch() + 1);
              saves.push_back(config);
              return 0;
            }};
  }
  std::unique_ptr<zvapi::ZolvaConfig> load(const std::optional<std::string>& file) {
    return load_config_from_bytes(file, kPath, kRunning, deps());
  }
};

// Map entries in key order, so two encodings of equal maps are equal bytes.
std::string deterministic_bytes(const google::protobuf::Message& message) {
  std::string out;
  {
    // The inner block matters: the coded stream hands back its unused buffer space when it is
    // destroyed, and until then the string may be longer than the encoded message.
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    message.SerializeToCodedStream(&coded);
  }
  return out;
}

// A current configuration: PD0 and PD1 in a RAID1 group with one VD.
zvapi::ZolvaConfig current_config() {
  // Form 4 at the running version satisfies the invariants and needs neither upgrade nor version
  // step, so it loads without a save. Tests change one aspect of it, and whatever then differs
  // comes from that change.
  zvapi::ZolvaConfig config;
  config.set_config_ver(4);
  config.set_config_epoch(41);
  config.set_uuid_low(0x2123456789ABCDEFull);
  config.set_uuid_high(0x3FEDCBA987654321ull);
  config.set_zolva_ver(static_cast<uint64_t>(kRunning));
  auto& dg = (*config.mutable_dg_map())[0];
  dg.set_mode(zvapi::DGM_RAID1);
  for (int32_t id : {0, 1}) {
    auto& pd = (*config.mutable_pd_map_v3())[id];
    pd.set_pd_id(id);
    // The group member stores the same guid as the PD entry; this match ties a member to its
    // drive, and removing either side breaks an invariant.
    pd.set_guid("zolva.blk:/dev/loop" + std::to_string(id));
    (*dg.mutable_physical_drives_map())[id] = pd.guid();
  }
  auto& vd = (*dg.mutable_virtual_drives_map())[0];
  vd.set_block_num(10);
  // Names no stripe cache. Other values pack the group above the low 16 bits and the VD within
  // them: 0x30001 is DG3 VD1.
  vd.set_cache_dg_vd_id(-1);
  return config;
}

TEST(ConfigLoad, MissingFileIsANewInstallation) {
  Harness h;
  LogCapture log;
  auto config = h.load(std::nullopt);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->config_ver(), 4u);
  // The new configuration starts at epoch 0 and its single save makes it 1. It already carries the
  // running version, so no version step adds a second save.
  EXPECT_EQ(config->config_epoch(), 1u);
  EXPECT_EQ(config->zolva_ver(), static_cast<uint64_t>(kRunning));
  EXPECT_EQ(config->uuid_low(), 0x3000000000000000ull);
  EXPECT_EQ(config->uuid_high(), 0x3000000000000001ull);
  EXPECT_EQ(config->dg_map_size() + config->pd_map_v3_size(), 0);
  ASSERT_EQ(h.saves.size(), 1u);
  // The text prints each half's bytes from lowest to highest, low half first: 0x3000000000000000
  // gives 00000000-0000-0030, and the high half ending in 1 gives 0100-000000000030.
  EXPECT_TRUE(log.contains("info Config UUID: 00000000-0000-0030-0100-000000000030")) << log.text();
}

TEST(ConfigLoad, UnusableFilesAreRefusedAndNeverRewritten) {
  std::string cut = current_config().SerializeAsString();
  cut.resize(cut.size() - 3);
  zvapi::ZolvaConfig newer = current_config();
  // One above the newest known form. The bytes decode without error, so this row is refused for
  // its version and logs a different text from the other rows.
  newer.set_config_ver(5);
  struct Row {
    const char* name;
    std::string file;
    const char* log;
  };
  const std::vector<Row> rows = {
      {"empty file", "", "error Invalid Zolva config file: C:\\Program Files"},
      {"garbage", std::string("\x0a\xff\x01", 3), "error Invalid Zolva config file: "},
      {"cut inside a field", cut, "error Invalid Zolva config file: "},
      {"newer form", newer.SerializeAsString(), "error Detected config of newer version; abort..."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Harness h;
    LogCapture log;
    // The string becomes a present optional even when it is empty, so the first row is an existing
    // file of zero bytes and not the missing file that starts a new installation.
    EXPECT_FALSE(h.load(r.file));
    EXPECT_TRUE(h.saves.empty());
    EXPECT_TRUE(log.contains(r.log)) << log.text();
  }
}

TEST(ConfigLoad, FileCutBeforeItsVersionFieldIsNotTakenForAnOldForm) {
  // Only the group precedes config_ver on the wire; without the rest the members name no drive.
  zvapi::ZolvaConfig full = current_config();
  zvapi::ZolvaConfig head;
  *head.mutable_dg_map() = full.dg_map();
  // Both encodings need a fixed map order: the group has two members, and if they came out in
  // different orders the prefix comparison below could fail for equal content.
  const std::string whole = deterministic_bytes(full);
  const std::string prefix = deterministic_bytes(head);
  // Proves that the prefix is what a file cut after the group would hold. It decodes cleanly with
  // config_ver reading 0, so only the check of members against drives can refuse it.
  ASSERT_EQ(whole.compare(0, prefix.size(), prefix), 0);
  Harness h;
  LogCapture log;
  EXPECT_FALSE(h.load(prefix));
  EXPECT_TRUE(h.saves.empty());
  EXPECT_TRUE(log.contains("is no PD of the configuration")) << log.text();
}

TEST(ConfigLoad, BrokenInvariantsAreRefused) {
  struct Row {
    const char* name;
    void (*edit)(zvapi::ZolvaConfig&);
    const char* reason;
  };
  // Each edit breaks one rule and keeps the rest intact where it can, so that the expected reason
  // is the one reported. The range rows use the first value past the limit: PD 32 and DG 4.
  const std::vector<Row> rows = {
      {"gap in VD ids",
       [](zvapi::ZolvaConfig& c) {
         auto& vds = *(*c.mutable_dg_map())[0].mutable_virtual_drives_map();
         vds[2] = vds[0];
         // Key and id are made to agree, which leaves the gap as the fault: two VDs must be 0 and
         // 1, but these are 0 and 2.
         vds[2].set_vd_id(2);
       },
       "DG0 has 2 VDs but no VD1"},
      {"member without a drive", [](zvapi::ZolvaConfig& c) { c.mutable_pd_map_v3()->erase(1); },
       "DG0 member 1 (zolva.blk:/dev/loop1) is no PD of the configuration"},
      {"member positions with a gap",
       [](zvapi::ZolvaConfig& c) {
         auto& m = *(*c.mutable_dg_map())[0].mutable_physical_drives_map();
         // Moves the member from position 1 to 2; the count stays 2, so position 1 is the one
         // found missing.
         m[2] = m[1];
         m.erase(1);
       },
       "DG0 has 2 members but no member at position 1"},
      {"PD key and id differ",
       [](zvapi::ZolvaConfig& c) { (*c.mutable_pd_map_v3())[1].set_pd_id(4); },
       "PD1 entry holds pd_id 4"},
      {"PD id out of range",
       [](zvapi::ZolvaConfig& c) { (*c.mutable_pd_map_v3())[32].set_pd_id(32); },
       "PD id 32 is outside 0 to 31"},
      {"guid twice",
       [](zvapi::ZolvaConfig& c) {
         auto& pd = (*c.mutable_pd_map_v3())[7];
         pd.set_pd_id(7);
         pd.set_guid("zolva.blk:/dev/loop0");
       },
       "PD7 repeats the guid"},
      {"fifth group", [](zvapi::ZolvaConfig& c) { (*c.mutable_dg_map())[4].set_dg_id(4); },
       "DG id 4 is outside 0 to 3"},
      {"cache names no VD",
       [](zvapi::ZolvaConfig& c) {
         (*(*c.mutable_dg_map())[0].mutable_virtual_drives_map())[0].set_cache_dg_vd_id(0x30001);
       },
       "names DG3 VD1 as its stripe cache"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    zvapi::ZolvaConfig config = current_config();
    r.edit(config);
    Harness h;
    LogCapture log;
    EXPECT_FALSE(h.load(config.SerializeAsString()));
    EXPECT_TRUE(h.saves.empty());
    EXPECT_TRUE(log.contains("error Invalid Zolva config file: ")) << log.text();
    EXPECT_TRUE(log.contains(r.reason)) << log.text();
  }
  // The unedited configuration passes, so the refusals above come from the edits and not from the
  // common base.
  EXPECT_EQ(check_config_invariants(current_config()), "");
}

TEST(ConfigLoad, CurrentFileLoadsUnchangedWithoutASave) {
  zvapi::ZolvaConfig stored = current_config();
  (*stored.mutable_target_map())[1].set_trans_addr("remote");
  Harness h;
  auto config = h.load(stored.SerializeAsString());
  ASSERT_TRUE(config);
  EXPECT_TRUE(h.saves.empty());
  // Compares field by field, since map entries may be serialized in any order. Equality also
  // covers the epoch, which stays 41 because nothing was saved.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*config, stored));
}

// The drives' copies may carry the UUID the file lost: the service start settles it.
TEST(ConfigLoad, CurrentFormWithoutUuidKeepsNoneUntilTheServiceStart) {
  zvapi::ZolvaConfig stored = current_config();
  stored.set_uuid_low(0);
  stored.set_uuid_high(0);
  Harness h;
  auto config = h.load(stored.SerializeAsString());
  ASSERT_TRUE(config);
  EXPECT_TRUE(h.saves.empty());
  EXPECT_EQ(config->uuid_low(), 0u);
  EXPECT_EQ(config->uuid_high(), 0u);
}

TEST(ConfigLoad, AnUpgradedFileWithoutUuidGetsOneAtOnce) {
  for (uint32_t form : {2u, 3u}) {
    SCOPED_TRACE(form);
    zvapi::ZolvaConfig stored = current_config();
    stored.set_config_ver(form);
    stored.set_uuid_low(0);
    stored.set_uuid_high(0);
    Harness h;
    auto config = h.load(stored.SerializeAsString());
    ASSERT_TRUE(config);
    EXPECT_NE(config->uuid_low(), 0u);
    EXPECT_NE(config->uuid_high(), 0u);
    ASSERT_FALSE(h.saves.empty());
    // The first recorded save must already hold the UUID. If it were assigned after that save, a
    // restart could read a file without it and make a different one.
    EXPECT_EQ(h.saves.front().uuid_low(), config->uuid_low());
  }
}

TEST(ConfigLoad, AnUpgradeKeepsTheUuidTheFileHas) {
  zvapi::ZolvaConfig stored = current_config();
  stored.set_config_ver(0);
  Harness h;
  auto config = h.load(stored.SerializeAsString());
  ASSERT_TRUE(config);
  EXPECT_EQ(config->uuid_low(), stored.uuid_low());
  EXPECT_EQ(config->uuid_high(), stored.uuid_high());
}

TEST(ConfigLoad, FormTwoIsUpgradedThenBroughtToTheRunningVersion) {
  zvapi::ZolvaConfig stored;
  stored.set_config_ver(2);
  stored.set_uuid_low(0x2100000000000000ull);
  stored.set_uuid_high(0x2200000000000000ull);
  // Each of the two saves adds 1: 6 becomes 7 after the form upgrade and 8 after the version step.
  stored.set_config_epoch(6);
  (*stored.mutable_pd_id_map())[0] = "nqn.g";
  (*stored.mutable_pd_map())["nqn.g"].set_flags(zvapi::PDF_USED);
  auto& dg = (*stored.mutable_dg_map())[0];
  dg.set_mode(zvapi::DGM_RAID1);
  dg.set_flags(zvapi::DGF_RESYNC);
  dg.set_sync_pos(500);
  (*dg.mutable_physical_drives_map())[0] = "nqn.g";
  Harness h;
  LogCapture log;
  auto config = h.load(stored.SerializeAsString());
  ASSERT_TRUE(config);
  ASSERT_EQ(h.saves.size(), 2u);
  EXPECT_EQ(h.saves[0].config_ver(), 4u);
  // The form upgrade is saved before the version step, with zolva_ver still 0. A start interrupted
  // between the two finds form 4 with an old version and still runs the version step.
  EXPECT_EQ(h.saves[0].zolva_ver(), 0u);
  EXPECT_EQ(h.saves[0].config_epoch(), 7u);
  EXPECT_EQ(h.saves[1].zolva_ver(), static_cast<uint64_t>(kRunning));
  EXPECT_EQ(config->config_epoch(), 8u);
  EXPECT_EQ(config->pd_map_v3().at(0).flags(), 0x40000001u);
  EXPECT_EQ(config->dg_map().at(0).sync_pos(), 0u);  // the resync starts again
  EXPECT_EQ(config->uuid_low(), 0x2100000000000000ull);
  const std::string text = log.text();
  const char* order[] = {"info Detected config of previous version; upgrade config...",
                         "info ZOLVA config upgrade done",
                         ("info Detected old Zolva version 0.0.0-0; upgrade Zolva version to "
                          "v1.4.0-12..."),
                         "info ZOLVA running version upgrade done",
                         "info Config UUID: 00000000-0000-0021-0000-000000000022"};
  size_t at = 0;
  for (const char* line : order) {
    size_t found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << text;
    // The next search starts where this line was found, so a text that was logged too early is not
    // accepted and the order is checked as well as the presence.
    at = found;
  }
}

TEST(ConfigLoad, LegacyFormWhoseMapsDoNotFitIsRefused) {
  zvapi::ZolvaConfig stored;
  // The id map names a guid that has no entry in pd_map, so the upgrade cannot build the drive's
  // entry and the load is refused with that guid in the log.
  stored.set_config_ver(1);
  (*stored.mutable_pd_id_map())[0] = "nqn.lost";
  Harness h;
  LogCapture log;
  EXPECT_FALSE(h.load(stored.SerializeAsString()));
  EXPECT_TRUE(h.saves.empty());
  EXPECT_TRUE(log.contains("nqn.lost")) << log.text();
}

TEST(ConfigLoad, NewerSoftwareVersionIsKept) {
  zvapi::ZolvaConfig stored = current_config();
  // The version step runs only for a lower stored version, so a file from newer software in the
  // same form keeps its number and is not saved.
  stored.set_zolva_ver(static_cast<uint64_t>(kRunning) + 1);
  Harness h;
  auto config = h.load(stored.SerializeAsString());
  ASSERT_TRUE(config);
  EXPECT_TRUE(h.saves.empty());
  EXPECT_EQ(config->zolva_ver(), static_cast<uint64_t>(kRunning) + 1);
}

TEST(ConfigLoad, NegativeRunningVersionLoadsNothing) {
  Harness h;
  // Calls the loader directly because Harness::load fixes the version. Without a file a valid
  // version would create and save a new configuration, so the empty save list shows that the
  // version is refused first.
  EXPECT_FALSE(load_config_from_bytes(std::nullopt, kPath, -1, h.deps()));
  EXPECT_TRUE(h.saves.empty());
}

}  // namespace
}  // namespace zolva
