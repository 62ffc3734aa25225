/*
 * Checks ParseDeleteDate with real days, days the calendar does not have and strings of another
 * form. The two kinds of refusal share code 3 and differ in their message.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "zolvactl/cmd/delete/delete.h"

namespace zolvactl::cmd {
namespace {

TEST(DeleteEventDate, LocalMidnightOfACalendarDay) {
  // mktime reads the local zone, and the expected values are UTC midnights, so the zone is pinned
  // before the first parse.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(ParseDeleteDate("2022/05/20").value, 1653004800);
  // 2024 is a leap year; the same day in 2023 is refused below.
  EXPECT_EQ(ParseDeleteDate("2024/02/29").value, 1709164800);
  // Out of range is refused, not carried over into another date.
  for (const char* bad : {"2022/13/99", "2022/13/01", "2022/03/00", "2023/02/29", "2022/00/10",
                          "1969/12/31", "10000/01/01", "9999999/01/01"}) {
    auto got = ParseDeleteDate(bad);
    ASSERT_TRUE(got.err) << bad;
    EXPECT_EQ(got.err.code(), 3u);
    EXPECT_EQ(got.err.message(), std::string("Invalid date: ") + bad);
  }
  for (const char* bad : {"2022-05-20", "2022/05", "a/b/c"}) {
    auto got = ParseDeleteDate(bad);
    ASSERT_TRUE(got.err) << bad;
    EXPECT_EQ(got.err.code(), 3u);
    EXPECT_EQ(got.err.message(), std::string("Failed to parse date: ") + bad);
  }
}

}  // namespace
}  // namespace zolvactl::cmd
