/*
 * Checks the number parsers at the edges of their widths and the calendar check at the edges of
 * months and years. Error texts are compared in full because other code passes them on to the
 * user. Widths as small as 4 and 10 bits keep the limits easy to work out by hand.
 */
#include "zolvactl/utils/numbers.h"

#include <gtest/gtest.h>

namespace zolvactl {
namespace {

// The 4-bit rows show the uneven limits: 7 is the largest value and -8 the smallest, so 8 fails
// while -8 passes. Blanks and base prefixes count as bad syntax here.
TEST(ParseInt, AcceptsSignedDecimalsWithinTheWidth) {
  struct Case {
    const char* text;
    int bits;
    int64_t value;
    const char* error;
  } cases[] = {
      {"0", 32, 0, ""},
      {"-1", 32, -1, ""},
      {"+7", 32, 7, ""},
      {"2147483647", 32, 2147483647, ""},
      {"-2147483648", 32, -2147483648LL, ""},
      {"2147483648", 32, 0, "parse_int: parsing \"2147483648\": value out of range"},
      {"7", 4, 7, ""},
      {"8", 4, 0, "parse_int: parsing \"8\": value out of range"},
      {"-8", 4, -8, ""},
      {"x", 32, 0, "parse_int: parsing \"x\": invalid syntax"},
      {"", 32, 0, "parse_int: parsing \"\": invalid syntax"},
      {"1 ", 32, 0, "parse_int: parsing \"1 \": invalid syntax"},
      {"0x10", 32, 0, "parse_int: parsing \"0x10\": invalid syntax"},
      {"99999999999999999999", 64, 0,
       "parse_int: parsing \"99999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseInt(c.text, c.bits);
    EXPECT_EQ(parsed.err.message(), c.error) << c.text;
    // The value column is compared only for rows that expect success.
    if (!*c.error) {
      EXPECT_EQ(parsed.value, c.value) << c.text;
    }
  }
}

TEST(ParseUint, RefusesSigns) {
  EXPECT_EQ(ParseUint("4294967295", 32).value, 4294967295u);
  EXPECT_EQ(ParseUint("4294967296", 32).err.message(),
            "parse_uint: parsing \"4294967296\": value out of range");
  EXPECT_EQ(ParseUint("-5", 32).err.message(), "parse_uint: parsing \"-5\": invalid syntax");
  // Even a plus sign is refused, unlike in ParseInt.
  EXPECT_EQ(ParseUint("+5", 32).err.message(), "parse_uint: parsing \"+5\": invalid syntax");
}

TEST(ParseIntAnyBase, ReadsThePrefix) {
  EXPECT_EQ(ParseIntAnyBase("0x1", 10).value, 1);
  // A leading zero alone selects octal, so 010 is 8.
  EXPECT_EQ(ParseIntAnyBase("010", 10).value, 8);
  EXPECT_EQ(ParseIntAnyBase("0o10", 10).value, 8);
  EXPECT_EQ(ParseIntAnyBase("0b101", 10).value, 5);
  // Ten bits hold -512 to 511, so the same magnitude passes with the minus sign here and fails
  // without it below.
  EXPECT_EQ(ParseIntAnyBase("-512", 10).value, -512);
  EXPECT_TRUE(ParseIntAnyBase("512", 10).err);
  // The leading zero selects base 8, which has no digit 8.
  EXPECT_TRUE(ParseIntAnyBase("08", 10).err);
}

TEST(ParseBool, UsualSpellings) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) EXPECT_TRUE(ParseBool(t).value);
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) {
    // The error is checked too, since a failed parse also carries the value false.
    auto parsed = ParseBool(f);
    EXPECT_FALSE(parsed.err);
    EXPECT_FALSE(parsed.value);
  }
  EXPECT_EQ(ParseBool("yes").err.message(), "parse_bool: parsing \"yes\": invalid syntax");
}

TEST(IsCalendarDate, DaysOfTheCalendarOnly) {
  EXPECT_TRUE(IsCalendarDate(2024, 2, 29));
  EXPECT_TRUE(IsCalendarDate(2000, 2, 29));
  EXPECT_TRUE(IsCalendarDate(1970, 1, 1));
  EXPECT_TRUE(IsCalendarDate(9999, 12, 31));
  EXPECT_FALSE(IsCalendarDate(1900 + 100 * 3, 2, 29));  // 2200: no leap year
  EXPECT_FALSE(IsCalendarDate(2023, 2, 29));
  EXPECT_FALSE(IsCalendarDate(2022, 4, 31));
  // Month 13 must be refused before the table of month lengths is read.
  EXPECT_FALSE(IsCalendarDate(2022, 13, 1));
  EXPECT_FALSE(IsCalendarDate(2022, 0, 1));
  EXPECT_FALSE(IsCalendarDate(2022, 1, 0));
  // The last day before the first allowed year; 10000 below is the first year past the last.
  EXPECT_FALSE(IsCalendarDate(1969, 12, 31));
  EXPECT_FALSE(IsCalendarDate(10000, 1, 1));
}

}  // namespace
}  // namespace zolvactl
