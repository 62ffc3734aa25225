/*
 * Checks the rotating log against real files in a temporary folder, with a clock the tests set by
 * hand so that backup names are exact. Each test writes short lines against a small limit,
 * flushes, since the log's stream is buffered, and then reads the files back.
 */
#include "zolvactl/log/rotating_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace zolvactl::zvlog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

struct RotatingFileTest : ::testing::Test {
  fs::path dir;
  // The 123 ms show up in the backup names as ".123".
  sys_time<milliseconds> now{sys_days{2023y / 11 / 1} + 8h + 30min + 5s + 123ms};

  void SetUp() override {
    dir = fs::path(::testing::TempDir()) / ("rotate_" + std::to_string(getpid()));
    fs::remove_all(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Captures this and not the time, so a change of now reaches a log already built.
  RotatingFile::Clock clock() {
    return [this] { return system_clock::time_point(now); };
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(RotatingFileTest, CreatedOnTheFirstWriteWithItsFolder) {
  RotatingFile file((dir / "logs" / "zolvactl.log").string(), 100, 7, clock());
  // Building the object alone must create nothing.
  EXPECT_FALSE(fs::exists(dir / "logs"));
  ASSERT_TRUE(file.Write("one\n", 4));
  file.Flush();
  EXPECT_EQ(read(dir / "logs" / "zolvactl.log"), "one\n");
}

TEST_F(RotatingFileTest, RotatesBeforeGrowingBeyondTheLimit) {
  std::string path = (dir / "zolvactl.log").string();
  RotatingFile file(path, 10, 7, clock());
  file.Write("12345\n", 6);
  file.Write("abcd\n", 5);  // 11 bytes would pass 10: rotate first
  file.Flush();
  EXPECT_EQ(read(path), "abcd\n");
  auto backups = file.Backups();
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(fs::path(backups[0]).filename(), "zolvactl-2023-11-01T08-30-05.123.log");
  EXPECT_EQ(read(backups[0]), "12345\n");
}

TEST_F(RotatingFileTest, KeepsTheNewestSevenAndNeverOverwrites) {
  std::string path = (dir / "zolvactl.log").string();
  RotatingFile file(path, 4, 7, clock());
  for (int i = 0; i < 10; ++i) {
    if (i == 5) now += 1h;
    std::string line = std::to_string(i) + "xx\n";  // 4 bytes: each write fills the file
    file.Write(line.data(), line.size());
  }
  file.Flush();
  auto backups = file.Backups();
  ASSERT_EQ(backups.size(), 7u);
  EXPECT_EQ(read(path), "9xx\n");
  EXPECT_EQ(read(backups[0]), "8xx\n");  // newest first
  EXPECT_EQ(read(backups[6]), "2xx\n");  // 0xx and 1xx were the oldest: removed
  // Rotations within one millisecond got distinct names.
  EXPECT_EQ(fs::path(backups[6]).filename(), "zolvactl-2023-11-01T08-30-05.125.log");
}

// The 10 bytes found count: 10 + 2 = 12 does not pass the limit of 12, so "x" is appended; 12 + 2
// = 14 does, so "y" starts a new file.
TEST_F(RotatingFileTest, AnExistingLargeFileRotatesAtTheFirstWrite) {
  fs::create_directories(dir);
  std::string path = (dir / "zolvactl.log").string();
  std::ofstream(path) << "0123456789";
  RotatingFile file(path, 12, 7, clock());
  file.Write("x\n", 2);
  file.Flush();
  EXPECT_EQ(read(path), "0123456789x\n");
  file.Write("y\n", 2);
  file.Flush();
  EXPECT_EQ(read(path), "y\n");
  EXPECT_EQ(file.Backups().size(), 1u);
}

// No folder can be made under /proc, even by root, so opening fails and Write reports the dropped
// line.
TEST_F(RotatingFileTest, UnwritablePathDropsLines) {
  RotatingFile file("/proc/no/such/folder/zolvactl.log", 100, 7, clock());
  EXPECT_FALSE(file.Write("x\n", 2));
}

}  // namespace
}  // namespace zolvactl::zvlog
