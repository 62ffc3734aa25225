/*
 * Checks the parsing of schedule modes and policies, both the accepted words and the exact text of
 * each refusal. The fixture fixes the time zone first, because start times are computed in local
 * time and the expected epoch value would otherwise depend on the machine.
 */
#include "zolvactl/cmd/set/cc_words.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace zolvactl::cmd {
namespace {

class CCWords : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    // tzset makes the C library take up the changed TZ before mktime is used.
    tzset();
  }
};

TEST_F(CCWords, ScheduleModes) {
  auto daily = parseScheduledMode({"schedule_mode", "daily", "2022/05/05", "12"});
  ASSERT_FALSE(daily.err) << daily.err.message();
  EXPECT_EQ(daily.mode, zvapi::CCS_DAILY);
  // 19117 days * 86400 + 12 * 3600 = 1651752000.
  EXPECT_EQ(daily.base_epoch, 1651752000);  // 2022-05-05 12:00 UTC
  auto off = parseScheduledMode({"schedule_mode", "off"});
  EXPECT_FALSE(off.err);
  EXPECT_EQ(off.mode, zvapi::CCS_OFF);
  EXPECT_EQ(off.base_epoch, 0);
  EXPECT_EQ(parseScheduledMode({"schedule_mode", "continuously"}).mode, zvapi::CCS_CONTINUOUSLY);
}

TEST_F(CCWords, ScheduleModeRefusals) {
  // Each row breaks one rule. The checks run in a fixed order (mode, argument count, date shape,
  // year, month, day, hour, calendar), so the rows for later checks need valid values in the
  // earlier parts.
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"schedule_mode", "yearly"}, "Unknown schedule_mode value: yearly"},
      {{"schedule_mode", "off", "2022/05/05"}, "Need exactly 2 arguments"},
      {{"schedule_mode", "hourly"}, "Need exactly 4 arguments"},
      {{"schedule_mode", "daily", "2022-05-05", "1"}, "Failed to parse date: 2022-05-05"},
      {{"schedule_mode", "daily", "x/05/05", "1"}, "Invalid year: x"},
      {{"schedule_mode", "daily", "2022/13/01", "1"}, "Invalid month: 13"},
      {{"schedule_mode", "daily", "2022/12/32", "1"}, "Invalid day: 32"},
      {{"schedule_mode", "daily", "2022/12/01", "24"}, "Invalid hour: 24"},
      {{"schedule_mode", "weekly", "2023/02/29", "1"}, "Invalid date: 2023/02/29"},
      {{"schedule_mode", "daily", "9999999/01/01", "1"}, "Invalid year: 9999999"},
      {{"schedule_mode", "daily", "1969/12/31", "1"}, "Invalid year: 1969"},
      {{"schedule_mode", "weekly", "2023/04/31", "1"}, "Invalid date: 2023/04/31"},
  };
  for (const auto& c : cases) {
    auto got = parseScheduledMode(c.args);
    // ASSERT rather than EXPECT, so that code and message are read only from a result that holds
    // an error.
    ASSERT_TRUE(got.err) << c.message;
    EXPECT_EQ(got.err.code(), 3u);
    EXPECT_EQ(got.err.message(), c.message);
  }
  // The accepted counterpart of the 2023/02/29 row: 2024 is a leap year, and 0 is the lowest hour
  // allowed.
  EXPECT_FALSE(parseScheduledMode({"schedule_mode", "monthly", "2024/02/29", "0"}).err);
}

TEST_F(CCWords, Policies) {
  EXPECT_EQ(parsePolicy(std::string()).policy, zvapi::CCP_NONE);
  EXPECT_EQ(parsePolicy("auto_fix").policy, zvapi::CCP_AUTO_FIX);
  // The vector type is spelled out because two string literals in bare braces could also be taken
  // as the iterator pair of a std::string, which the other overload accepts.
  EXPECT_EQ(parsePolicy(std::vector<std::string>{"policy", "stop_on_error"}).policy,
            zvapi::CCP_STOP_ON_ERROR);
  EXPECT_EQ(parsePolicy("fix").err.message(), "Unknown consistency check policy: fix");
  EXPECT_EQ(parsePolicy(std::vector<std::string>{"policy", "fix"}).err.message(),
            "Unknown consistency check policy: fix");
  EXPECT_EQ(parsePolicy(std::vector<std::string>{"policy", "auto_fix", "x"}).err.message(),
            "Need exactly 2 arguments");
}

}  // namespace
}  // namespace zolvactl::cmd
