#include "zolvaserver/raid/zolva_version.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "zolvaserver/raid/log_capture.h"

namespace zolva {
namespace {

TEST(ZolvaVersion, NumberAndText) {
  EXPECT_EQ(make_zolva_version(1, 2, 3, 0), 0x10200030000ull);
  EXPECT_EQ(make_zolva_version(1, 2, 3, 0), kVersionStepBefore);
  EXPECT_EQ(version_to_string(make_zolva_version(1, 2, 5, 32)), "1.2.5-32");
  EXPECT_EQ(version_to_string(make_zolva_version(255, 255, 65535, 65535)), "255.255.65535-65535");
}

TEST(ZolvaVersion, ParsesTheBuildVersionText) {
  LogCapture log;
  EXPECT_EQ(parse_running_version("1.0.0-12.g3f2a9c1.000"), make_zolva_version(1, 0, 0, 12));
  EXPECT_TRUE(log.contains("debug Zolva running version: 1.0.0-12")) << log.text();
  EXPECT_EQ(parse_running_version("1.2.3rc1-7"), make_zolva_version(1, 2, 3, 7));
  EXPECT_EQ(parse_running_version("1.2.3-70000"), make_zolva_version(1, 2, 3, 65535));
  EXPECT_TRUE(log.contains("warning Local build number 70000 detected; Build number set to 65535"));
  EXPECT_EQ(parse_running_version("1.2.3"), -1);
  EXPECT_EQ(parse_running_version("v1.2.3-4"), -1);
  EXPECT_TRUE(log.contains("error Faile to parse Zolva version string: v1.2.3-4"));
}

// Logs to standard error, where a death test looks.
void log_to_stderr() {
  spdlog::set_default_logger(spdlog::stderr_logger_st("death"));
}

// Exit code 999 (seen as 999 & 0xff on Linux, where statuses have 8 bits).
TEST(ZolvaVersionDeathTest, OutOfRangePartEndsTheProcess) {
  EXPECT_EXIT((log_to_stderr(), make_zolva_version(256, 0, 0, 0)),
              ::testing::ExitedWithCode(999 & 0xff), "BUGCHECK FAILED: zolva_version : 35");
  // A patch number too long for 64 bits must not wrap into range.
  EXPECT_EXIT((log_to_stderr(), parse_running_version("1.2.99999999999999999999999-1")),
              ::testing::ExitedWithCode(999 & 0xff), "BUGCHECK FAILED: zolva_version : 37");
}

}  // namespace
}  // namespace zolva
