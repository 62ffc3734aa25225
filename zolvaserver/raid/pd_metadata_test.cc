// The metadata area of drives: copies written by a save to block-device drives on sparse image
// files (exact bytes at the usable size), the start-up check of a copy, the wipe, and the
// guards of the region transfers (on an in-memory drive that counts its transfers).
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "simhost/machine/faults.h"
#include "simhost/machine/machine.h"
#include "w32/files.h"
#include "zolvaserver/ondisk/config_file_seal.h"
#include "zolvaserver/ondisk/config_uuid.h"
#include "zolvaserver/ondisk/meta_header.h"
#include "zolvaserver/ondisk/meta_layout.h"
#include "zolvaserver/platform/paths.h"
#include "zolvaserver/raid/log_capture.h"
#include "zolvaserver/raid/physical_drive.h"
#include "zolvaserver/raid/testing/raid_test_machine.h"
#include "zolvaserver/raid/zolva_config.h"

namespace zolva {
namespace {

uint64_t le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint32_t le32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
void put_le64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

std::vector<uint8_t> read_at(const std::string& file, uint64_t offset, size_t size) {
  std::ifstream in(file, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::vector<uint8_t> out(size);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(size));
  EXPECT_EQ(static_cast<size_t>(in.gcount()), size);
  return out;
}
void write_at(const std::string& file, uint64_t offset, const std::vector<uint8_t>& bytes) {
  std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(offset));
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// The machine's handles without the page.
RaidContext without_page(RaidContext c) {
  c.ipc_page = nullptr;
  return c;
}

// A drive whose disk is memory: usable size nr_sects plus the metadata area behind it. Counts
// its transfers; a write can be made to fail.
class MemDrive : public ZolvaPhysicalDrive {
 public:
  MemDrive(testing::RaidTestMachine& m, const zvapi::PhysicalDriveConfig& config, uint64_t sectors)
      : ZolvaPhysicalDrive(without_page(m.context()), config),
        disk(sectors * 512 + kMetaAreaSize, 0) {
    nr_sects = sectors;
    devpath = m.scsi_path(0);  // a disk kind flushes its disk after a copy
    update_pd_state(kPdModeRevive);
  }
  DoorbellMapping get_doorbell_addrs() override { return {}; }
  uint32_t get_db_stride() override { return 4; }
  bool is_hdd() override { return false; }
  ErrnoResult dealloc() override { return -129; }
  ErrnoResult get_vwc(bool&) override { return -129; }
  ErrnoResult set_vwc(bool) override { return -129; }
  ErrnoResult hot_plugged() override { return -129; }
  ErrnoResult hot_removed() override { return -129; }
  ErrnoResult internal_io(const InternalIoRequest& r) override {
    ios.push_back(r);
    if (r.offset + r.length > disk.size()) return -22;
    auto* buffer = reinterpret_cast<uint8_t*>(r.buffer);
    if (r.type == kInternalIoRead) {
      if (failing_reads > 0) {
        --failing_reads;
        return -5;
      }
      std::memcpy(buffer, disk.data() + r.offset, r.length);
    } else if (r.type == kInternalIoWrite) {
      if (fail_writes_at == r.offset) return -5;
      std::memcpy(disk.data() + r.offset, buffer, r.length);
    }
    return 0;
  }
  std::vector<uint8_t> disk;
  std::vector<InternalIoRequest> ios;
  uint64_t fail_writes_at = ~0ull;
  int failing_reads = 0;  // the next this many reads fail with -5
};

zvapi::PhysicalDriveConfig mem_entry(int32_t pd_id, uint32_t kind, uint32_t flags = 0) {
  zvapi::PhysicalDriveConfig e;
  e.set_pd_id(pd_id);
  e.set_dg_id(-1);
  e.set_guid("mem:" + std::to_string(pd_id));
  e.set_pd_type(static_cast<zvapi::PhysicalDriveType>(kind));
  e.set_flags(flags);
  e.set_rebuild_pos(~0ull);
  return e;
}

class PdMetadataTest : public ::testing::Test {
 protected:
  PdMetadataTest() : m_(options()) {
    reset_zolva_config();
    config_ = load_zolva_config();
  }
  ~PdMetadataTest() override { reset_zolva_config(); }
  static testing::RaidMachineOptions options() {
    testing::RaidMachineOptions o;
    o.nvme_count = 0;
    o.scsi_count = 2;
    o.with_gpu = false;
    return o;
  }
  std::shared_ptr<ZolvaPhysicalDrive> blk(int32_t pd_id, unsigned index) {
    auto drive = m_.make_drive(m_.blk_config(pd_id, index));
    EXPECT_TRUE(drive);
    EXPECT_EQ(drive->state, static_cast<uint32_t>(zvapi::PDS_UNCONFIGURED_GOOD));
    return drive;
  }
  // The configuration bytes of the file (without its seal): what every copy holds.
  std::string file_bytes() {
    std::ifstream in(w32::native_path(get_zolva_conf_path()), std::ios::binary);
    const SealCheck seal = check_config_seal(std::string(std::istreambuf_iterator<char>(in), {}));
    EXPECT_EQ(seal.status, SealStatus::kSealed);
    return seal.body;
  }
  uint64_t epoch() const { return config_->conf().config_epoch(); }
  uint64_t high() const { return config_->conf().uuid_high(); }
  uint64_t low() const { return config_->conf().uuid_low(); }

