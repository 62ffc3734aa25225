/*
 * Checks the packets byte for byte against literal hex, along with padding, reported sizes and the
 * refusal of a short buffer. The helpers write a command into a zero-filled buffer, cut it to
 * total_length and compare the three nested header lengths with each other. The derived challenge
 * is compared with a key computed directly by OpenSSL's PBKDF2.
 */
#include "zolvaserver/sed/opal_command.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>

#include "zolvaserver/sed/opal_pwd_hash.h"
#include "zolvaserver/sed/opal_tables.h"
#include "zolvaserver/sed/testing/opal_test_util.h"

namespace zolva {
namespace {

using testing_util::hex;

std::vector<uint8_t> packet_bytes(COpalCommand& cmd, uint32_t* reported = nullptr) {
  std::vector<uint8_t> buf(4096, 0);
  const uint32_t n = cmd.write_packet(buf.data(), static_cast<uint32_t>(buf.size()));
  if (reported) *reported = n;
  // Cut to total_length, not to the returned count, which can leave out padding that the headers
  // still include.
  buf.resize(cmd.total_length);
  return buf;
}

uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
         b[at + 3];
}

void expect_consistent_lengths(const std::vector<uint8_t>& p) {
  // Offsets of the length fields: 16 in the ComPacket header, 20 + 20 in the Packet header, 44 + 8
  // in the SubPacket header.
  const uint32_t compacket = be32(p, 16), packet = be32(p, 40), sub = be32(p, 52);
  EXPECT_EQ(compacket, packet + 24);
  EXPECT_GE(packet, sub + 12);
  EXPECT_LE(packet - (sub + 12), 3u);
  EXPECT_EQ(packet % 4, 0u);
  EXPECT_EQ(p.size(), compacket + 20u);
}

TEST(OpalCommand, SetOnTheGlobalRange) {
  CLockGlobalRange cmd(257, 4096, 0x07FE);
  cmd.build_args(0, 0);
  uint32_t reported = 0;
  const auto p = packet_bytes(cmd, &reported);
  // The payload takes 40 bytes (0x28); with the 12-byte header that is 52 (0x34), already a
  // multiple of four, hence no padding and 56 + 40 = 96 bytes in all.
  EXPECT_EQ(p, hex("00 00 00 00 07 FE 00 00 00 00 00 00 00 00 00 00 00 00 00 4C"
                   "00 00 10 00 00 00 01 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 34"
                   "00 00 00 00 00 00 00 00 00 00 00 28"
                   "F8 A8 00 00 08 02 00 00 00 01 A8 00 00 00 06 00 00 00 17 F0 F2 01 F0 F2 07 00"
                   "F3 F2 08 00 F3 F1 F3 F1 F9 F0 00 00 00 F1"));
  EXPECT_EQ(reported, 96u);
  EXPECT_EQ(cmd.pad_length, 0u);
  expect_consistent_lengths(p);

  CLockGlobalRange lock(257, 4096, 0x07FE);
  lock.build_args(1, 1);
  const auto q = packet_bytes(lock);
  // Byte 79 comes after 56 header bytes, the call token, two 9-byte UIDs and the 4 bytes F0 F2 01
  // F0.
  EXPECT_EQ(std::vector<uint8_t>(q.begin() + 79, q.begin() + 90),
            hex("F2 07 01 F3 F2 08 01 F3 F1 F3 F1"));
}

TEST(OpalCommand, StartSessionWithoutPassword) {
  for (const char* password : {static_cast<const char*>(nullptr), ""}) {
    CCmdStartSession cmd(0x07FE);
    ASSERT_TRUE(cmd.build_args(257, kUidLockingSp, kUidAdmin1, true, password));
    const auto p = packet_bytes(cmd);
    // Host session 257 travels as the argument 84 00 00 01 01, while both session numbers in the
    // Packet header stay zero.
    EXPECT_EQ(p, hex("00 00 00 00 07 FE 00 00 00 00 00 00 00 00 00 00 00 00 00 5C"
                     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 44"
                     "00 00 00 00 00 00 00 00 00 00 00 36"
                     "F8 A8 00 00 00 00 00 00 00 FF A8 00 00 00 00 00 00 FF 02"
                     "F0 84 00 00 01 01 A8 00 00 02 05 00 00 00 02 01"
                     "F2 03 A8 00 00 00 09 00 01 00 01 F3 F1 F9 F0 00 00 00 F1 00 00"));
    EXPECT_EQ(cmd.pad_length, 2u);
    expect_consistent_lengths(p);
  }
}

TEST(OpalCommand, StartSessionCarriesTheDerivedChallenge) {
  const std::string password = "correct horse";
  CCmdStartSession cmd(0x07FE);
  ASSERT_TRUE(cmd.build_args(257, kUidLockingSp, kUidAdmin1, false, password.c_str()));
  const auto p = packet_bytes(cmd);
  // 37 more than the 54 without a password: two name tokens, a one-byte name, a two-byte atom
  // header and the 32-byte key.
  EXPECT_EQ(be32(p, 52), 91u);   // payload
  EXPECT_EQ(be32(p, 40), 104u);  // SubPacket with its padding
  EXPECT_EQ(cmd.pad_length, 1u);
  expect_consistent_lengths(p);

  std::vector<uint8_t> key(32);
  const auto salt = opal_password_salt();
  ASSERT_EQ(PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()), salt.data(),
                                   20, 75000, 32, key.data()),
            1);
  auto expected = hex("00 F2 00 D0 20");  // Write false, then HostChallenge
  expected.insert(expected.end(), key.begin(), key.end());
  const auto tail = hex("F3 F2 03 A8 00 00 00 09 00 01 00 01 F3 F1 F9 F0 00 00 00 F1 00");
  expected.insert(expected.end(), tail.begin(), tail.end());
  // The 34 payload bytes skipped are the call token, two 9-byte UIDs, the list token, the 5-byte
  // session number and the 9-byte SP UID.
  EXPECT_EQ(std::vector<uint8_t>(p.begin() + 56 + 34, p.end()), expected);
}

TEST(OpalCommand, EndSession) {
  CCmdEndSession cmd(257, 4096, 0x07FE);
  std::vector<uint8_t> buf(4096, 0);
  EXPECT_EQ(cmd.write_packet(buf.data(), 4096), 57u);
  buf.resize(60);
  EXPECT_EQ(buf, hex("00 00 00 00 07 FE 00 00 00 00 00 00 00 00 00 00 00 00 00 28"
                     "00 00 10 00 00 00 01 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 10"
                     "00 00 00 00 00 00 00 00 00 00 00 01 FA 00 00 00"));
  EXPECT_EQ(cmd.total_length, 60u);
  expect_consistent_lengths(buf);
}

TEST(OpalCommand, ShortBufferIsLeftUntouched) {
  CLockGlobalRange cmd(257, 4096, 0x07FE);
  cmd.build_args(0, 0);
  // One byte short of the 96 needed; the 0xEE fill would show even a stray zero being written.
  std::vector<uint8_t> buf(95, 0xEE);
  EXPECT_EQ(cmd.write_packet(buf.data(), 95), 0u);
  EXPECT_EQ(buf, std::vector<uint8_t>(95, 0xEE));
}

}  // namespace
}  // namespace zolva
