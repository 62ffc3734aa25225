/*
 * Checks which value wins when the settings file is absent, overrides some of the defaults or
 * changes between two readers. Each test gets a fresh simulated machine under its own temporary
 * directory: SetUp creates it and then points ZOLVA_SIMHOST at it, and write_settings puts a file
 * at the path the configuration loads. A test must write the file before it builds the
 * ZolvaServerConfig that should see it.
 */
#include "zolvaserver/base/zolva_server_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "simhost/machine/init.h"
#include "w32/w32.h"
#include "zolvaserver/platform/paths.h"

namespace zolva {
namespace {

namespace fs = std::filesystem;

// A simulated machine of its own, selected through ZOLVA_SIMHOST.
class ZolvaServerConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run at once out of each other's
    // directories.
    root_ = fs::temp_directory_path() /
            ("zolva_conf_test_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    simhost::InitOptions options;
    options.nvme_count = 0;
    options.nvme_given = true;
    simhost::init_machine(root_.string(), options);
    ::setenv("ZOLVA_SIMHOST", root_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("ZOLVA_SIMHOST");
    fs::remove_all(root_);
  }
  void write_settings(const std::string& text) {
    const std::string path = w32::native_path(get_server_conf_path());
    // A failed ASSERT returns only from write_settings; the calling test goes on.
    ASSERT_FALSE(path.empty());
    std::ofstream(path, std::ios::binary) << text;
  }
  fs::path root_;
};

TEST_F(ZolvaServerConfigTest, DefaultsWithoutFile) {
  ZolvaServerConfig config;
  EXPECT_TRUE(config.get_bool("tcc"));
  EXPECT_TRUE(config.get_bool("hags"));
  EXPECT_FALSE(config.get_bool("intel_auto_dblfwd"));
  EXPECT_FALSE(config.get_bool("all_auto_dblfwd"));
  EXPECT_FALSE(config.get_bool("enable_ssl"));
  EXPECT_FALSE(config.get_bool("no_such_key"));
}

TEST_F(ZolvaServerConfigTest, FileOverridesGlobalOnly) {
  write_settings(
      "tcc=false\n"             // before any section: not global
      "[Global]\nhags=false\n"  // another section
      "[ global ]\n"
      "tcc = FALSE\n"
      "all_auto_dblfwd=1\n"
      "intel_auto_dblfwd=yes\n"
      "hags=true# note\n");
  ZolvaServerConfig config;
  // "tcc = FALSE" counts although its section is written "[ global ]": blanks inside the brackets
  // and around "=" do not matter.
  EXPECT_FALSE(config.get_bool("tcc"));
  EXPECT_TRUE(config.get_bool("all_auto_dblfwd"));
  EXPECT_FALSE(config.get_bool("intel_auto_dblfwd"));
  EXPECT_FALSE(config.get_bool("hags"));  // "true#note" is not true
}

TEST_F(ZolvaServerConfigTest, FileIsReadAnewByEachReader) {
  write_settings("[global]\ntcc=false\n");
  EXPECT_FALSE(ZolvaServerConfig().get_bool("tcc"));
  write_settings("[global]\ntcc=true\n");
  EXPECT_TRUE(ZolvaServerConfig().get_bool("tcc"));
}

}  // namespace
}  // namespace zolva
