/*
 * Checks the enum and text conversions against tables of literal numbers and texts. The two table
 * tests run each converter through its list of cases, including inputs that must reach the
 * fallback. The LED texts are then converted there and back, and the state predicates are compared
 * with expected answers indexed by state number.
 */
#include "zolvaserver/base/enum_text.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace zolva {
namespace {

// Pairs a converter with its expected texts; name only labels a failure, since the loop runs
// through several tables.
struct ToText {
  const char* name;
  std::function<std::string(int32_t)> convert;
  std::vector<std::pair<int32_t, std::string>> cases;  // the last ones: outside the table
};

TEST(EnumText, EnumToText) {
  // The inputs are plain numbers rather than enum names, so renumbering an enum value fails here
  // even if the converter still compiles. The rebuild speeds show why gaps matter: 1, 4 and 16
  // have names, while 2 lies between them and must give "(null)".
  const std::vector<ToText> tables = {
      {"dg_mode",
       dg_mode_to_string,
       {{1, "RAID0"},
        {2, "RAID1"},
        {3, "RAID10"},
        {4, "RAID5"},
        {5, "RAID6"},
        {0, "UNKNOWN"},
        {6, "UNKNOWN"}}},
      {"dg_state",
       dg_state_to_string,
       {{1, "offline"},
        {2, "optimal"},
        {3, "degraded"},
        {4, "partially degraded"},
        {5, "recovery"},
        {6, "failed"},
        {7, "init"},
        {8, "resync"},
        {9, "rescue"},
        {0, "unknown"},
        {10, "unknown"}}},
      {"pd_state",
       pd_state_to_string,
       {{1, "online"},
        {2, "hotspare"},
        {3, "failed"},
        {4, "offline"},
        {5, "rebuild"},
        {6, "missing"},
        {7, "unconfigured good"},
        {8, "unconfigured bad"},
        {0, "unknown"},
        {-1, "unknown"}}},
      {"pd_type",
       pd_type_to_string,
       {{1, "NVME_PCI"},
        {2, "NVME_FABRIC"},
        {3, "SCSI"},
        {4, "FAKE"},
        {5, "GENERIC_BLK"},
        {6, "NVME_FABRIC_NS"},
        {0, "UNKNOWN"},
        {7, "UNKNOWN"}}},
      {"rebuild_speed",
       rebuild_speed_to_string,
       {{1, "low"}, {4, "normal"}, {16, "high"}, {0, "(null)"}, {2, "(null)"}}},
      {"led_pattern",
       led_pattern_to_string,
       {{0, "normal"},
        {1, "failure"},
        {2, "rebuild"},
        {3, "locate"},
        {4, "hotspare"},
        {5, "unknown"},
        {6, "unknown"}}},
      {"led_state", led_state_to_string, {{0, "OFF"}, {1, "ON"}, {2, "BLINK"}, {3, "UNKNOWN"}}},
      {"led_type", led_type_to_string, {{0, "PWR"}, {1, "ATTN"}, {2, "UNKNOWN"}, {3, "UNKNOWN"}}},
  };
  // EXPECT_EQ does not stop the test, so one run reports every wrong entry, each with its table
  // name and input value.
  for (const ToText& table : tables)
    for (const auto& [value, text] : table.cases)
      EXPECT_EQ(table.convert(value), text) << table.name << " " << value;
}

// The reverse of ToText: the text is the input and the number is the expected result.
struct FromText {
  const char* name;
  std::function<int32_t(const std::string&)> convert;
  std::vector<std::pair<std::string, int32_t>> cases;
};

// The cases pin how strict each parser is about case. "FATAL" must fall back to 10 because
// severities match exactly, while "HotSpare" must give 4 because LED patterns ignore case.
TEST(EnumText, TextToEnum) {
  const std::vector<FromText> tables = {
      {"event_severity",
       event_severity_from_string,
       {{"info", 10},
        {"warning", 20},
        {"error", 30},
        {"critical", 40},
        {"fatal", 50},
        {"Warning", 10},
        {"FATAL", 10},
        {"", 10},
        {"debug", 10}}},
      {"led_pattern",
       led_pattern_from_string,
       {{"NORMAL", 0},
        {"FAILURE", 1},
        {"Rebuild", 2},
        {"locate", 3},
        {"hotspare", 4},
        {"HotSpare", 4},
        {"none", 0},
        {"blink", 0}}},
      {"led_state",
       led_state_from_string,
       {{"on", 1},
        {"ON", 1},
        {"On", 1},
        {"oN", 0},
        {"blink", 2},
        {"BLINK", 2},
        {"Blink", 2},
        {"bLINK", 0},
        {"off", 0},
        {"", 0}}},
      {"led_type",
       led_type_from_string,
       {{"PWR", 0}, {"pwr", 0}, {"ATTN", 1}, {"Attn", 1}, {"power", 2}, {"", 2}}},
      {"pd_marker",
       pd_marker_from_string,
       {{"offline", 1}, {"ONLINE", 2}, {"Bad", 3}, {"GOOD", 4}, {"good ", 0}, {"", 0}}},
  };
  // The quotes around the input keep an empty text or a trailing space visible in the failure
  // message.
  for (const FromText& table : tables)
    for (const auto& [text, value] : table.cases)
      EXPECT_EQ(table.convert(text), value) << table.name << " '" << text << "'";
}

// Each loop stops at the last value with a text of its own. Pattern 5 would become "unknown",
// which parses back as 0, so it could not survive the round trip.
TEST(EnumText, BothWaysAgreeForLedTexts) {
  for (int32_t pattern = 0; pattern <= 4; ++pattern)
    EXPECT_EQ(led_pattern_from_string(led_pattern_to_string(pattern)), pattern);
  // This works although the state parser is case-sensitive, because "OFF", "ON" and "BLINK" lead
  // back to 0, 1 and 2.
  for (int32_t state = 0; state <= 2; ++state)
    EXPECT_EQ(led_state_from_string(led_state_to_string(state)), state);
  for (int32_t type = 0; type <= 1; ++type)
    EXPECT_EQ(led_type_from_string(led_type_to_string(type)), type);
}

// In each vector the position is the state number, so inserting or removing an entry shifts the
// meaning of those after it.
TEST(EnumText, Predicates) {
  // DriveGroupState 0..10: which are up.
  const std::vector<bool> up = {false, false, true, true, true, true,
                                false, true,  true, true, false};
  for (int32_t s = 0; s < static_cast<int32_t>(up.size()); ++s)
    EXPECT_EQ(dg_state_is_up(s), up[s]) << s;
  // PhysicalDriveState 0..9.
  const std::vector<bool> active = {false, true,  false, false, false,
                                    true,  false, false, false, false};
  // Must be as long as active, whose size bounds the loop that indexes both. States 2 and 7 are
  // where the two differ: metadata without being active.
  const std::vector<bool> metadata = {false, true,  true, false, false,
                                      true,  false, true, false, false};
  for (int32_t s = 0; s < static_cast<int32_t>(active.size()); ++s) {
    EXPECT_EQ(pd_state_is_active(s), active[s]) << s;
    EXPECT_EQ(pd_state_has_metadata(s), metadata[s]) << s;
  }
}

}  // namespace
}  // namespace zolva
