// Unit names, drop-in paths and the fstab device lookup of `update mount_dependency`.
#include "zolvactl/cmd/update/mount_units.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace zolvactl::cmd {
namespace {

// Each row is checked in both directions: mount point to unit name, then back. The rows cover the
// root, bytes that need an escape, repeated and trailing slashes, and a leading dot beside an
// inner one.
TEST(MountUnits, EscapedAsSystemdDoes) {
  struct Case {
    const char* mount_point;
    const char* unit;
  } cases[] = {
      {"/data/vol1", "data-vol1"},
      {"/", "-"},
      {"/srv/my-data", "srv-my\\x2ddata"},
      {"/mnt/my vol", "mnt-my\\x20vol"},
      {"/mnt//a/", "mnt-a"},
      {"/.hidden/x.y", "\\x2ehidden-x.y"},
      {"/a\\b", "a\\x5cb"},
      {"/a:b_c", "a:b_c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MountUnitName(c.mount_point), c.unit) << c.mount_point;
    std::string back = c.mount_point;
    // The extra slashes are lost in the unit name, so the way back gives the normal form.
    if (back == "/mnt//a/") back = "/mnt/a";
    EXPECT_EQ(MountPointOfUnit(c.unit), back) << c.unit;
  }
  EXPECT_EQ(DropInPath("/data/vol1"), "/etc/systemd/system/data-vol1.mount.d/override.conf");
  EXPECT_EQ(UnitOfDropInPath("/etc/systemd/system/data-vol1.mount.d/override.conf"),
            std::optional<std::string>("data-vol1"));
  // A drop-in of a service, not of a mount, has no unit name here.
  EXPECT_EQ(UnitOfDropInPath("/etc/systemd/system/x.service.d/override.conf"), std::nullopt);
  EXPECT_EQ(std::string(kMountDropInContent).size(), 49u);
}

// Builds a small device tree in a temporary folder and points ZOLVA_ROOT at it, so that the
// lookups never touch the host's /dev or /etc. Plain files stand for the devices, which is enough
// because the lookup uses only lstat and readlink.
class FstabTree : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it must be writable and not a string
    // literal.
    char tmpl[] = "/tmp/zolvactl-mount-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("ZOLVA_ROOT", root_.c_str(), 1);
    std::filesystem::create_directories(root_ + "/dev/disk/by-uuid");
    std::ofstream(root_ + "/dev/zvd0").put('x');
    std::ofstream(root_ + "/dev/zvd1p1").put('x');
    std::filesystem::create_symlink("../../zvd0", root_ + "/dev/disk/by-uuid/ab12");
    // An absolute target: it resolves only if the root prefix is put before it again, as the
    // temporary tree holds the only zvd0 the test made.
    std::filesystem::create_symlink("/dev/zvd0", root_ + "/dev/disk/by-uuid/abs1");
    std::filesystem::create_symlink("../../gone", root_ + "/dev/disk/by-uuid/dead");
  }
  // The variable belongs to the whole process and would otherwise send later tests to a removed
  // folder.
  void TearDown() override {
    ::unsetenv("ZOLVA_ROOT");
    std::filesystem::remove_all(root_);
  }
  std::string root_;
};

// The failing rows differ in where they stop: "dead" after its link is read, /dev/none at the
// first lstat, and LABEL=x and tmpfs before any file is looked at.
TEST_F(FstabTree, DeviceNames) {
  struct Case {
    const char* device;
    const char* name;  // nullptr: fails
  } cases[] = {
      {"UUID=ab12", "zvd0"},  {"UUID=abs1", "zvd0"}, {"/dev/zvd1p1", "zvd1p1"},
      {"UUID=dead", nullptr}, {"LABEL=x", nullptr},  {"tmpfs", nullptr},
      {"/dev/none", nullptr},
  };
  for (const auto& c : cases) {
    std::string name;
    Error err = common::GetFSTABDevName(c.device, &name);
    if (c.name) {
      EXPECT_FALSE(err) << c.device << ": " << err.message();
      EXPECT_EQ(name, c.name) << c.device;
    } else {
      EXPECT_TRUE(err) << c.device;
    }
  }
}

TEST_F(FstabTree, FstabEntriesDecoded) {
  std::filesystem::create_directories(root_ + "/etc");
  // The doubled backslash puts \040 into the file, the fstab escape for a space. The comment line
  // must not become an entry.
  std::ofstream(root_ + "/etc/fstab") << "# comment\n"
                                         "UUID=ab12 /data ext4 defaults 0 2\n"
                                         "/dev/zvd1p1 /mnt/my\\040vol xfs defaults 0 0\n";
  std::vector<FstabEntry> entries;
  ASSERT_FALSE(ReadFstab(&entries));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].device, "/dev/zvd1p1");
  EXPECT_EQ(entries[1].mount_point, "/mnt/my vol");
  std::filesystem::remove(root_ + "/etc/fstab");
  Error err = ReadFstab(&entries);
  ASSERT_TRUE(err);
  // The message names /etc/fstab without the temporary root.
  EXPECT_EQ(err.message(), "open /etc/fstab: No such file or directory");
}

}  // namespace
}  // namespace zolvactl::cmd
