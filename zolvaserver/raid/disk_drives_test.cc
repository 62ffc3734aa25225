// The disk kinds (block device, SCSI) on simulated disks whose images are sparse files, and
// fake drives.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "zolvaserver/raid/block_device_drive.h"
#include "zolvaserver/raid/log_capture.h"
#include "zolvaserver/raid/scsi_drive.h"
#include "zolvaserver/raid/testing/raid_test_machine.h"

namespace zolva {
namespace {

std::vector<unsigned char> read_image(const std::string& path, uint64_t offset, size_t n) {
  std::vector<unsigned char> out(n, 0);
  int fd = ::open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0) << path;
  EXPECT_EQ(::pread(fd, out.data(), n, static_cast<off_t>(offset)), static_cast<ssize_t>(n));
  ::close(fd);
  return out;
}

TEST(BlockDeviceDrive, ReadsAndWritesTheDiskBehindItsPath) {
  testing::RaidTestMachine m;
  auto pd = m.make_drive(m.blk_config(0, 1));
  ASSERT_TRUE(pd);
  EXPECT_EQ(pd->devpath, m.scsi_path(1));
  EXPECT_EQ(pd->model, "ZOLVA_Generic_Blk");
  EXPECT_EQ(pd->nrq, 65u);
  EXPECT_EQ(pd->qlen, 9u);
  EXPECT_EQ(pd->lba_shift, 9u);
  EXPECT_FALSE(pd->is_hdd());
  auto creates = m.ioctls("IOCTL_BLK_CREATE");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0]["result"]["queues"], 65);
  EXPECT_EQ(creates[0]["result"]["instance"], pd->instance);

  // A write at the metadata area lands in the image file at nr_sects x 512.
  std::vector<unsigned char> data(8192);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7);
  InternalIoRequest w{};
  w.type = kInternalIoWrite;
  w.buffer = reinterpret_cast<uint64_t>(data.data());
  w.offset = pd->nr_sects * 512;
  w.length = data.size();
  ASSERT_EQ(pd->internal_io(w), 0);
  EXPECT_EQ(read_image(m.scsi_image(1), w.offset, data.size()), data);
  std::vector<unsigned char> back(8192, 0);
  InternalIoRequest r = w;
  r.type = kInternalIoRead;
  r.buffer = reinterpret_cast<uint64_t>(back.data());
  ASSERT_EQ(pd->internal_io(r), 0);
  EXPECT_EQ(back, data);

  LogCapture log;
  InternalIoRequest flush{};
  flush.type = kInternalIoNoData;
  flush.length = 4096;
  EXPECT_EQ(pd->internal_io(flush), -1);
  EXPECT_TRUE(log.contains("Unknown internal req type 2"));
  EXPECT_EQ(pd->dealloc(), -129);
  bool vwc = true;
  EXPECT_EQ(pd->get_vwc(vwc), -129);
  EXPECT_EQ(pd->set_vwc(false), -129);
  EXPECT_EQ(pd->reset_pd(), 0);
}

