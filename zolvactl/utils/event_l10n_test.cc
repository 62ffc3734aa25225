/*
 * Checks catalogue loading through real temporary files, then placeholder filling and the NUMA
 * text on plain values. Each test that writes a file removes it itself at the end.
 */
#include "zolvactl/utils/event_l10n.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace zolvactl::zvutils {
namespace {

// The process id keeps parallel test processes apart, but within one process each call overwrites
// the same file, so a test must finish with one content before writing the next. The temporary
// stream closes at the end of its statement, so the content is flushed before the path is
// returned.
std::string write_temp(const std::string& content) {
  std::string path = ::testing::TempDir() + "/l10n_" + std::to_string(getpid()) + ".json";
  std::ofstream(path) << content;
  return path;
}

TEST(EventL10n, MissingFileIsAnError) {
  auto loaded = LoadEventL10nFile("/nonexistent/en-us.json");
  EXPECT_TRUE(loaded.err);
  EXPECT_TRUE(loaded.map.empty());
}

TEST(EventL10n, EntriesAreKeyedByTheirCode) {
  // The keys differ from the codes to show that the code is the map key, and "extra" shows that
  // unknown members are ignored.
  auto path = write_temp(R"({
    "any.key": {"code": 10003, "severity": "info", "messages": {"1": "PD${pd_id} online"},
                "extra": [1, 2]},
    "qv.raid.dg.created": {"code": 20009, "severity": "info", "messages": {}}
  })");
  auto loaded = LoadEventL10nFile(path);
  // ASSERT stops the test here, because the at() calls below would throw on an empty map.
  ASSERT_FALSE(loaded.err) << loaded.err.message();
  ASSERT_EQ(loaded.map.count("10003"), 1u);
  EXPECT_EQ(loaded.map.at("10003").Severity, "info");
  EXPECT_EQ(loaded.map.at("10003").Messages.at("1"), "PD${pd_id} online");
  EXPECT_EQ(loaded.map.at("20009").Code, 20009);
  unlink(path.c_str());
}

TEST(EventL10n, UndecodableFileIsAnError) {
  // A code that is a fraction or beyond every integer is no event code either.
  for (const char* bad : {"[1, 2]", "{\"k\": {\"code\": \"x\"}}", "{", "{\"k\": {\"code\": 1.5}}",
                          "{\"k\": {\"code\": 4e22}}"}) {
    auto path = write_temp(bad);
    EXPECT_TRUE(LoadEventL10nFile(path).err) << bad;
    unlink(path.c_str());
  }
}

TEST(ParseAndReplace, FillsKnownNamesOnly) {
  std::map<std::string, std::string> values{{"pd_id", "3"}, {"a", "x}y"}};
  // The name without a value keeps its whole placeholder while its neighbour is filled.
  EXPECT_EQ(ParseAndReplace("PD${pd_id} of DG${dg_id}", values), "PD3 of DG${dg_id}");
  EXPECT_EQ(ParseAndReplace("${pd_id}${pd_id}", values), "33");
  EXPECT_EQ(ParseAndReplace("open ${pd_id", values), "open ${pd_id");
  EXPECT_EQ(ParseAndReplace("${a}", values), "x}y");  // a value is not scanned again
  // A name never spans a line end; the next placeholder still counts.
  EXPECT_EQ(ParseAndReplace("${pd\n_id} ${pd_id}", values), "${pd\n_id} 3");
  EXPECT_EQ(ParseAndReplace("", values), "");
}

TEST(NumaNodeStr, NegativeIsNotAvailable) {
  EXPECT_EQ(NumaNodeStr(-1), "N/A");
  EXPECT_EQ(NumaNodeStr(0), "0");
  EXPECT_EQ(NumaNodeStr(3), "3");
}

}  // namespace
}  // namespace zolvactl::zvutils
