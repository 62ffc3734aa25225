/*
 * Judges configuration copies in a drive's metadata area under three sets of rules: the start-up
 * check, the service's own read and the restore's read. An in-memory disk gets a header and a
 * serialised configuration, often with one thing bent, and is handed over as a region reader. It
 * records the reads that reach it, so the tests can show which bytes were asked for and that a
 * refusal came before further reading. Log texts are compared literally, so rewording a message in
 * the check breaks the table here.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "zolvaserver/ondisk/meta_layout.h"
#include "zolvaserver/raid/copy_check.h"
#include "zolvaserver/raid/log_capture.h"

namespace zolva {
namespace {

constexpr uint64_t kUuidLow = 0x2123456789ABCDEFull;
constexpr uint64_t kUuidHigh = 0x3FEDCBA987654321ull;
constexpr uint64_t kEpoch = 9;
constexpr uint64_t kNrSects = 16;  // the area starts at byte 8192

// A small disk: usable space, then the metadata area; reads can be made to fail.
struct FakeDisk {
  // Zero-filled and ending exactly where the metadata area ends; a disk left untouched therefore
  // has no magic, which the blank drive case relies on.
  std::vector<uint8_t> bytes = std::vector<uint8_t>(meta_area_offset(kNrSects) + kMetaAreaSize);
  int fail_header = 0;
  int fail_config = 0;
  std::vector<std::pair<uint64_t, size_t>> reads;

  // The lambda keeps `this`, so the disk must stay in place for as long as the reader is used. A
  // read is recorded before it can fail, so failed reads count in `reads` too.
  DiskByteReader reader() {
    return [this](uint64_t offset, void* buffer, size_t size) {
      reads.emplace_back(offset, size);
      // The two failures are told apart by offset alone: a read at the very start of the area is
      // the header's, one beyond it the configuration's.
      if (offset == meta_area_offset(kNrSects) && fail_header) return fail_header;
      if (offset > meta_area_offset(kNrSects) && fail_config) return fail_config;
      if (offset + size > bytes.size()) return -22;
      std::memcpy(buffer, bytes.data() + offset, size);
      return 0;
    };
  }
  MetaRegionReader regions() { return meta_region_reader_at(meta_area_offset(kNrSects), reader()); }

  void put(uint64_t offset, const void* data, size_t size) {
    std::memcpy(bytes.data() + offset, data, size);
  }
  // Writes a copy of `serialised`, letting `edit` change the header fields first (the header CRC
  // is recomputed after the edit unless `keep_crc`).
  void write_copy(const std::string& serialised,
                  const std::function<void(ZolvaMetaHeader&)>& edit = nullptr,
                  bool keep_crc = false) {
    MetaHeaderBytes raw = *build_meta_header(serialised, kUuidLow, kUuidHigh, 1700000000);
    ZolvaMetaHeader h = decode_meta_header(raw);
    if (edit) edit(h);
    raw = encode_meta_header(h);
    // The CRC is taken over encoded bytes, hence the second encoding once it is known. Recomputing
    // it lets an edited field reach the check meant for it instead of stopping at the header CRC.
    if (!keep_crc) {
      h.header_crc = meta_header_crc(raw);
      raw = encode_meta_header(h);
    }
    put(meta_area_offset(kNrSects), raw.data(), raw.size());
    put(meta_region_offset(kNrSects, kMetaConfigRegion), serialised.data(), serialised.size());
  }
};

// Only the epoch varies between two results, so a test that mixes them differs in nothing else.
std::string config_bytes(uint64_t epoch) {
  zvapi::ZolvaConfig config;
  config.set_config_ver(4);
  config.set_config_epoch(epoch);
  config.set_uuid_low(kUuidLow);
  config.set_uuid_high(kUuidHigh);
  (*config.mutable_pd_map_v3())[0].set_guid("zolva.blk:/dev/loop0");
  return config.SerializeAsString();
}

// One row: how the disk is prepared and what the check must answer. `log` need only occur
// somewhere in the captured text.
struct CheckCase {
  const char* name;
  std::function<void(FakeDisk&)> prepare;
  int result;
  bool offline;  // lasting mark
  CopyStatus status;
  const char* log;
};

TEST(ConfigCopyCheck, EveryFindingOfTheStartUpCheck) {
  const std::string current = config_bytes(kEpoch);
  const std::vector<CheckCase> cases = {
      {"current copy", [&](FakeDisk& d) { d.write_copy(current); }, 0, false, CopyStatus::kValid,
       "debug PD3: config in metadata valid and up-to-date"},
      {"outdated copy", [](FakeDisk& d) { d.write_copy(config_bytes(kEpoch - 1)); }, -22, false,
       CopyStatus::kValid, "warning PD3: config in metadata valid but outdated (8 < 9)"},
      {"copy from the future", [](FakeDisk& d) { d.write_copy(config_bytes(kEpoch + 1)); }, -22,
       false, CopyStatus::kValid,
       "warning PD3: config in metadata valid but epoch invalid (10 > 9)"},
      {"header unreadable", [](FakeDisk& d) { d.fail_header = -5; }, -22, false,
       CopyStatus::kHeaderReadFailed,
       "error PD3: failed to read metadata header (-5); left out until the next start"},
      {"blank drive", [](FakeDisk&) {}, -22, true, CopyStatus::kBadMagic,
       "error PD3: invalid metadata header; mark offline"},
      {"version 2", [&](FakeDisk& d) { d.write_copy(current, [](auto& h) { h.version = 2; }); },
       -22, false, CopyStatus::kBadVersion, "warning PD3: invalid metadata version"},
      {"header CRC",
       [&](FakeDisk& d) {
         // Flipping the lowest bit makes the stored CRC wrong for certain; without keep_crc,
         // write_copy would put the right one back.
         d.write_copy(
             current, [](auto& h) { h.header_crc ^= 1; }, true);
       },
       -22, false, CopyStatus::kBadHeaderCrc, "warning PD3: invalid metadata checksum"},
      {"other installation",
       [&](FakeDisk& d) { d.write_copy(current, [](auto& h) { h.uuid_high += 1; }); }, -22, true,
       CopyStatus::kUuidMismatch, "error PD3: config UUID mismatch; mark offline"},
      {"config unreadable",
       [&](FakeDisk& d) {
         d.write_copy(current);
         d.fail_config = -5;
       },
       -22, false, CopyStatus::kConfigReadFailed,
       "error PD3: failed to read config in metadata (-5); left out until the next start"},
      {"interrupted save: new header, old configuration",
       [&](FakeDisk& d) {
         // The second header replaces only the first one, so it carries the checksum for epoch 9
         // while the region still holds epoch 8. Both epochs serialise to the same length, so the
         // checksum is what gives the copy away.
         d.write_copy(config_bytes(kEpoch - 1));
         MetaHeaderBytes h = *build_meta_header(current, kUuidLow, kUuidHigh, 1);
         d.put(meta_area_offset(kNrSects), h.data(), h.size());
       },
       -22, false, CopyStatus::kBadConfigCrc, "warning PD3: invalid config checksum in metadata"},
      {"configuration does not decode",
       [](FakeDisk& d) { d.write_copy(std::string("\xff\xff\xff", 3)); }, -22, false,
       CopyStatus::kParseFailed, "warning PD3: failed to parse config in metadata"},
      {"old format: length only, no checks",
       [&](FakeDisk& d) {
         d.write_copy(
             current,
             [&](auto& h) {
               // The length set here selects the old format. The other fields are zeroed and the
               // header CRC is left stale, so a valid result shows that none of them was checked.
               h.legacy_len = current.size();
               h.version = 0;
               h.uuid_low = 0;
               h.config_crc = 0;
             },
             true);
       },
       0, false, CopyStatus::kValid, "debug PD3: detected old metadata format"},
      {"old format claiming 3 MiB",
       [&](FakeDisk& d) { d.write_copy(current, [](auto& h) { h.legacy_len = 3u << 20; }); }, -22,
       true, CopyStatus::kConfigTooLarge,
       "error PD3: failed to read config in metadata; mark offline"},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh disk for each row keeps bytes and failure settings from leaking into the next one.
    FakeDisk disk;
    c.prepare(disk);
    LogCapture log;
    // Drive 3 matches the "PD3" in the expected texts. The high UUID half comes first here,
    // whereas service_copy_rules takes the low half first.
    CopyCheck check = check_config_copy(3, disk.regions(), kEpoch, kUuidHigh, kUuidLow);
    EXPECT_EQ(check.result, c.result);
    EXPECT_EQ(check.mark_offline, c.offline);
    EXPECT_EQ(check.status, c.status);
    // A read that failed leaves the drive out for the run, and only that.
    EXPECT_EQ(check.leave_out, c.status == CopyStatus::kHeaderReadFailed ||
                                   c.status == CopyStatus::kConfigReadFailed);
    EXPECT_TRUE(log.contains(c.log)) << log.text();
  }
}

// The claimed length alone must be enough to refuse the copy, so the header's 4096 bytes are the
// only read.
TEST(ConfigCopyCheck, OversizedOldCopyIsRefusedBeforeAnyConfigRead) {
  FakeDisk disk;
  disk.write_copy(config_bytes(kEpoch), [](auto& h) { h.legacy_len = 3u << 20; });
  check_config_copy(0, disk.regions(), kEpoch, kUuidHigh, kUuidLow);
  ASSERT_EQ(disk.reads.size(), 1u);
  EXPECT_EQ(disk.reads[0], std::make_pair(meta_area_offset(kNrSects), size_t{4096}));
}

TEST(ConfigCopyCheck, ServiceReadsExactlyTheConfiguredLength) {
  FakeDisk disk;
  const std::string current = config_bytes(kEpoch);
  disk.write_copy(current);
  ConfigCopy copy = read_config_copy(disk.regions(), service_copy_rules(kUuidLow, kUuidHigh));
  ASSERT_EQ(copy.status, CopyStatus::kValid);
  ASSERT_EQ(disk.reads.size(), 2u);
  // The configuration region begins 4096 bytes after the area start, here at byte 8192 + 4096 =
  // 12288, and the length is not rounded up to a block.
  EXPECT_EQ(disk.reads[1], std::make_pair(meta_area_offset(kNrSects) + 4096, current.size()));
  EXPECT_EQ(copy.config.config_epoch(), kEpoch);
  // Each half is written lowest byte first, the low half leading: 0x2123456789ABCDEF gives ef cd
  // ab 89 67 45 23 21, and the high half then starts with 21 43.
  EXPECT_EQ(copy.uuid_text, "efcdab89-6745-2321-2143-6587a9cbed3f");
  EXPECT_EQ(copy.header.write_time, 1700000000);
}

TEST(ConfigCopyRestore, ReadsWholeBlocksAndChecksTheFirstLengthBytes) {
  FakeDisk disk;
  zvapi::ZolvaConfig config;
  config.set_config_epoch(4);
  (*config.mutable_dg_map())[0].set_description(std::string(4980, 'd'));
  const std::string bytes = config.SerializeAsString();
  // These bounds pin the size between one and two blocks of 4096, so that rounding up must give
  // 8192; a change to the message that leaves this range stops the test here.
  ASSERT_GT(bytes.size(), 4096u);
  ASSERT_LT(bytes.size(), 8192u);
  disk.write_copy(bytes);
  ConfigCopy copy = read_config_copy(disk.regions(), restore_copy_rules());
  ASSERT_EQ(copy.status, CopyStatus::kValid);
  EXPECT_EQ(disk.reads[1].second, 8192u);
  // The rest of the second block is read as well but must stay out of the checksum.
  EXPECT_EQ(copy.computed_config_crc, meta_crc32(bytes.data(), bytes.size()));
  EXPECT_EQ(copy.config.config_epoch(), 4u);
}

TEST(ConfigCopyRestore, OwnRulesForMagicVersionAndUuid) {
  const std::string bytes = config_bytes(2);
  {  // Version and UUID are not the restore's business; a shifted magic text still counts.
    FakeDisk disk;
    disk.write_copy(bytes, [](auto& h) {
      h.version = 2;
      h.uuid_low = 5;
      // Clearing first leaves byte 0 zero, and the text then starts at index 1 instead of 0.
      h.magic = {};
      std::memcpy(h.magic.data() + 1, kMetaMagicText, 15);
    });
    EXPECT_EQ(read_config_copy(disk.regions(), restore_copy_rules()).status, CopyStatus::kValid);
    // The same disk also has a wrong version and UUID, so this answer shows that the service
    // judges the magic before either of them.
    EXPECT_EQ(read_config_copy(disk.regions(), service_copy_rules(kUuidLow, kUuidHigh)).status,
              CopyStatus::kBadMagic);
  }
  {  // The restore knows no old format: a legacy length is not read as one.
    FakeDisk disk;
    disk.write_copy(bytes, [](auto& h) { h.legacy_len = 12345; });
    ConfigCopy copy = read_config_copy(disk.regions(), restore_copy_rules());
    EXPECT_EQ(copy.status, CopyStatus::kValid);
    EXPECT_FALSE(copy.legacy);
    // The length comes from config_len, not from the 12345 in the legacy field.
    EXPECT_EQ(copy.config_len, bytes.size());
  }
  {  // Both numbers of a header CRC mismatch are reported.
    FakeDisk disk;
    disk.write_copy(
        bytes, [](auto& h) { h.header_crc = 77; }, true);
    ConfigCopy copy = read_config_copy(disk.regions(), restore_copy_rules());
    EXPECT_EQ(copy.status, CopyStatus::kBadHeaderCrc);
    EXPECT_EQ(copy.header.header_crc, 77u);
    EXPECT_NE(copy.computed_header_crc, 77u);
  }
  {  // A length beyond the configuration region is refused without reading it.
    FakeDisk disk;
    // Rounding this length up to 4096 in 32 bits would wrap to 0 (0xFFFFF001 + 0xFFF =
    // 0x100000000), so a limit applied after such rounding would let it pass.
    disk.write_copy(bytes, [](auto& h) { h.config_len = 0xFFFFF001u; });
    EXPECT_EQ(read_config_copy(disk.regions(), restore_copy_rules()).status,
              CopyStatus::kConfigTooLarge);
    EXPECT_EQ(disk.reads.size(), 1u);
  }
}

// Protobuf decodes zero bytes as a message with no field set, so a zero length is no error for the
// restore.
TEST(ConfigCopyRestore, ZeroLengthCopyIsAnEmptyConfiguration) {
  FakeDisk disk;
  disk.write_copy("");
  ConfigCopy copy = read_config_copy(disk.regions(), restore_copy_rules());
  EXPECT_EQ(copy.status, CopyStatus::kValid);
  EXPECT_EQ(copy.config.ByteSizeLong(), 0u);
}

TEST(ConfigCopyRegions, AdapterRefusesUnknownRegionsAndOversizedReads) {
  FakeDisk disk;
  MetaRegionReader read = disk.regions();
  // One byte larger than the region, so the buffer is big enough for the largest size asked for
  // below.
  std::vector<uint8_t> buffer(kMetaConfigRegionSize + 1);
  EXPECT_EQ(read(2, buffer.data(), 1), -22);
  EXPECT_EQ(read(0, buffer.data(), 4097), -132);
  EXPECT_EQ(read(1, buffer.data(), kMetaConfigRegionSize + 1), -132);
  // The refusals come from the adapter itself; nothing reached the disk.
  EXPECT_TRUE(disk.reads.empty());
}

}  // namespace
}  // namespace zolva
