#include <gtest/gtest.h>
#include <stdlib.h>

#include "zolvactl/cmd/delete/delete.h"

namespace zolvactl::cmd {
namespace {

TEST(DeleteEventDate, LocalMidnightWithCarryOver) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(ParseDeleteDate("2022/05/20").value, 1653004800);
  EXPECT_EQ(ParseDeleteDate("2022/13/01").value, ParseDeleteDate("2023/01/01").value);
  EXPECT_EQ(ParseDeleteDate("2022/03/00").value, ParseDeleteDate("2022/02/28").value);
  for (const char* bad : {"2022-05-20", "2022/05", "a/b/c"}) {
    auto got = ParseDeleteDate(bad);
    ASSERT_TRUE(got.err) << bad;
    EXPECT_EQ(got.err.code(), 3u);
    EXPECT_EQ(got.err.message(), std::string("Failed to parse date: ") + bad);
  }
}

}  // namespace
}  // namespace zolvactl::cmd