TEST(BlockDeviceDrive, RefusalsLeaveAMissingDrive) {
  testing::RaidMachineOptions o;
  o.nvme_count = 0;
  o.scsi_count = 0;
  o.host_json = {{"scsi",
                  {{{"name", "scsi0"}, {"size", 128ull << 20}},
                   {{"name", "scsi1"}, {"size", (128ull << 20) - 512}}}}};
  testing::RaidTestMachine m(o);
  auto ok = m.make_drive(m.blk_config(0, 0));
  EXPECT_EQ(ok->state, uint32_t{zvapi::PDS_UNCONFIGURED_GOOD});
  EXPECT_EQ(ok->nr_sects, 131072u);

  LogCapture log;
  auto small = m.make_drive(m.blk_config(1, 1));
  EXPECT_EQ(small->state, uint32_t{zvapi::PDS_MISSING});
  EXPECT_EQ(small->instance, -1);
  EXPECT_TRUE(log.contains(fmt::format("PD1 size too small: {}", (128ull << 20) - 512)));

  // timeout 0: the size is never read.
  auto c = m.blk_config(2, 0);
  c.set_timeout_ms(0);
  auto never = m.make_drive(c);
  EXPECT_EQ(never->state, uint32_t{zvapi::PDS_MISSING});
  EXPECT_EQ(dynamic_cast<BlockDeviceDrive*>(never.get())->init(false), -22);

  // A restriction below the size counts; one above is ignored.
  auto r = m.blk_config(3, 0);
  r.set_restricted_nr_sects(100000);
  ok.reset();  // the disk can hold one block object at a time
  auto restricted = m.make_drive(r);
  EXPECT_EQ(restricted->nr_sects, 100000u);
  // The restore knows no restriction: the second copy goes where the full size ends.
  const uint64_t full = restricted->full_nr_sects;
  EXPECT_GT(full, 100000u + kMetaAreaSize / 512);
  EXPECT_EQ(restricted->restore_copy_sects(), full);
  // None when the places agree, or when the second area would overlap the first.
  struct {
    uint64_t nr_sects, full, second;
  } cases[] = {{full, full, 0},
               {full - 8, full, 0},
               {full - kMetaAreaSize / 512 + 8, full, 0},
               {full - kMetaAreaSize / 512, full, full},
               {0, 0, 0}};
  for (auto c : cases) {
    restricted->nr_sects = c.nr_sects;
    restricted->full_nr_sects = c.full;
    EXPECT_EQ(restricted->restore_copy_sects(), c.second) << c.nr_sects;
  }
}

TEST(BlockDeviceDrive, HotRemovalAndArrival) {
  testing::RaidTestMachine m;
  auto pd = m.make_drive(m.blk_config(5, 0));
  pd->bind_dg(0, false);
  ASSERT_EQ(pd->state, uint32_t{zvapi::PDS_ONLINE});
  const int32_t inst = pd->instance;
  ASSERT_TRUE(m.hotremove("scsi:scsi0"));
  EXPECT_EQ(pd->hot_removed(), 0);
  EXPECT_EQ(pd->state, uint32_t{zvapi::PDS_MISSING});
  EXPECT_EQ(pd->instance, -1);
  auto destroys = m.ioctls("IOCTL_BLK_DESTROY");
  ASSERT_EQ(destroys.size(), 1u);
  EXPECT_EQ(destroys[0]["result"]["instance"], inst);
  EXPECT_EQ(pd->hot_removed(), -103);

  EXPECT_NE(pd->hot_plugged(), 0);  // the disk is still gone
  EXPECT_EQ(pd->state, uint32_t{zvapi::PDS_MISSING});
  ASSERT_TRUE(m.hotplug("scsi:scsi0"));
  EXPECT_EQ(pd->hot_plugged(), 0);
  EXPECT_EQ(pd->state, uint32_t{zvapi::PDS_ONLINE});
  EXPECT_GE(pd->instance, 0);
  // Re-plugging a present drive gives its block object back first.
  EXPECT_EQ(pd->hot_plugged(), 0);
  EXPECT_EQ(pd->state, uint32_t{zvapi::PDS_ONLINE});
  const size_t before = m.ioctls("IOCTL_BLK_DESTROY").size();
  pd.reset();
  EXPECT_EQ(m.ioctls("IOCTL_BLK_DESTROY").size(), before + 1);
}

// A drive on a disk whose bytes live in a Linux file or block device outside the machine: the
// size comes from the backing, and the metadata area lands in it at the usable size.
class BackedDisk {
 public:
  explicit BackedDisk(bool block_device) {
    char name[] = "/tmp/zolva_backing_XXXXXX";
    int fd = ::mkstemp(name);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(kBytes)), 0);
    ::close(fd);
    file_ = name;
    path_ = file_;
    if (!block_device) return;
    // A loop device over the file; unavailable where loop devices are not allowed.
    FILE* p = ::popen(("losetup -f --show " + file_ + " 2>/dev/null").c_str(), "r");
    char line[128] = {0};
    if (p && std::fgets(line, sizeof line, p)) loop_ = std::string(line, std::strcspn(line, "\n"));
    if (p) ::pclose(p);
    path_ = loop_;
  }
  ~BackedDisk() {
    if (!loop_.empty()) std::system(("losetup -d " + loop_).c_str());
    ::unlink(file_.c_str());
  }
  const std::string& path() const { return path_; }
  const std::string& file() const { return file_; }
  static constexpr uint64_t kBytes = (200ull << 20) + 4096 + 100;  // not a 4 KiB multiple

 private:
  std::string file_, loop_, path_;
};