  testing::RaidTestMachine m_;
  std::shared_ptr<ZolvaConfig> config_;
};

TEST_F(PdMetadataTest, SaveWritesTheExactCopyAtTheUsableSize) {
  ASSERT_TRUE(config_);
  auto pd0 = blk(0, 0);
  auto pd1 = blk(1, 1);
  PhysicalDriveMap drives{{pd0->guid, pd0}, {pd1->guid, pd1}};
  const int64_t before = static_cast<int64_t>(std::time(nullptr));
  ASSERT_EQ(save_zolva_config(*config_, &drives), 0);
  const std::string bytes = file_bytes();
  ASSERT_FALSE(bytes.empty());

  for (unsigned i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto& drive = i == 0 ? pd0 : pd1;
    const uint64_t area = drive->nr_sects * 512;
    EXPECT_EQ(area, (256ull << 20) - (64ull << 20));  // the disk less 64 MiB
    std::vector<uint8_t> h = read_at(m_.scsi_image(i), area, 4096);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(h.data()), 16),
              std::string("ZolvaTech Magic\0", 16));
    EXPECT_EQ(le64(&h[16]), 0u);  // legacy_len
    EXPECT_EQ(le64(&h[24]), 1u);  // version
    const auto write_time = static_cast<int64_t>(le64(&h[32]));
    EXPECT_GE(write_time, before);
    EXPECT_LE(write_time, static_cast<int64_t>(std::time(nullptr)));
    EXPECT_EQ(le64(&h[40]), low());
    EXPECT_EQ(le64(&h[48]), high());
    EXPECT_EQ(le32(&h[56]), bytes.size());
    EXPECT_EQ(le32(&h[60]), crc32(0, reinterpret_cast<const Bytef*>(bytes.data()),
                                  static_cast<uInt>(bytes.size())));
    EXPECT_EQ(le32(&h[64]), crc32(0, h.data(), 64));
    EXPECT_TRUE(std::all_of(h.begin() + 68, h.end(), [](uint8_t b) { return b == 0; }));
    std::vector<uint8_t> c = read_at(m_.scsi_image(i), area + 4096, bytes.size());
    EXPECT_EQ(std::string(c.begin(), c.end()), bytes);
    EXPECT_EQ(drive->check_metadata(epoch(), high(), low()), 0);
  }
}

std::vector<nlohmann::json> journal_since(size_t first) {
  auto lines = simhost::Machine::current()->journal().read_all();
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(first));
  return lines;
}

// A configuration longer than a block and not a whole number of sectors still reaches the
// disks (which take whole sectors only) and checks back.
TEST_F(PdMetadataTest, ACopyOfAnyLengthIsWrittenAndCheckedOnADisk) {
  ASSERT_TRUE(config_);
  auto pd = blk(0, 0);
  PhysicalDriveMap drives{{pd->guid, pd}};
  zvapi::LedConfig led;
  led.set_vendor(std::string(5001, 'v'));
  config_->set_led_config(led);
  LogCapture log;
  ASSERT_EQ(save_zolva_config(*config_, &drives), 0);
  EXPECT_FALSE(log.contains("Failed to write config to metadata")) << log.text();
  const std::string bytes = file_bytes();
  ASSERT_GT(bytes.size(), 4096u);
  ASSERT_NE(bytes.size() % 512, 0u);
  const uint64_t area = pd->nr_sects * 512;
  std::vector<uint8_t> c = read_at(m_.scsi_image(0), area + 4096, bytes.size() + 16);
  EXPECT_EQ(std::string(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(bytes.size())), bytes);
  EXPECT_TRUE(std::all_of(c.begin() + static_cast<std::ptrdiff_t>(bytes.size()), c.end(),
                          [](uint8_t b) { return b == 0; }));  // the padding is zeros
  EXPECT_EQ(pd->check_metadata(epoch(), high(), low()), 0) << log.text();
  EXPECT_EQ(pd->state, static_cast<uint32_t>(zvapi::PDS_UNCONFIGURED_GOOD));
}

