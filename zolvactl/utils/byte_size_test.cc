/*
 * Runs ParseByteSize over a table of accepted spellings with their byte counts and over a list of
 * refused texts.
 */
#include "zolvactl/utils/byte_size.h"

#include <gtest/gtest.h>

namespace zolvactl {
namespace {

TEST(ByteSize, UnitsAndCase) {
  struct Case {
    const char* text;
    uint64_t bytes;
  } cases[] = {
      {"0", 0},
      {"512", 512},
      {"512B", 512},
      {"1k", 1000},
      {"1KB", 1000},
      {"1.5kB", 1500},
      {"10G", 10000000000},
      {"500GB", 500000000000},
      {"100MiB", 104857600},
      {"100mib", 104857600},
      {"1Ki", 1024},
      {"2 TiB", 2199023255552},
      {"1e", 1000000000000000000},
      {"18446744073709551615", 18446744073709551615ull},
  };
  // "1e" must read as 10^18, and the largest 64-bit value must survive unrounded, which a double
  // could not hold.
  for (const auto& c : cases) {
    auto parsed = ParseByteSize(c.text);
    EXPECT_FALSE(parsed.err) << c.text << ": " << parsed.err.message();
    EXPECT_EQ(parsed.value, c.bytes) << c.text;
  }
}

TEST(ByteSize, Refusals) {
  // "1.2.3" fails because the second dot ends the number and ".3" is left as the unit; "20EiB"
  // fails because 2^64 is only 16 EiB.
  for (const char* text : {"", "G", "x", "10X", "10GiBB", "-5", "1.2.3", "20EiB"}) {
    auto parsed = ParseByteSize(text);
    EXPECT_TRUE(parsed.err) << text;
    EXPECT_FALSE(parsed.err.has_code()) << text;
  }
  EXPECT_EQ(ParseByteSize("10X").err.message(), "parse_bytes: parsing \"10X\": unknown unit");
}

}  // namespace
}  // namespace zolvactl
