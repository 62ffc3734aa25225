// The configuration store on a simulated machine: load of conf\zolva.conf (new installation,
// refusals, upgrade), save (epoch, stored form, atomic owner-only file), version and product.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "simhost/machine/temp_machine.h"
#include "zolvaserver/base/build_version.h"
#include "zolvaserver/ondisk/config_file_seal.h"
#include "zolvaserver/ondisk/config_uuid.h"
#include "zolvaserver/platform/paths.h"
#include "zolvaserver/raid/log_capture.h"
#include "zolvaserver/raid/zolva_config.h"
#include "zolvaserver/raid/zolva_version.h"

namespace zolva {
namespace {

simhost::InitOptions small_machine() {
  simhost::InitOptions options;
  options.nvme_count = 0;
  options.nvme_given = true;
  return options;
}

class ConfigStoreTest : public ::testing::Test {
 protected:
  // A permissive umask: the file's mode must come from how it is created, not from the umask.
  ConfigStoreTest() : machine_(small_machine()), umask_(::umask(022)) { reset_zolva_config(); }
  ~ConfigStoreTest() override {
    reset_zolva_config();
    ::umask(umask_);
  }
  unsigned conf_mode() const {
    struct stat st {};
    EXPECT_EQ(::stat(conf_file().c_str(), &st), 0);
    return st.st_mode & 0777;
  }

