/*
 * Checks the level texts and colours, then sends lines through the three loggers and looks at what
 * reached standard error and the log file. The console text is compared exactly, while the file
 * content needs a pattern because its time stamps vary.
 */
#include "zolvactl/log/zvlog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace zolvactl::zvlog {
namespace {

TEST(Levels, TextsAndColours) {
  EXPECT_EQ(levelToStr(spdlog::level::debug), "[DEBUG]");
  EXPECT_EQ(levelToStr(spdlog::level::info), "[INFO]");
  EXPECT_EQ(levelToStr(spdlog::level::warn), "[WARN]");
  EXPECT_EQ(levelToStr(spdlog::level::err), "[ERROR]");
  EXPECT_EQ(levelToStr(spdlog::level::critical), "[FATAL]");
  // Trace has no case of its own, so this covers the upper-casing fallback.
  EXPECT_EQ(levelToStr(spdlog::level::trace), "[TRACE]");
  EXPECT_EQ(levelToColor(spdlog::level::debug), 35);
  EXPECT_EQ(levelToColor(spdlog::level::info), 32);
  EXPECT_EQ(levelToColor(spdlog::level::warn), 33);
  EXPECT_EQ(levelToColor(spdlog::level::err), 31);
}

TEST(Loggers, FileLinesConsoleLinesAndLevels) {
  std::string path = ::testing::TempDir() + "/zvlog_" + std::to_string(getpid()) + "/x.log";
  New(path);
  SetFileLevel(spdlog::level::info);
  SetConsoleLevel(spdlog::level::info);
  FileInfof("zolvactl list {}", "pd");
  // Reaches the file logger because New() made it the default; the file sink's level then drops
  // it.
  spdlog::debug("not written at info");
  SetFileLevel(spdlog::level::debug);
  spdlog::debug("written at debug");
  testing::internal::CaptureStderr();
  Console()->info("to the console");
  // The file sink is at debug by now, so this drop shows that the console level is separate.
  Console()->debug("dropped");
  Combined()->warn("both");
  std::string console = testing::internal::GetCapturedStderr();
  Free();

  EXPECT_EQ(console,
            "\x1b[32m[INFO]\x1b[0m to the console\n"
            "\x1b[33m[WARN]\x1b[0m both\n");
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  std::string name = "zolvactl\\[" + std::to_string(getpid()) + "\\]";
  std::string stamp = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )";
  std::regex expected(stamp + "\\[INFO\\] " + name + " zolvactl list pd\n" + stamp +
                      "\\[DEBUG\\] " + name + " written at debug\n" + stamp + "\\[WARN\\] " + name +
                      " both\n");
  // regex_match must cover the whole file, so an extra line, such as one of the dropped ones,
  // fails the test too.
  EXPECT_TRUE(std::regex_match(s.str(), expected)) << s.str();
  std::filesystem::remove_all(std::filesystem::path(path).parent_path());
}

}  // namespace
}  // namespace zolvactl::zvlog
