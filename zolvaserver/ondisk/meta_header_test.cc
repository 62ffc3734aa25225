/*
 * Checks the header's bytes, the two magic checks and the positions of the metadata area. The
 * built header is read with the local le64 and le32, not with decode_meta_header, so an offset
 * wrong in both encoder and decoder would still be noticed. The layout tests compare two separate
 * ways to the same position: from the usable sectors of a drive, and from the raw disk size that
 * the restore sees.
 */
#include "zolvaserver/ondisk/meta_header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "zolvaserver/ondisk/meta_layout.h"

namespace zolva {
namespace {

uint64_t le64(const MetaHeaderBytes& b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + i];
  return v;
}
uint32_t le32(const MetaHeaderBytes& b, size_t at) {
  // Reads eight bytes and keeps the low four, so at + 7 must still lie inside the header.
  return static_cast<uint32_t>(le64(b, at));
}

TEST(MetaCrc, IsZlibCrc32) {
  // 0xCBF43926 is the well-known check value of this CRC-32 for the digits 1 to 9.
  EXPECT_EQ(meta_crc32("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(meta_crc32("", 0), 0u);
}

TEST(MetaHeader, BuiltHeaderHasEveryFieldAtItsOffset) {
  const std::string config = "\x50\x04\x50\x01 some configuration bytes";
  auto built = build_meta_header(config, 0x2123456789ABCDEFull, 0x3FEDCBA987654321ull, 1700000000);
  ASSERT_TRUE(built.has_value());
  const MetaHeaderBytes& b = *built;
  EXPECT_EQ(std::memcmp(b.data(), "ZolvaTech Magic\0", 16), 0);
  EXPECT_EQ(le64(b, 16), 0u);  // legacy_len
  EXPECT_EQ(le64(b, 24), 1u);  // version
  EXPECT_EQ(le64(b, 32), 1700000000u);
  EXPECT_EQ(b[40], 0xEF);  // uuid_low, least significant byte first
  EXPECT_EQ(le64(b, 40), 0x2123456789ABCDEFull);
  EXPECT_EQ(le64(b, 48), 0x3FEDCBA987654321ull);
  EXPECT_EQ(le32(b, 56), config.size());
  EXPECT_EQ(le32(b, 60), meta_crc32(config.data(), config.size()));
  EXPECT_EQ(le32(b, 64), meta_crc32(b.data(), 64));
  for (size_t i = 68; i < b.size(); ++i) ASSERT_EQ(b[i], 0) << "byte " << i;
}

TEST(MetaHeader, DecodeReadsWhatEncodeWrote) {
  ZolvaMetaHeader h;
  std::memcpy(h.magic.data(), kMetaMagicText, kMetaMagicSize);
  h.legacy_len = 0x1122334455667788ull;
  h.version = 7;
  // The negative time and the 32-bit values with their top bit set would come back changed if a
  // conversion lost or spread a sign bit.
  h.write_time = -5;
  h.uuid_low = 1;
  h.uuid_high = 2;
  h.config_len = 0xA0B0C0D0u;
  h.config_crc = 0x01020304u;
  h.header_crc = 0xFFEEDDCCu;
  ZolvaMetaHeader d = decode_meta_header(encode_meta_header(h));
  EXPECT_EQ(d.magic, h.magic);
  EXPECT_EQ(d.legacy_len, h.legacy_len);
  EXPECT_EQ(d.version, 7u);
  EXPECT_EQ(d.write_time, -5);
  EXPECT_EQ(d.uuid_low, 1u);
  EXPECT_EQ(d.uuid_high, 2u);
  EXPECT_EQ(d.config_len, h.config_len);
  EXPECT_EQ(d.config_crc, h.config_crc);
  EXPECT_EQ(d.header_crc, h.header_crc);
}

TEST(MetaHeader, RefusesAConfigurationThatRegionOneCannotHold) {
  // Exactly 2 MiB still fits; one byte more gives no header.
  EXPECT_TRUE(build_meta_header(std::string(kMetaConfigRegionSize, 'x'), 1, 2, 3).has_value());
  EXPECT_FALSE(build_meta_header(std::string(kMetaConfigRegionSize + 1, 'x'), 1, 2, 3));
}

TEST(MetaHeader, MagicExactAndContained) {
  ZolvaMetaHeader h;
  std::memcpy(h.magic.data(), kMetaMagicText, kMetaMagicSize);
  EXPECT_TRUE(meta_magic_exact(h));
  EXPECT_TRUE(meta_magic_contains(h));
  h.magic[15] = 'X';  // text intact, terminator not
  EXPECT_FALSE(meta_magic_exact(h));
  EXPECT_TRUE(meta_magic_contains(h));
  h.magic = {};
  // The text now fills bytes 1 to 15, the last place where 15 characters fit into 16.
  std::memcpy(h.magic.data() + 1, kMetaMagicText, 15);  // shifted by one byte
  EXPECT_FALSE(meta_magic_exact(h));
  EXPECT_TRUE(meta_magic_contains(h));
  h.magic[3] = 'X';
  EXPECT_FALSE(meta_magic_contains(h));
}

TEST(MetaLayout, RegionTable) {
  ASSERT_NE(meta_region(0), nullptr);
  EXPECT_STREQ(meta_region(0)->name, "ZOLVA_META_HEADER");
  EXPECT_EQ(meta_region(0)->offset, 0u);
  EXPECT_EQ(meta_region(0)->size, 4096u);
  EXPECT_STREQ(meta_region(1)->name, "ZOLVA_META_CONFIG");
  EXPECT_EQ(meta_region(1)->offset, 4096u);
  EXPECT_EQ(meta_region(1)->size, 2097152u);
  EXPECT_EQ(meta_region(2), nullptr);
  EXPECT_EQ(meta_region(-1), nullptr);
  EXPECT_EQ(kMetaAreaSize, 2101248u);
  // 1000 sectors end at byte 512000, and the configuration region follows the 4096-byte header
  // there, at 516096.
  EXPECT_EQ(meta_region_offset(1000, kMetaConfigRegion), 1000u * 512 + 4096);
}

TEST(MetaLayout, RestoreFindsTheHeaderWhereADiskDriveKeepsIt) {
  struct Case {
    uint32_t block_len;
    uint64_t disk_bytes;
  };
  // For 1 GiB + 1536 bytes in 512-byte blocks there are 2097155 blocks, rounded down to 2097152;
  // less the 131072 blocks of the reserve that leaves 1966080, or byte 1006632960. Rounding before
  // or after the subtraction gives the same result because 64 MiB is itself a multiple of 4096.
  for (Case c : {Case{512, 1ull << 30}, Case{4096, 1ull << 30}, Case{512, (1ull << 30) + 1536},
                 Case{512, 128ull << 20}, Case{4096, (10ull << 30) + 8192}}) {
    SCOPED_TRACE(::testing::Message() << c.block_len << " x " << c.disk_bytes);
    // A disk drive's usable size: (bytes - 64 MiB) / 512, rounded down to whole 4 KiB.
    const uint64_t nr_sects = (c.disk_bytes - kDiskMetaReserve) / 512 / 8 * 8;
    auto found = restore_header_offset(c.block_len, c.disk_bytes / c.block_len);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, meta_area_offset(nr_sects));
  }
}

TEST(MetaLayout, RestoreSkipsUnusableGeometry) {
  EXPECT_FALSE(restore_header_offset(0, 1000000));
  EXPECT_FALSE(restore_header_offset(3, 1000000));
  // 4096 % 8192 is 4096, not 0, so blocks larger than 4096 bytes are refused by the same check as
  // a length of 3.
  EXPECT_FALSE(restore_header_offset(8192, 1000000));
  EXPECT_FALSE(restore_header_offset(512, (64ull << 20) / 512 - 1));
  // A disk of exactly 64 MiB has its header at byte 0, which is a found position and not an empty
  // result.
  EXPECT_EQ(restore_header_offset(512, (64ull << 20) / 512), 0u);
  // Same size, both block lengths: the same position.
  EXPECT_EQ(restore_header_offset(512, 2097152 + 7), restore_header_offset(4096, 262144));
}

}  // namespace
}  // namespace zolva