  std::string conf_file() const { return machine_.native(get_zolva_conf_path()); }
  bool file_exists() const { return std::filesystem::exists(conf_file()); }
  std::string read_conf() const {
    std::ifstream in(conf_file(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void write_conf(const std::string& bytes) const {
    std::ofstream out(conf_file(), std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  // The file's configuration: every file the service writes is sealed.
  zvapi::ZolvaConfig stored() const {
    const SealCheck seal = check_config_seal(read_conf());
    EXPECT_EQ(seal.status, SealStatus::kSealed);
    zvapi::ZolvaConfig c;
    EXPECT_TRUE(c.ParseFromString(seal.body));
    return c;
  }

  simhost::TempMachine machine_;
  mode_t umask_;
};

TEST_F(ConfigStoreTest, NoFileMakesANewConfigurationAndSavesIt) {
  ASSERT_FALSE(file_exists());
  LogCapture log;
  auto config = load_zolva_config();
  ASSERT_TRUE(config);
  const auto& c = config->conf();
  EXPECT_EQ(c.config_ver(), 4u);
  EXPECT_EQ(c.config_epoch(), 1u);
  EXPECT_EQ(c.zolva_ver(), static_cast<uint64_t>(running_version()));
  for (uint64_t half : {c.uuid_low(), c.uuid_high()}) {
    EXPECT_GE(half, kUuidHalfMin);
    EXPECT_LE(half, kUuidHalfMax);
  }
  EXPECT_EQ(c.pd_map_v3_size() + c.dg_map_size() + c.hotspares_size(), 0);
  EXPECT_TRUE(log.contains("Config UUID: " + config_uuid_text(c))) << log.text();

  ASSERT_TRUE(file_exists());
  EXPECT_EQ(conf_mode(), 0600u);  // it holds the drive keys
  EXPECT_EQ(stored().SerializeAsString(), c.SerializeAsString());

  // Later calls give the same instance; the file is not read again.
  write_conf("garbage");
  EXPECT_EQ(load_zolva_config().get(), config.get());
}

TEST_F(ConfigStoreTest, UnusableFilesAreRefusedAndNeverOverwritten) {
  zvapi::ZolvaConfig newer;
  newer.set_config_ver(5);
  newer.set_uuid_low(kUuidHalfMin);
  newer.set_uuid_high(kUuidHalfMin);
  struct Case {
    const char* name;
    std::string bytes;
    const char* line;
  };
  const Case cases[] = {
      {"empty", "", "Invalid Zolva config file: "},
      {"cut", std::string("\x0a\x40", 2), "Invalid Zolva config file: "},
      {"garbage", "\xff\xff\xff\xff", "Invalid Zolva config file: "},
      {"newer", newer.SerializeAsString(), "Detected config of newer version; abort..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_zolva_config();
    write_conf(c.bytes);
    LogCapture log;
    EXPECT_EQ(load_zolva_config(), nullptr);
    EXPECT_TRUE(log.contains(c.line)) << log.text();
    EXPECT_EQ(read_conf(), c.bytes);  // never replaced by a new identity
  }
}

TEST_F(ConfigStoreTest, AVersionTwoFileIsUpgradedAndSaved) {
  zvapi::ZolvaConfig old;
  old.set_config_ver(2);
  old.set_uuid_low(kUuidHalfMin + 1);
  old.set_uuid_high(kUuidHalfMin + 2);
  (*old.mutable_pd_id_map())[0] = "g";
  auto& legacy = (*old.mutable_pd_map())["g"];
  legacy.set_flags(zvapi::PDF_USED);
  legacy.set_pd_id(0);
  legacy.set_dg_id(-1);
  write_conf(old.SerializeAsString());

  LogCapture log;
  auto config = load_zolva_config();
  ASSERT_TRUE(config) << log.text();
  const auto& pd = config->conf().pd_map_v3().at(0);
  EXPECT_EQ(pd.guid(), "g");
  EXPECT_EQ(pd.flags(), static_cast<uint32_t>(zvapi::PDF_USED | zvapi::PDF_NO_METADATA));
  EXPECT_EQ(pd.timeout_ms(), 120000u);
  EXPECT_EQ(pd.pd_type(), zvapi::PDT_NVME_PCI);
  EXPECT_NE(pd.uuid(), 0u);
  EXPECT_EQ(pd.uuid() & 0x3f, 0u);
  EXPECT_TRUE(log.contains("Detected config of previous version; upgrade config..."));
  EXPECT_TRUE(log.contains("ZOLVA config upgrade done"));
  EXPECT_TRUE(log.contains("ZOLVA running version upgrade done"));

  const zvapi::ZolvaConfig file = stored();
  EXPECT_EQ(file.config_ver(), 4u);
  EXPECT_EQ(file.zolva_ver(), static_cast<uint64_t>(running_version()));
  EXPECT_EQ(file.config_epoch(), 2u);  // the form upgrade and the version upgrade each saved
  EXPECT_EQ(file.config_epoch(), config->conf().config_epoch());
  EXPECT_EQ(file.pd_map_v3().at(0).guid(), "g");
}

TEST_F(ConfigStoreTest, SaveCountsEpochsAndLeavesDriveKeysOutOfTheFile) {
  auto config = load_zolva_config();
  ASSERT_TRUE(config);
  ASSERT_EQ(config->set_sed_key("nqn.k", 0, "secret"), 0);
  PdAddRecord r;
  config->add_pd("nqn.k", zvapi::PDT_NVME_PCI, 0, r);
  ASSERT_EQ(config->conf().pd_map_v3().at(0).sed_key(), "secret");
  (*config->conf().mutable_target_map())[7].set_trans_addr("kept");  // carried unchanged

  // A file left readable by others is replaced by one that was owner-only from its creation
  // (nothing changes the mode after the temporary file is renamed over it).
  ::chmod(conf_file().c_str(), 0644);
  ASSERT_EQ(save_zolva_config(*config, nullptr), 0);
  EXPECT_EQ(conf_mode(), 0600u);
  ASSERT_EQ(save_zolva_config(*config, nullptr), 0);
  EXPECT_EQ(config->conf().config_epoch(), 3u);
  const std::filesystem::path folder = std::filesystem::path(conf_file()).parent_path();
  for (const auto& entry : std::filesystem::directory_iterator(folder))  // nothing left behind
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  EXPECT_EQ(config->conf().pd_map_v3().at(0).sed_key(), "secret");  // memory keeps it

  const zvapi::ZolvaConfig file = stored();
  EXPECT_EQ(file.config_epoch(), 3u);
  EXPECT_EQ(file.pd_map_v3().at(0).sed_key(), "");
  EXPECT_EQ(file.target_map().at(7).trans_addr(), "kept");
  ZolvaConfig reread(file);
  EXPECT_EQ(reread.get_sed_key("nqn.k", 0), "secret");
}

TEST_F(ConfigStoreTest, ABadSerialisationWritesNothing) {
  auto config = load_zolva_config();
  ASSERT_TRUE(config);
  const std::string before = read_conf();
  // A text that is not UTF-8 would be written but could never be read back.
  (*config->conf().mutable_dg_map())[0].set_name("\xc3\x28");
  LogCapture log;
  EXPECT_EQ(save_zolva_config(*config, nullptr), -5);
  EXPECT_TRUE(log.contains("Failed to serialize config"));
  EXPECT_EQ(config->conf().config_epoch(), 2u);  // counted before the write
  EXPECT_EQ(read_conf(), before);
}

TEST_F(ConfigStoreTest, AConfigurationNoCopyCanHoldWritesNothing) {
  auto config = load_zolva_config();
  ASSERT_TRUE(config);
  const std::string before = read_conf();
  // One byte over the copy region once serialised; one entry less fits.
  (*config->conf().mutable_dg_map())[0].set_name(std::string(2097152, 'n'));
  LogCapture log;
  EXPECT_EQ(save_zolva_config(*config, nullptr), kConfigTooLarge);
  EXPECT_TRUE(log.contains("exceeds the 2097152 bytes of a drive's copy")) << log.text();
  EXPECT_EQ(read_conf(), before);
  (*config->conf().mutable_dg_map())[0].set_name(std::string(2097152 - 64, 'n'));
  EXPECT_EQ(save_zolva_config(*config, nullptr), 0);
}

// The limit is what a drive's copy holds: the drive keys only the file carries do not count.
TEST_F(ConfigStoreTest, DriveKeysDoNotCountAgainstTheCopyLimit) {
  auto config = load_zolva_config();
  ASSERT_TRUE(config);
  (*config->conf().mutable_dg_map())[0].set_name(std::string(2097152 - 1024, 'n'));
  for (int i = 0; i < 16; ++i) config->set_sed_key("nqn.k" + std::to_string(i), 0, "k");
  auto& keys = *config->conf().mutable_sed_conf()->mutable_key_map();
  for (auto& [guid, key] : keys) (*key.mutable_range_key())[1] = std::string(256, 'x');
  std::string file_bytes;
  ASSERT_TRUE(config->conf().SerializeToString(&file_bytes));
  ASSERT_GT(file_bytes.size(), 2097152u);  // the file is over, its copies are not
  LogCapture log;
  EXPECT_EQ(save_zolva_config(*config, nullptr), 0) << log.text();
  EXPECT_EQ(stored().sed_conf().key_map().size(), 16u);
  // A copy that is itself over the limit is still refused, keys or not.
  (*config->conf().mutable_dg_map())[0].set_name(std::string(2097152, 'n'));
  EXPECT_EQ(save_zolva_config(*config, nullptr), kConfigTooLarge);
}

TEST_F(ConfigStoreTest, AFailedFileWriteIsReported) {
  auto config = load_zolva_config();
  ASSERT_TRUE(config);
  std::filesystem::remove(conf_file());
  std::filesystem::create_directory(conf_file());  // nothing can replace it
  LogCapture log;
  EXPECT_NE(save_zolva_config(*config, nullptr), 0);
  EXPECT_TRUE(log.contains("Failed to write config to file " + get_zolva_conf_path()))
      << log.text();
}

TEST(ConfigVersion, RunningVersionAndProductName) {
  // The build's text is "<project version>-<commits>.g<commit>.<build>"; the running version
  // is the project version with the commit count, the part before ".g".
  const std::string text = build_version;
  ASSERT_EQ(text.rfind(ZOLVA_PROJECT_VERSION "-", 0), 0u) << text;
  const std::string expected = text.substr(0, text.find(".g"));
  EXPECT_EQ(version_to_string(static_cast<uint64_t>(running_version())), expected);
  EXPECT_STREQ(get_product_name(), "Quorvantine");
}

}  // namespace
}  // namespace zolva