// A copy is stored only once its disk has been flushed after both writes; a failed flush fails
// that copy (and is reported), never the save.
TEST_F(PdMetadataTest, EachCopyIsFlushedAfterItsWrites) {
  ASSERT_TRUE(config_);
  auto pd0 = blk(0, 0);
  auto pd1 = blk(1, 1);
  PhysicalDriveMap drives{{pd0->guid, pd0}, {pd1->guid, pd1}};
  const size_t before = simhost::Machine::current()->journal().read_all().size();
  LogCapture log;
  ASSERT_EQ(save_zolva_config(*config_, &drives), 0);
  EXPECT_FALSE(log.contains("Failed to write config to metadata")) << log.text();
  const auto lines = journal_since(before);
  for (unsigned i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // Each transfer opens the disk: header, configuration, then the flush.
    std::vector<std::string> handles;
    for (const auto& l : lines) {
      if (l["call"] == "CreateFileA" && l["args"]["path"] == m_.scsi_path(i))
        handles.push_back(l["result"]["handle"].get<std::string>());
    }
    ASSERT_EQ(handles.size(), 3u);
    std::vector<std::string> flushed;
    for (const auto& l : lines) {
      if (l["call"] == "FlushFileBuffers" && l["result"].value("ok", false))
        flushed.push_back(l["args"]["handle"].get<std::string>());
    }
    EXPECT_EQ(std::count(flushed.begin(), flushed.end(), handles[2]), 1);
    EXPECT_EQ(std::count(flushed.begin(), flushed.end(), handles[0]), 0);
  }

  simhost::add_fault(simhost::Machine::current()->state(),
                     simhost::Fault::from_json(
                         {{"point", "FlushFileBuffers"}, {"match", "disk"}, {"error", 1117}}, "f"));
  EXPECT_EQ(save_zolva_config(*config_, &drives), 0);
  // The first disk flushed fails (the jobs run in parallel: either drive).
  const bool first = log.contains("error Failed to flush metadata of PD0: -5");
  const bool second = log.contains("error Failed to flush metadata of PD1: -5");
  EXPECT_NE(first, second) << log.text();
  EXPECT_TRUE(log.contains("error Failed to flush " + m_.scsi_path(first ? 0 : 1) + ": 1117"));
  EXPECT_TRUE(log.contains("error Failed to write config to metadata"));
}

// A save rewrites the copies in two waves, so a crash can tear at most one wave: per group (and
// among the drives outside groups) every second drive goes first, the rest after.
TEST_F(PdMetadataTest, CopyWavesTakeHalfOfEachGroupAtATime) {
  struct Case {
    std::vector<std::pair<int32_t, int32_t>> drives;  // pd_id, dg_id
    std::vector<int32_t> first, second;               // pd ids of each wave
  } cases[] = {
      {{{0, -1}}, {}, {0}},
      {{{1, 0}, {0, 0}}, {1}, {0}},
      {{{0, 0}, {1, 0}, {2, 0}}, {1}, {0, 2}},
      {{{0, 0}, {1, 1}, {2, 0}, {3, 1}, {4, 0}, {5, 0}, {6, -1}, {7, -1}},
       {2, 3, 5, 7},
       {0, 1, 4, 6}},
  };
  for (const auto& c : cases) {
    DriveList drives;
    for (auto [pd, dg] : c.drives) {
      auto d = m_.make_drive(m_.fake_config(pd));
      ASSERT_TRUE(d);
      d->pd_id = pd;
      d->dg_id = dg;
      drives.push_back(d);
    }
    auto waves = copy_waves(drives);
    std::vector<int32_t> got[2];
    for (int w = 0; w < 2; ++w)
      for (const auto& d : waves[w]) got[w].push_back(d->pd_id);
    EXPECT_EQ(got[0], c.first);
    EXPECT_EQ(got[1], c.second);
  }
}

