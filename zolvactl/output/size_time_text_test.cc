/*
 * Pins the exact strings of the size, time, hexadecimal and padding helpers, mostly at values
 * where rounding or a minimum width tips over. The time test changes the process-wide time zone
 * and restores it, so later tests see the zone they started with.
 */
#include "zolvactl/output/size_time_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace zolvactl::zvoutput {
namespace {

// 1049 bytes are 10.49 tenths of a kB and give 1.0, while 1050 are 10.5 and give 1.1. The unit is
// fixed before rounding, so 999500 becomes 1000 kB, not 1.0 MB.
TEST(SizeText, DecimalUnits) {
  struct Case {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {9, "9 B"},
      {10, "10 B"},
      {999, "999 B"},
      {1000, "1.0 kB"},
      {1049, "1.0 kB"},
      {1050, "1.1 kB"},
      {9949, "9.9 kB"},
      {9950, "10 kB"},
      {1500000, "1.5 MB"},
      {480100000000ull, "480 GB"},
      {998500, "998 kB"},  // a tenth of exactly 5 rounds to the even unit
      {999500, "1000 kB"},
      {1000000000001ull, "1.0 TB"},
      {18446744073709551615ull, "18 EB"},
  };
  for (const auto& c : cases) EXPECT_EQ(SizeText(c.bytes), c.text) << c.bytes;
}

TEST(SizeText, BinaryUnitsAndExactSizes) {
  EXPECT_EQ(SizeText1024(1023), "1023 B");
  EXPECT_EQ(SizeText1024(1024), "1.0 KiB");
  EXPECT_EQ(SizeText1024(16ull << 30), "16 GiB");
  EXPECT_EQ(ExactSizeText(999), "999 B");
  EXPECT_EQ(ExactSizeText(1000), "1.0 kB (1000 B)");
  EXPECT_EQ(ExactSizeText(512), "512 B");
}

TEST(TimeText, LocalTimeWithOffsetAndZone) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may replace the storage getenv points to.
  std::string saved = old ? old : "";
  // A POSIX zone states what to add to reach UTC, so CST-8 lies eight hours east.
  setenv("TZ", "CST-8", 1);
  tzset();
  EXPECT_EQ(TimeText(1698796800), "2023-11-01 08:00:00 +0800 CST");
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(TimeText(0), "1970-01-01 00:00:00 +0000 UTC");
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(HexText, PrefixAndMinimumDigits) {
  EXPECT_EQ(HexText(0, 2), "0x00");
  EXPECT_EQ(HexText(64, 2), "0x40");
  EXPECT_EQ(HexText(256, 2), "0x100");
  EXPECT_EQ(HexText(0x180000, 10), "0x0000180000");
  EXPECT_EQ(HexText((uint64_t(1) << 24) + 0x180000, 10), "0x0001180000");
}

TEST(Pad, CountsCodePointsNotBytes) {
  EXPECT_EQ(PadRight("35°C (308 Kelvin)", 20), "35°C (308 Kelvin)   ");
  EXPECT_EQ(PadRight("abc", 2), "abc");
  EXPECT_EQ(PadLeft("°C", 4), "  °C");
}

}  // namespace
}  // namespace zolvactl::zvoutput
