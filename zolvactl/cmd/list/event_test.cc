#include "zolvactl/cmd/list/event.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>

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

// The flags' times as the C library's strptime ("%Y-%m-%d %H:%M:%S") and timegm read them,
// which the tool used before it read them itself: the same fields, blanks, ranges and
// normalisation, checked against the library here as well.
TEST(ListEvent, UtcDateTimeTable) {
  struct Case {
    const char* text;
    bool ok;
    int64_t seconds;
  } cases[] = {
      {"2023-11-01 00:00:00", true, 1698796800},
      {"2023-09-01 09:09:09", true, 1693559349},
      {"2023-1-1 1:2:3", true, 1672534923},        // one digit per field is enough
      {"2023-11-01  00:00:00", true, 1698796800},  // blanks between date and time
      {"2023-11-01\t00:00:00", true, 1698796800},
      {"2023-11-0100:00:00", true, 1698796800},    // or none
      {" 2023-11-01 00:00:00", true, 1698796800},  // blanks before a number
      {"2023- 11-01 00:00:00", true, 1698796800},
      {"2023-11-01 00:00: 5", true, 1698796805},
      {"2024-02-29 12:00:00", true, 1709208000},   // a leap day
      {"1900-02-29 00:00:00", true, -2203891200},  // no leap year: March 1
      {"2023-02-31 00:00:00", true, 1677801600},   // counts on into March
      {"2023-02-30 23:59:61", true, 1677801601},   // a leap second counts on too
      {"1969-12-31 23:59:59", true, -1},
      {"0000-01-01 00:00:00", true, -62167219200},
      {"0-01-01 00:00:00", true, -62167219200},
      {"123-11-01 00:00:00", true, -58259433600},
      {"9999-12-31 23:59:59", true, 253402300799},
      {"10000-01-01 00:00:00", false, 0},  // five digits: the fifth is no dash
      {"02023-11-01 00:00:00", false, 0},
      {"2023-011-01 00:00:00", false, 0},
      {"+2023-11-01 00:00:00", false, 0},
      {"-2023-11-01 00:00:00", false, 0},
      {"2023-13-01 00:00:00", false, 0},
      {"2023-00-01 00:00:00", false, 0},
      {"2023-01-00 00:00:00", false, 0},
      {"2023-01-32 00:00:00", false, 0},
      {"2023-01-01 24:00:00", false, 0},
      {"2023-01-01 23:60:00", false, 0},
      {"2023-02-28 23:59:62", false, 0},
      {"2023-1 -01 00:00:00", false, 0},  // no blank before a dash
      {"2023-11-01T00:00:00", false, 0},
      {"2023-11-01 00:00", false, 0},
      {"2023-11-01 00:00:00 ", false, 0},  // nothing may follow
      {"2023-11-01 00:00:00\n", false, 0},
      {"2023-11-01 00:00:00.5", false, 0},
      {"2023-11-01 00:00:0x", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    auto got = ParseUTCDateTime(c.text);
    EXPECT_EQ(!got.err, c.ok) << "[" << c.text << "]";
    if (c.ok) {
      EXPECT_EQ(got.value, c.seconds) << "[" << c.text << "]";
    }
    std::tm tm{};
    const char* end = ::strptime(c.text, "%Y-%m-%d %H:%M:%S", &tm);
    const bool library_ok = end != nullptr && *end == '\0';
    EXPECT_EQ(library_ok, c.ok) << "[" << c.text << "]";
    if (library_ok) {
      EXPECT_EQ(int64_t(::timegm(&tm)), c.seconds) << "[" << c.text << "]";
    }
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
