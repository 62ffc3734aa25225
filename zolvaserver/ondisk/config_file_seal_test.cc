/*
 * Seals one fixed configuration and then reads it back whole, or damages it first and expects the
 * damage to be found. The tests share that input but no state. The layout test compares with
 * literal bytes and zlib's own CRC, so a mistake made alike in sealing and in checking would still
 * show.
 */
#include "zolvaserver/ondisk/config_file_seal.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "zolvaapi.pb.h"

namespace zolva {
namespace {

// A single map entry keeps the bytes repeatable: protobuf promises no order among several entries,
// and the strip test compares a reserialised message with these bytes.
std::string config_bytes() {
  zvapi::ZolvaConfig config;
  config.set_config_ver(4);
  config.set_config_epoch(7);
  config.set_uuid_low(0x2123456789ABCDEFull);
  config.set_uuid_high(0x3FEDCBA987654321ull);
  (*config.mutable_pd_map_v3())[0].set_guid("nqn.2014-08.org.example:a");
  return config.SerializeAsString();
}

uint32_t le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  // Each char passes through uint8_t first: where char is signed, 0x80 would otherwise widen to
  // 0xFFFFFF80 and overwrite the bits of the higher bytes.
  for (int i = 0; i < 4; ++i)
    v |= static_cast<uint32_t>(static_cast<uint8_t>(s[at + i])) << (8 * i);
  return v;
}

TEST(ConfigFileSeal, TrailerByteLayout) {
  const std::string body = config_bytes();
  const std::string file = seal_config_file(body);
  ASSERT_EQ(file.size(), body.size() + 18);
  EXPECT_EQ(file.substr(0, body.size()), body);
  const std::string seal = file.substr(body.size());
  // Key of field 536870911 with wire type 2, as a varint; then the length 12 and the magic.
  EXPECT_EQ(seal.substr(0, 10), std::string("\xFA\xFF\xFF\xFF\x0F\x0C"
                                            "ZCFC",
                                            10));
  // In 7-bit groups from the low end this key is 7A 7F 7F 7F 0F; the continuation bit on all but
  // the last makes it FA FF FF FF 0F.
  EXPECT_EQ((536870911u << 3) | 2u, 0xFFFFFFFAu);
  EXPECT_EQ(le32(seal, 10), body.size());
  EXPECT_EQ(le32(seal, 14),
            crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
}

TEST(ConfigFileSeal, AReaderWithoutSealsParsesASealedFileAsItWas) {
  const std::string body = config_bytes();
  zvapi::ZolvaConfig plain, sealed;
  ASSERT_TRUE(plain.ParseFromString(body));
  ASSERT_TRUE(sealed.ParseFromString(seal_config_file(body)));
  EXPECT_EQ(sealed.uuid_low(), plain.uuid_low());
  EXPECT_EQ(sealed.config_epoch(), 7u);
  // The trailer is one unknown field; stripping it gives the bytes without it.
  EXPECT_EQ(strip_config_seal_field(sealed.SerializeAsString()), body);
}

TEST(ConfigFileSeal, WholeSealedAndUnsealedFilesAreRead) {
  const std::string body = config_bytes();
  SealCheck sealed = check_config_seal(seal_config_file(body));
  EXPECT_EQ(sealed.status, SealStatus::kSealed);
  EXPECT_EQ(sealed.body, body);
  SealCheck older = check_config_seal(body);
  EXPECT_EQ(older.status, SealStatus::kUnsealed);
  EXPECT_EQ(older.body, body);
  EXPECT_EQ(check_config_seal(seal_config_file("")).status, SealStatus::kSealed);
}

TEST(ConfigFileSeal, DamageIsFound) {
  const std::string body = config_bytes();
  const std::string file = seal_config_file(body);
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string flipped = file;
  flipped[body.size() - 3] ^= 0x01;  // one bit of the UUID's high half
  std::string bad_crc = file;
  bad_crc[file.size() - 1] ^= 0x80;
  std::string one_short = file;
  one_short.erase(2, 1);
  // The appended bytes 0x78 0x0A parse as field 15 with value 10, so the seal is found as a field
  // that is not at the end. In the last two cases the final 18 bytes are an intact trailer, but
  // the length in it is not that of the bytes before it: one too many, then body.size() + 18 too
  // few.
  const Case cases[] = {
      {"bytes appended", file + "x\n"},
      {"a bit flipped", flipped},
      {"the seal's CRC changed", bad_crc},
      {"a byte cut inside", one_short},
      {"a sealed file appended to itself", file + file},
  };
  for (const Case& c : cases) {
    SealCheck check = check_config_seal(c.bytes);
    EXPECT_EQ(check.status, SealStatus::kBroken) << c.name;
    EXPECT_FALSE(check.reason.empty()) << c.name;
  }
}

}  // namespace
}  // namespace zolva