TEST_F(PdMetadataTest, TheSecondWaveBeginsAfterTheFirstIsStored) {
  ASSERT_TRUE(config_);
  auto pd0 = blk(0, 0);
  auto pd1 = blk(1, 1);
  pd0->dg_id = pd1->dg_id = 0;
  PhysicalDriveMap drives{{pd0->guid, pd0}, {pd1->guid, pd1}};
  for (int round = 0; round < 3; ++round) {
    const size_t before = simhost::Machine::current()->journal().read_all().size();
    ASSERT_EQ(save_zolva_config(*config_, &drives), 0);
    // PD1's header, configuration and flush all come before PD0's first transfer.
    std::vector<int> order;
    for (const auto& l : journal_since(before)) {
      if (l["call"] != "CreateFileA") continue;
      if (l["args"]["path"] == m_.scsi_path(0)) order.push_back(0);
      if (l["args"]["path"] == m_.scsi_path(1)) order.push_back(1);
    }
    EXPECT_EQ(order, (std::vector<int>{1, 1, 1, 0, 0, 0}));
  }
}

// An NVMe PCI copy is flushed through the driver: the cache-flush request after both writes.
TEST(PdMetadataNvme, ACopyIsFlushedThroughTheDriver) {
  testing::RaidMachineOptions o;
  o.nvme_count = 1;
  o.scsi_count = 0;
  testing::RaidTestMachine m(o);
  reset_zolva_config();
  auto config = load_zolva_config();
  ASSERT_TRUE(config);
  auto pd = m.make_drive(m.nvme_config(0, 0));
  ASSERT_TRUE(pd);
  ASSERT_EQ(pd->state, static_cast<uint32_t>(zvapi::PDS_UNCONFIGURED_GOOD));
  const size_t before = m.ioctls("IOCTL_PCI_INTERNAL_IO").size();
  PhysicalDriveMap drives{{pd->guid, pd}};
  LogCapture log;
  ASSERT_EQ(save_zolva_config(*config, &drives), 0);
  EXPECT_FALSE(log.contains("Failed to write config to metadata")) << log.text();
  const auto ios = m.ioctls("IOCTL_PCI_INTERNAL_IO");
  ASSERT_EQ(ios.size(), before + 3);
  const std::vector<int> types = {ios[before]["result"]["type"], ios[before + 1]["result"]["type"],
                                  ios[before + 2]["result"]["type"]};
  EXPECT_EQ(types, (std::vector<int>{1, 1, 2}));
  EXPECT_EQ(ios[before + 2]["result"]["offset"], 0);
  EXPECT_EQ(ios[before + 2]["result"]["length"], 4096);
  reset_zolva_config();
}

// A save whose file cannot be written: a change the caller takes back reaches no copy; a
// change that stands still reaches the copies, which the next start then finds newer.
TEST_F(PdMetadataTest, AFailedFileWriteStillWritesTheCopiesOfAChangeThatStands) {
  ASSERT_TRUE(config_);
  auto pd = blk(0, 0);
  PhysicalDriveMap drives{{pd->guid, pd}};
  ASSERT_EQ(save_zolva_config(*config_, &drives), 0);
  const uint64_t file_epoch = epoch();
  const std::string file = w32::native_path(get_zolva_conf_path());
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);  // nothing can replace it

  LogCapture log;
  EXPECT_NE(save_zolva_config(*config_, &drives, SaveFallback::kNone), 0);
  EXPECT_EQ(pd->check_metadata(file_epoch, high(), low()), 0) << log.text();  // unchanged
  EXPECT_FALSE(pd->newer_copy);

  EXPECT_NE(save_zolva_config(*config_, &drives, SaveFallback::kDriveCopies), 0);
  EXPECT_TRUE(log.contains("is written to the drives' copies only")) << log.text();
  EXPECT_EQ(pd->check_metadata(file_epoch, high(), low()), -22);
  ASSERT_TRUE(pd->newer_copy);
  EXPECT_EQ(pd->newer_copy->config_epoch(), file_epoch + 2);
  EXPECT_FALSE(pd->newer_copy->has_sed_conf());  // the copies carry no drive keys
  std::filesystem::remove(file);
}

