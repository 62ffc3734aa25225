/*
 * Tests the token parser and writer against hand-written hex, so the two sides are checked
 * separately and not only against each other. The packet tests build a ComPacket with frame,
 * extend it with zeros to a 4096-byte transfer and hand it to check_packet, either intact or with
 * one header field or padding byte damaged.
 */
#include "simhost/opal/opal_wire.h"

#include <gtest/gtest.h>

namespace simhost::opal_wire {
namespace {

using Type = Token::Type;

std::vector<uint8_t> hex(const std::string& text) {
  std::vector<uint8_t> out;
  std::string d;
  for (char c : text) {
    if (c != ' ') d += c;
  }
  // Takes two digits per byte; a last digit without a partner is ignored.
  for (size_t i = 0; i + 1 < d.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(d.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(SimOpalWire, ParsesAMethodCall) {
  const auto s =
      hex("F8 A8 00 00 00 00 00 00 00 FF A8 00 00 00 00 00 00 FF 02 F0 84 00 00 01 01 "
          "A2 AB CD 01 F2 00 D0 02 11 22 F3 FF F1 F9 F0 00 00 00 F1");
  std::vector<Token> t;
  std::string error;
  ASSERT_TRUE(parse_tokens(s, t, error)) << error;
  ASSERT_EQ(t.size(), 6u);
  EXPECT_EQ(t[0].type, Type::call);
  EXPECT_EQ(t[2].bytes, hex("00 00 00 00 00 00 FF 02"));
  const auto& args = t[3].items;
  ASSERT_EQ(args.size(), 4u);  // the empty token carries nothing
  // 84 announces four data bytes, and 00 00 01 01 is 1 * 256 + 1.
  EXPECT_EQ(args[0].integer, 257u);
  EXPECT_EQ(args[1].bytes, hex("AB CD"));
  EXPECT_EQ(args[2].integer, 1u);
  EXPECT_EQ(args[3].type, Type::name);
  EXPECT_EQ(args[3].items[1].bytes, hex("11 22"));
  // The call token, two 9-byte atoms and the list start fill offsets 0 to 19. The value's header
  // D0 02 sits at 31 and 32, so its data starts at 33.
  EXPECT_EQ(args[3].items[1].offset, 33u);
  EXPECT_EQ(t[4].type, Type::end_of_data);
}

TEST(SimOpalWire, RefusesMalformedStreams) {
  // Among them are an unclosed list and name, an end of data inside a list, atoms cut short, a
  // long atom, a 9-byte integer and a continued atom.
  for (const char* s : {"F0 01", "F2 01 02", "F0 F9 F1", "84 00 01", "D0 05 01", "E0 00 00 01 00",
                        "89 01 02 03 04 05 06 07 08 09", "B1 00", "41"}) {
    std::vector<Token> t;
    std::string error;
    EXPECT_FALSE(parse_tokens(hex(s), t, error)) << s;
    EXPECT_FALSE(error.empty()) << s;
  }
}

TEST(SimOpalWire, WritesShortestIntegers) {
  Writer w;
  // 63 is the largest value that fits the six data bits of a tiny atom, so 64 already needs the
  // header byte 81.
  w.uint(5).uint(63).uint(64).uint(257).uint(0x10000).bytes(hex("01 02")).status_list(1);
  EXPECT_EQ(w.out, hex("05 3F 81 40 82 01 01 83 01 00 00 A2 01 02 F0 01 00 00 F1"));
}

TEST(SimOpalWire, FramesAndChecksPackets) {
  const auto payload = hex("F0 F1 F9 F0 00 00 00 F1");
  const auto f = frame(0x07FE, 4096, 257, payload);
  ASSERT_EQ(f.size(), 64u);
  // Each length counts what follows it: 24 + 12 header bytes + 8 payload bytes = 44, then 12 + 8 =
  // 20, then the 8 alone.
  EXPECT_EQ(get_be32(f.data() + 16), 44u);
  EXPECT_EQ(get_be32(f.data() + 40), 20u);
  EXPECT_EQ(get_be32(f.data() + 52), 8u);
  std::vector<uint8_t> transfer = f;
  transfer.resize(4096, 0);
  Packet p;
  std::string v;
  ASSERT_TRUE(check_packet(transfer, 0x07FE, p, v)) << v;
  EXPECT_EQ(p.tsn, 4096u);
  EXPECT_EQ(p.hsn, 257u);
  EXPECT_EQ(std::vector<uint8_t>(p.payload.begin(), p.payload.end()), payload);
}

TEST(SimOpalWire, HeaderViolations) {
  const auto good = [] {
    // The two payload bytes at 56 and 57 are padded to four, which makes byte 58 padding for the
    // last case.
    auto f = frame(0x07FE, 0, 0, hex("F8 F9"));
    f.resize(4096, 0);
    return f;
  };
  struct Case {
    const char* name;
    size_t at;
    uint32_t value;
    int width;
  } cases[] = {
      {"reserved", 0, 1, 4},    {"comid", 4, 0x0800, 2},           {"extension", 6, 1, 2},
      {"outstanding", 8, 1, 4}, {"compacket length", 16, 5000, 4}, {"packet length", 40, 8, 4},
      {"seq number", 28, 1, 4}, {"subpacket kind", 50, 1, 2},      {"subpacket length", 52, 9, 4},
      {"padding", 58, 0xAA, 1},
  };
  for (const auto& c : cases) {
    auto t = good();
    if (c.width == 4)
      put_be32(t.data() + c.at, c.value);
    else if (c.width == 2)
      put_be16(t.data() + c.at, static_cast<uint16_t>(c.value));
    else
      t[c.at] = static_cast<uint8_t>(c.value);
    Packet p;
    std::string v;
    EXPECT_FALSE(check_packet(t, 0x07FE, p, v)) << c.name;
    EXPECT_FALSE(v.empty()) << c.name;
  }
  Packet p;
  std::string v;
  // 40 bytes cannot hold the 56 header bytes.
  EXPECT_FALSE(check_packet(std::vector<uint8_t>(40, 0), 0x07FE, p, v));
}

}  // namespace
}  // namespace simhost::opal_wire
