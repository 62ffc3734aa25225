/*
 * Checks that reading, writing and the log refuse anything but a regular file. The fixture builds
 * a fresh folder for each test, with a pipe that no process has open, a link to /dev/zero and a
 * file of ten bytes. A call that waited on the pipe would hang the test instead of failing an
 * expectation.
 */
#include "zolvactl/utils/regular_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "zolvactl/log/rotating_file.h"

namespace zolvactl::zvutils {
namespace {

namespace fs = std::filesystem;

class RegularFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X in place, hence the writable string.
    std::string tmpl = ::testing::TempDir() + "/regular_file_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(::mkfifo((dir_ + "/pipe").c_str(), 0644), 0);
    fs::create_symlink("/dev/zero", dir_ + "/zero");
    std::ofstream(dir_ + "/ten") << "0123456789";
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

// A pipe without a writer and a device at the name are refused at once; a regular file is read
// up to its limit.
TEST_F(RegularFile, ReadsOnlyRegularFilesUpToTheLimit) {
  struct Case {
    const char* name;
    uint64_t limit;
    RegularFileRead::Failure failed;
  } cases[] = {
      {"pipe", kMaxRegularFileBytes, RegularFileRead::kNotRegular},
      {"zero", kMaxRegularFileBytes, RegularFileRead::kNotRegular},
      {"", kMaxRegularFileBytes, RegularFileRead::kNotRegular},  // the folder
      {"none", kMaxRegularFileBytes, RegularFileRead::kOpen},
      {"ten", 9, RegularFileRead::kTooLarge},
      {"ten", 10, RegularFileRead::kNone},
  };
  for (const auto& c : cases) {
    const RegularFileRead r = ReadRegularFile(dir_ + "/" + c.name, c.limit);
    EXPECT_EQ(r.failed, c.failed) << c.name << " " << c.limit;
    // A refused file must leave no partial text: with limit 9 the ten bytes are refused, with 10
    // they fit exactly.
    EXPECT_EQ(r.text, c.failed == RegularFileRead::kNone ? "0123456789" : "") << c.name;
  }
  EXPECT_EQ(ReadRegularFile(dir_ + "/none").error, ENOENT);
}

TEST_F(RegularFile, WritesOnlyIntoRegularFiles) {
  for (const char* name : {"pipe", "zero"}) {
    errno = 0;
    EXPECT_EQ(OpenRegularFileForWriting(dir_ + "/" + name, false), nullptr) << name;
  }
  std::FILE* f = OpenRegularFileForWriting(dir_ + "/ten", false);
  ASSERT_NE(f, nullptr);
  std::fputs("+", f);
  std::fclose(f);
  // The old ten bytes still stand before the plus sign, so the open appended.
  EXPECT_EQ(ReadRegularFile(dir_ + "/ten").text, "0123456789+");
  f = OpenRegularFileForWriting(dir_ + "/new", true);
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/new").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

// The tool's log at a pipe's name: nothing is written and nothing waits.
TEST_F(RegularFile, TheLogSkipsAPipe) {
  zvlog::RotatingFile log(dir_ + "/pipe", 1 << 20, 2);
  EXPECT_FALSE(log.Write("line\n", 5));
  struct stat st {};
  // lstat looks at the name itself: the pipe must still be there, not rotated away or replaced by
  // a file.
  ASSERT_EQ(::lstat((dir_ + "/pipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

}  // namespace
}  // namespace zolvactl::zvutils
