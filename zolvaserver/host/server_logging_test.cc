/*
 * Runs the logger set-up on real files in a fresh temporary folder, then compares what reached the
 * captured standard output with what reached the log file.
 */
#include "zolvaserver/host/server_logging.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace zolva {
namespace {

// Gives an empty string when the file cannot be opened, so a missing log fails the searches made
// in it.
std::string read_all(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ServerLoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zolva_log_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    // The logger holds the log file open, so it is dropped before the folder is removed.
    shutdown_server_logging();
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

TEST_F(ServerLoggingTest, FileTakesDebugAndConsoleTakesInfo) {
  // The logs folder does not exist yet: opening the file has to create it as well.
  const std::string file = dir_ + "/logs/zolva_server.log";
  testing::internal::CaptureStdout();
  ASSERT_TRUE(setup_server_logging(file));
  spdlog::debug("debug line {}", 1);
  spdlog::info("info line {}", 2);  // flushes both sinks
  const std::string console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(spdlog::default_logger()->name(), "zolva_server");
  EXPECT_EQ(console.find("debug line 1"), std::string::npos);
  EXPECT_NE(console.find("info line 2"), std::string::npos);
  const std::string logged = read_all(file);
  EXPECT_NE(logged.find("debug line 1"), std::string::npos);
  EXPECT_NE(logged.find("info line 2"), std::string::npos);
}

TEST_F(ServerLoggingTest, UnopenableFileFallsBackToTheConsoleOnce) {
  const std::string blocker = dir_ + "/not_a_dir";
  // A plain file where the path needs a folder makes the open fail whatever rights the test runs
  // with.
  std::ofstream(blocker) << "x";
  testing::internal::CaptureStdout();
  EXPECT_FALSE(setup_server_logging(blocker + "/zolva_server.log"));
  spdlog::info("still logging");
  const std::string console = testing::internal::GetCapturedStdout();
  EXPECT_NE(console.find("Cannot open log file"), std::string::npos);
  EXPECT_NE(console.find("still logging"), std::string::npos);
  // Searches again from one character past the first hit, so a repeated warning would be found.
  EXPECT_EQ(console.find("Cannot open log file", console.find("Cannot open log file") + 1),
            std::string::npos);
}

}  // namespace
}  // namespace zolva
