#include "zolvactl/cmd/list/event.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace zolvactl::cmd {
namespace {

TEST(ListEvent, SeverityWords) {
  struct Case {
    const char* word;
    int32_t value;
  } cases[] = {{"", 0},         {"Info", 10},     {"WARN", 20},
               {"warning", 20}, {"critical", 40}, {"FATAL", 50}};
  for (const auto& c : cases) {
    auto got = EventSeverityValue(c.word);
    EXPECT_FALSE(got.err) << c.word;
    EXPECT_EQ(got.value, c.value) << c.word;
  }
  auto bad = EventSeverityValue("Error");
  EXPECT_EQ(bad.err.code(), 3u);
  EXPECT_EQ(bad.err.message(), "Unknown severity: Error");
}

TEST(ListEvent, UtcDateTimes) {
  EXPECT_EQ(ParseUTCDateTime("2023-11-01 00:00:00").value, 1698796800);
  for (const char* bad : {"2023-11-01", "2023-11-01 00:00:00x", "yesterday"}) {
    auto got = ParseUTCDateTime(bad);
    ASSERT_TRUE(got.err) << bad;
    EXPECT_EQ(got.err.message(),
              std::string("Parsing datetime \"") + bad + "\" as \"yyyy-MM-dd hh:mm:ss\" failed\n");
  }
}

TEST(ListEvent, MessageLines) {
  setenv("TZ", "UTC", 1);
  tzset();
  zvutils::ZolvaEventMap l10n;
  l10n["20009"].Messages["1"] = "DG ${dg_id} created with ${mode}";
  std::map<std::string, std::string> keys{{"dg_id", "0"}, {"mode", "RAID5"}};
  EXPECT_EQ(ProcessMessage("INFO", 1698796800, 20009, keys, 1, l10n),
            "[2023-11-01 00:00:00 +0000 UTC][INFO] DG 0 created with RAID5");
  EXPECT_EQ(ProcessMessage("INFO", 1698796800, 20009, keys, 2, l10n),
            "[2023-11-01 00:00:00 +0000 UTC][INFO] ");
  EXPECT_EQ(ProcessMessage("WARNING", 1698796800, 0, {{"detail", "own text"}}, 1, l10n),
            "[2023-11-01 00:00:00 +0000 UTC][WARNING] own text");
  EXPECT_EQ(SeverityName(30), "ERROR");
  EXPECT_EQ(SeverityName(7), "UNKNOWN");
}

TEST(ListEvent, YearBefore) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(YearBefore(1698796800), 1667260800);  // 2022-11-01
}

}  // namespace
}  // namespace zolvactl::cmd