TEST(BlockDeviceDrive, OnADiskBackedByALinuxFileOrBlockDevice) {
  for (bool block_device : {false, true}) {
    SCOPED_TRACE(block_device ? "block device" : "regular file");
    BackedDisk backing(block_device);
    if (backing.path().empty()) {
      std::cerr << "no loop device here: the block-device case is not run\n";
      continue;
    }
    testing::RaidMachineOptions o;
    o.nvme_count = 0;
    o.scsi_count = 0;
    o.host_json = {{"scsi", {{{"name", "scsi0"}, {"backing", backing.path()}}}}};
    testing::RaidTestMachine m(o);
    EXPECT_EQ(m.scsi_image(0), backing.path());
    auto pd = m.make_drive(m.blk_config(0, 0));
    ASSERT_TRUE(pd);
    EXPECT_EQ(pd->state, uint32_t{zvapi::PDS_UNCONFIGURED_GOOD});
    // The disk is the backing's size rounded down to 512; 64 MiB are kept for the metadata
    // area and the rest is rounded down to 8 sectors.
    const uint64_t disk = BackedDisk::kBytes & ~uint64_t(511);
    EXPECT_EQ(pd->nr_sects, ((disk - (64ull << 20)) / 512) & ~uint64_t(7));

    std::vector<unsigned char> data(4096);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 13 + 1);
    InternalIoRequest w{};
    w.type = kInternalIoWrite;
    w.buffer = reinterpret_cast<uint64_t>(data.data());
    w.offset = pd->nr_sects * 512;
    w.length = data.size();
    ASSERT_EQ(pd->internal_io(w), 0);
    // Written through to the file under the loop device too.
    if (block_device) ::sync();
    EXPECT_EQ(read_image(backing.file(), w.offset, data.size()), data);
  }
}

TEST(ScsiDrive, FoundByItsWwid) {
  testing::RaidTestMachine m;
  auto pd = m.make_drive(m.scsi_config(0, 0));
  ASSERT_NE(dynamic_cast<SCSIDrive*>(pd.get()), nullptr);
  EXPECT_EQ(pd->state, uint32_t{zvapi::PDS_UNCONFIGURED_GOOD});
  EXPECT_EQ(pd->nr_sects, ((256ull - 64) << 20) / 512);
  bool vwc = true;
  EXPECT_EQ(pd->get_vwc(vwc), 0);
  EXPECT_TRUE(vwc);  // left as the caller set it
  EXPECT_EQ(pd->dealloc(), -129);

  auto c = m.scsi_config(1, 1);
  c.set_guid("naa.00000000000000000000000000000000");
  auto absent = m.make_drive(c);
  EXPECT_EQ(absent->state, uint32_t{zvapi::PDS_MISSING});
}

TEST(FakeDrive, AllocatesAndFreesItsDriverId) {
  testing::RaidTestMachine m;
  auto pd = m.make_drive(m.fake_config(2));
  ASSERT_GE(pd->instance, 0);
  EXPECT_EQ(pd->nr_sects, 1ull << 31);
  EXPECT_EQ(pd->dealloc(), 0);
  EXPECT_EQ(pd->hot_plugged(), -129);
  EXPECT_EQ(pd->reset_pd(), 0);
  const int32_t inst = pd->instance;
  pd.reset();
  auto frees = m.ioctls("IOCTL_FREE_ID");
  ASSERT_EQ(frees.size(), 1u);
  EXPECT_EQ(frees[0]["result"]["instance"], inst);
}

}  // namespace
}  // namespace zolva