TEST_F(PdMetadataTest, StartUpCheckOfACopy) {
  ASSERT_TRUE(config_);
  auto pd = blk(0, 0);
  PhysicalDriveMap drives{{pd->guid, pd}};
  const std::string image = m_.scsi_image(0);
  const uint64_t area = pd->nr_sects * 512;

  using Change = std::function<void(std::vector<uint8_t>&)>;
  const Change none = [](std::vector<uint8_t>&) {};
  struct Case {
    const char* name;
    Change change;        // applied to the fresh header
    bool keep_crc;        // false: header_crc recomputed after the change
    int64_t epoch_delta;  // running epoch = the copy's + delta
    bool corrupt_config;
    int result;
    const char* line;
    bool offline;
  };
  const Case cases[] = {
      {"current", none, true, 0, false, 0, "PD0: config in metadata valid and up-to-date", false},
      {"outdated", none, true, 1, false, -22, "PD0: config in metadata valid but outdated (",
       false},
      {"ahead", none, true, -1, false, -22, "PD0: config in metadata valid but epoch invalid (",
       false},
      {"version 2", [](auto& h) { put_le64(&h[24], 2); }, false, 0, false, -22,
       "PD0: invalid metadata version", false},
      {"header crc", [](auto& h) { h[64] ^= 1; }, true, 0, false, -22,
       "PD0: invalid metadata checksum", false},
      {"config crc", none, true, 0, true, -22, "PD0: invalid config checksum in metadata", false},
      {"other uuid", [](auto& h) { put_le64(&h[40], 0x2000000000000005ull); }, false, 0, false, -22,
       "PD0: config UUID mismatch; mark offline", true},
      {"magic", [](auto& h) { h[0] = 'X'; }, false, 0, false, -22,
       "PD0: invalid metadata header; mark offline", true},
      {"legacy 3 MiB", [](auto& h) { put_le64(&h[16], 3ull << 20); }, false, 0, false, -22,
       "PD0: failed to read config in metadata; mark offline", true},
      // Never written (all zero) on a drive of no group: nothing foreign, kept in service.
      {"never written", [](auto& h) { std::fill(h.begin(), h.end(), 0); }, true, 0, false, -22,
       "PD0: no metadata header written yet; the next save writes it", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(save_zolva_config(*config_, &drives), 0);  // a fresh copy of the current epoch
    std::vector<uint8_t> h = read_at(image, area, 4096);
    c.change(h);
    if (!c.keep_crc) put_le32(&h[64], crc32(0, h.data(), 64));
    write_at(image, area, h);
    if (c.corrupt_config) write_at(image, area + 4096, {0xff, 0xfe});
    LogCapture log;
    EXPECT_EQ(pd->check_metadata(epoch() + c.epoch_delta, high(), low()), c.result);
    EXPECT_TRUE(log.contains(c.line)) << log.text();
    // Only a sound copy ahead of the running configuration is kept for the start to take.
    EXPECT_EQ(pd->newer_copy.has_value(), c.epoch_delta < 0);
    if (pd->newer_copy) {
      EXPECT_EQ(pd->newer_copy->config_epoch(), epoch());
    }
    EXPECT_EQ(pd->state,
              static_cast<uint32_t>(c.offline ? zvapi::PDS_OFFLINE : zvapi::PDS_UNCONFIGURED_GOOD));
    EXPECT_EQ((pd->flags & zvapi::PDF_DISABLED) != 0, c.offline);
    if (c.offline) {  // bring it back for the next case
      pd->flags &= ~static_cast<uint32_t>(zvapi::PDF_DISABLED);
      pd->update_pd_state(kPdModeNormal);
    }
  }
}

TEST_F(PdMetadataTest, WipeClearsTheHeaderAndTheStartOfTheConfiguration) {
  ASSERT_TRUE(config_);
  auto pd = blk(0, 0);
  PhysicalDriveMap drives{{pd->guid, pd}};
  ASSERT_EQ(save_zolva_config(*config_, &drives), 0);
  const uint64_t area = pd->nr_sects * 512;
  write_at(m_.scsi_image(0), area + 32768, {0xAB});  // just behind the wiped range
  ASSERT_EQ(pd->wipe_metadata(), 0);
  std::vector<uint8_t> wiped = read_at(m_.scsi_image(0), area, 32769);
  EXPECT_TRUE(std::all_of(wiped.begin(), wiped.end() - 1, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(wiped.back(), 0xAB);

  // An offline drive is not wiped.
  write_at(m_.scsi_image(0), area, {'X'});                     // a foreign header
  EXPECT_EQ(pd->check_metadata(epoch(), high(), low()), -22);  // no magic: offline
  ASSERT_EQ(pd->state, static_cast<uint32_t>(zvapi::PDS_OFFLINE));
  LogCapture log;
  EXPECT_EQ(pd->wipe_metadata(), 0);
  EXPECT_TRUE(log.contains("PD0: Skip wiping PD metadata in offline state")) << log.text();
}

TEST_F(PdMetadataTest, RegionTransfersAreGuarded) {
  MemDrive pd(m_, mem_entry(3, zvapi::PDT_GENERIC_BLK), 64);  // 32 KiB usable
  std::vector<uint8_t> buffer(kMetaConfigRegionSize + 1);
  LogCapture log;
  EXPECT_EQ(pd.internal_read_metadata(kMetaHeaderRegion, buffer.data(), 4097), -132);
  EXPECT_TRUE(
      log.contains("PD3: Internal read ZOLVA_META_HEADER size = 4097 too large. Need "
                   "<= 4096"));
  EXPECT_EQ(pd.internal_read_metadata(kMetaHeaderRegion, buffer.data(), 0), 0);
  EXPECT_EQ(pd.internal_write_metadata(kMetaConfigRegion, buffer.data(), buffer.size()), -132);
  EXPECT_EQ(pd.internal_write(buffer.data(), 0, 0), 0);
  // Larger than the drive itself.
  EXPECT_EQ(pd.internal_read_metadata(kMetaConfigRegion, buffer.data(), 32769), -132);
  EXPECT_TRUE(log.contains("PD3: Internal read size = 32769 exceeds PD size = 32768"));
  EXPECT_TRUE(pd.ios.empty());  // none of these reached the disk

  // Transfers move whole 4 KiB blocks (disks take whole sectors only); the caller gets its 100.
  pd.disk[64 * 512 + 4096 + 99] = 0x5a;
  pd.disk[64 * 512 + 4096 + 100] = 0xa5;
  buffer.assign(buffer.size(), 0);
  ASSERT_EQ(pd.internal_read_metadata(kMetaConfigRegion, buffer.data(), 100), 0);
  ASSERT_EQ(pd.ios.size(), 1u);
  EXPECT_EQ(pd.ios[0].type, kInternalIoRead);
  EXPECT_EQ(pd.ios[0].offset, 64u * 512 + 4096);
  EXPECT_EQ(pd.ios[0].length, 4096u);
  EXPECT_EQ(pd.ios[0].pd_id, 3u);
  EXPECT_EQ(buffer[99], 0x5a);
  EXPECT_EQ(buffer[100], 0);  // nothing beyond the asked size reaches the caller
}

TEST_F(PdMetadataTest, DrivesWithoutMetadataAreSkipped) {
  MemDrive legacy(m_, mem_entry(1, zvapi::PDT_NVME_PCI, zvapi::PDF_NO_METADATA), 64);
  MemDrive fake(m_, mem_entry(2, zvapi::PDT_FAKE), 64);
  uint8_t header[4096];
  LogCapture log;
  EXPECT_EQ(legacy.internal_read_metadata(kMetaHeaderRegion, header, sizeof header), -1);
  EXPECT_TRUE(log.contains("PD1: can not internal read metadata in legacy PD"));
  EXPECT_EQ(legacy.internal_write_metadata(kMetaHeaderRegion, header, sizeof header), 0);
  EXPECT_EQ(legacy.check_metadata(1, 2, 3), 0);
  EXPECT_TRUE(log.contains("PD1: skip checking metadata in legacy PD"));
  // A fake drive has no copy to read: the start-up check leaves it as it is.
  EXPECT_EQ(fake.check_metadata(1, 2, 3), 0);
  EXPECT_TRUE(fake.ios.empty());
  EXPECT_EQ(fake.state, zvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_FALSE(fake.flags & zvapi::PDF_DISABLED);

  std::shared_ptr<ZolvaPhysicalDrive> a(&legacy, [](auto*) {});
  std::shared_ptr<ZolvaPhysicalDrive> b(&fake, [](auto*) {});
  PhysicalDriveMap drives{{a->guid, a}, {b->guid, b}};
  ASSERT_EQ(save_zolva_config(*config_, &drives), 0);
  EXPECT_TRUE(legacy.ios.empty());
  EXPECT_TRUE(fake.ios.empty());  // a map of fake drives only: the file alone is written
  EXPECT_FALSE(log.contains("Failed to write config to metadata"));
}

// A read that fails at start is tried again; one that keeps failing leaves the drive out for the
// run (missing) with its flags as they were, so that nothing lasting is stored for it.
TEST_F(PdMetadataTest, FailedReadsOfTheCopyAreRetriedAndMarkNothingLasting) {
  MemDrive pd(m_, mem_entry(0, zvapi::PDT_GENERIC_BLK, zvapi::PDF_USED), 64);
  std::shared_ptr<ZolvaPhysicalDrive> ref(&pd, [](auto*) {});
  PhysicalDriveMap drives{{ref->guid, ref}};
  ASSERT_EQ(save_zolva_config(*config_, &drives), 0);
  const uint32_t flags = pd.flags;
  struct Case {
    const char* name;
    int failing_reads;
    int result;
    uint32_t state;
  } cases[] = {
      {"three passing errors", 3, 0, zvapi::PDS_ONLINE},
      {"header never readable", 1000, -22, zvapi::PDS_MISSING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pd.update_pd_state(kPdModeRevive);
    pd.failing_reads = c.failing_reads;
    LogCapture log;
    EXPECT_EQ(pd.check_metadata(epoch(), high(), low()), c.result) << log.text();
    EXPECT_EQ(pd.state, c.state);
    EXPECT_EQ(pd.flags, flags);
    EXPECT_FALSE(log.contains("mark offline")) << log.text();
  }
  EXPECT_EQ(pd.failing_reads, 1000 - 4);  // four attempts in all
}

TEST_F(PdMetadataTest, TheHeaderGoesFirstAndAFailedHeaderStopsTheCopy) {
  MemDrive pd(m_, mem_entry(0, zvapi::PDT_GENERIC_BLK), 64);
  std::shared_ptr<ZolvaPhysicalDrive> ref(&pd, [](auto*) {});
  PhysicalDriveMap drives{{ref->guid, ref}};
  LogCapture first;
  ASSERT_EQ(save_zolva_config(*config_, &drives), 0);
  EXPECT_FALSE(first.contains("Failed to write config to metadata")) << first.text();
  ASSERT_EQ(pd.ios.size(), 2u);
  EXPECT_EQ(pd.ios[0].offset, 64u * 512);
  EXPECT_EQ(pd.ios[0].length, 4096u);
  EXPECT_EQ(pd.ios[1].offset, 64u * 512 + 4096);
  EXPECT_EQ(pd.ios[1].length, (file_bytes().size() + 4095) / 4096 * 4096);  // zero-padded

  pd.ios.clear();
  pd.fail_writes_at = 64u * 512;
  LogCapture log;
  EXPECT_EQ(save_zolva_config(*config_, &drives), 0);  // the save itself succeeds
  EXPECT_EQ(pd.ios.size(), 1u);                        // the configuration was not written
  EXPECT_TRUE(log.contains("Failed to write meta header to PD0 "));
  EXPECT_TRUE(log.contains("Failed to write config to metadata"));
}

TEST_F(PdMetadataTest, AConfigurationAboveTwoMebibytesReachesNeitherTheFileNorADrive) {
  MemDrive pd(m_, mem_entry(0, zvapi::PDT_GENERIC_BLK), 64);
  std::shared_ptr<ZolvaPhysicalDrive> ref(&pd, [](auto*) {});
  PhysicalDriveMap drives{{ref->guid, ref}};
  const std::string before = file_bytes();
  zvapi::LedConfig led;
  led.set_vendor(std::string(kMetaConfigRegionSize, 'v'));
  config_->set_led_config(led);
  LogCapture log;
  // The file would move on past every copy: neither is written.
  EXPECT_EQ(save_zolva_config(*config_, &drives), kConfigTooLarge);
  EXPECT_EQ(file_bytes(), before);
  EXPECT_TRUE(pd.ios.empty());
  EXPECT_FALSE(log.contains("too large"));
}

}  // namespace
}  // namespace zolva
