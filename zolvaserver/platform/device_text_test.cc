// Device texts made valid UTF-8: a table of byte cases.
#include "zolvaserver/platform/device_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zolvaserver/platform/disk_enum.h"
#include "zolvaserver/platform/nvme_discovery.h"

namespace zolva {
namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

// The table pins how far the scan moves after a bad byte: utf8_or_replaced steps over one byte and
// tries again, so the number of U+FFFD in each expected text is the number of bytes that start no
// valid sequence.
TEST(DeviceText, InvalidBytesAreReplacedAndTextIsKept) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // For E2 82 20 the third byte is no continuation byte, so E2 is replaced alone, then 82 is met
  // on its own and replaced too, and the blank survives. ED A0 80 fails on the second byte, which
  // may reach only 9F after ED, and gives three replacements. The literal with FF is split because
  // a hexadecimal escape would otherwise take in the letters CD.
  const std::vector<Case> cases = {
      {"ascii with padding", "Simhost NVMe SSD    ", "Simhost NVMe SSD    "},
      {"two-byte character", "Caf\xC3\xA9", "Caf\xC3\xA9"},
      {"four-byte character", "\xF0\x9F\x92\xBE", "\xF0\x9F\x92\xBE"},
      {"stray 0xFF",
       "AB\xFF"
       "CD",
       "AB" + kReplacement + "CD"},
      {"lone continuation byte", "\x80", kReplacement},
      {"lead byte cut at the field's end", std::string(39, 'A') + "\xC3",
       std::string(39, 'A') + kReplacement},
      {"three-byte lead cut by a blank", "\xE2\x82 x", kReplacement + kReplacement + " x"},
      {"overlong slash", "\xC0\xAF", kReplacement + kReplacement},
      {"overlong three-byte", "\xE0\x80\xAF", kReplacement + kReplacement + kReplacement},
      {"surrogate", "\xED\xA0\x80", kReplacement + kReplacement + kReplacement},
      {"above U+10FFFF", "\xF4\x90\x80\x80",
       kReplacement + kReplacement + kReplacement + kReplacement},
      {"lead byte 0xF5", "\xF5", kReplacement},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_or_replaced(c.in), c.out) << c.name;
    EXPECT_TRUE(is_valid_utf8(utf8_or_replaced(c.in))) << c.name;
    // Validity follows from the same table: an input is well-formed exactly when its expected
    // output equals it.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.name;
  }
}

// Takes the length from the string, so an embedded NUL is carried over.
std::vector<uint8_t> text_bytes(const std::string& s) {
  return {s.begin(), s.end()};
}

TEST(DeviceText, DesignatorsAreTextOrHexadecimal) {
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    size_t room;
    std::string out;
  };
  // The explicit length 14 keeps the NUL and the tail in the first input. In the binary case FF
  // before the NUL makes the text invalid, so all seven bytes are printed, those after the NUL
  // included. With room 5, two pairs take 4 characters and a third would need 6. With room 3, the
  // cut falls on A9, a continuation byte, and moves back to 2, before C3.
  const std::vector<Case> cases = {
      {"text up to its NUL", text_bytes(std::string("VEND PROD\0tail", 14)), 255, "VEND PROD"},
      {"UTF-8 text", text_bytes("iqn.2024-01.example:d\xC3\xA9"), 255,
       "iqn.2024-01.example:d\xC3\xA9"},
      {"binary bytes", {0x53, 0x49, 0x4D, 0xFF, 0xFE, 0x00, 0x01}, 255, "53494DFFFE0001"},
      {"binary bytes beyond the room", {0xFF, 0x01, 0x02, 0x03}, 5, "FF01"},
      {"text cut at the room", text_bytes("ABCDEF"), 4, "ABCD"},
      {"no character split at the room", text_bytes("AB\xC3\xA9"), 3, "AB"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(designator_text(c.in.data(), c.in.size(), c.room), c.out) << c.name;
  }
}

// A SCSI identity whose designator bytes are no text, read from a device-id descriptor.
TEST(DeviceText, OddDesignatorsGiveValidWwids) {
  struct Case {
    const char* name;
    uint32_t type;
    std::vector<uint8_t> designator;
    std::string wwid;
  };
  // One byte that is not text turns the whole designator into hexadecimal, while the t10 prefix
  // stays as it is.
  const std::vector<Case> cases = {
      {"t10 binary", 1, {0x41, 0xFF, 0x42}, "t10.41FF42"},
      {"t10 text", 1, text_bytes("ATA     DISK1"), "t10.ATA     DISK1"},
      {"name string binary", 8, {0x69, 0x71, 0x6E, 0x2E, 0xC3}, "69716E2EC3"},
      {"name string text", 8, text_bytes("iqn.x"), "iqn.x"},
  };
  for (const Case& c : cases) {
    // A 12-byte descriptor header, one 16-byte identifier header, then the designator, whose bytes
    // therefore start at 28.
    std::vector<uint8_t> d(12 + 16 + c.designator.size(), 0);
    d[0] = 16;
    d[4] = static_cast<uint8_t>(d.size());
    d[8] = 1;
    d[12] = 1;  // code set
    // Identifier fields sit at 12 plus their own offset: type at 4, length at 8, distance to the
    // next at 10. The association at 24 stays 0, which means the device itself; choose_wwid skips
    // other associations.
    d[16] = static_cast<uint8_t>(c.type);
    d[20] = static_cast<uint8_t>(c.designator.size());
    d[22] = static_cast<uint8_t>(16 + c.designator.size());
    std::copy(c.designator.begin(), c.designator.end(), d.begin() + 28);
    std::string wwid;
    ASSERT_EQ(choose_wwid(d.data(), d.size(), wwid), 0) << c.name;
    EXPECT_EQ(wwid, c.wwid) << c.name;
  }
}

// NVMe identify data whose text fields hold bytes that are no text.
TEST(DeviceText, NqnFromOddIdentifyIsValid) {
  std::vector<uint8_t> id(4096, 0);
  const std::string nqn = "nqn.2024-01.org.simhost:nvme:S\xFF";
  std::copy(nqn.begin(), nqn.end(), id.begin() + 768);
  id[80] = 1;  // version
  EXPECT_EQ(nvme_nqn_from_identify(id.data()), "nqn.2024-01.org.simhost:nvme:S" + kReplacement);
  // Without a subsystem NQN the name is built from serial and model.
  std::fill(id.begin() + 768, id.end(), 0);
  // The serial field is 20 bytes, so the lead byte C3 is its last one and has no continuation byte
  // inside the field.
  const std::string serial = std::string(19, 'S') + "\xC3";
  std::copy(serial.begin(), serial.end(), id.begin() + 4);
  std::fill(id.begin() + 24, id.begin() + 64, ' ');
  const std::string built = nvme_nqn_from_identify(id.data());
  EXPECT_TRUE(is_valid_utf8(built)) << built;
  EXPECT_EQ(built, "nqn.2014.08.org.nvmexpress:00000000" + std::string(19, 'S') + kReplacement);
}

}  // namespace
}  // namespace zolva
