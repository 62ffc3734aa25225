/*
 * Feeds small YAML texts through a real temporary file to parse_led_config and checks the return
 * code, the message fields and the captured log together. The fixture's conf_ lives for a whole
 * test, which lets a test either clear it between cases or watch one parse overlay another. Tables
 * cover the scalar forms and the special-pattern rules, and the rounding of step times is checked
 * on its own at the end.
 */
#include "zolvaserver/led/led_config_parser.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "zolvaserver/led/testing/led_test_support.h"

namespace zolva {
namespace {

using spdlog::level::err;
using spdlog::level::warn;

class LedConfigParserTest : public ::testing::Test {
 protected:
  void TearDown() override { std::remove(path_.c_str()); }
  // conf_ is not cleared here, so a second call overlays the first. The stream closes with its
  // statement, before the file is read.
  int32_t parse(const std::string& yaml, bool quiet = false) {
    std::ofstream(path_, std::ios::trunc) << yaml;
    return parse_led_config(conf_, path_, quiet);
  }
  const std::string path_ =
      ::testing::TempDir() + "/led_parser_test_" + std::to_string(::getpid()) + ".yaml";
  zvapi::LedConfig conf_;
  test::LogCapture log_;
};

// Every key of the format, in a file that sets all of them.
const char kFull[] = R"(vendor: Acme
product: Rack 7
enabled_cmd: ipmitool raw 0x30 0x70
init_all_led: Yes
slot_id_offset: 0x10
use_conf_addr: on
use_conf_pattern: TRUE
led_bdf: [0x10AF0301, 0x3a0200]
led_reg: {pwr: 1}
led_state:
  pwr: {off: 3, on: 1, blink: 2}
  attn: {off: 0xC0, on: 0x40, blink: 0x80}
led_pattern:
  normal: {pwr: off, attn: off}
  failure: {pwr: OFF, attn: On}
  rebuild: {pwr: on, attn: ON}
  locate: {pwr: Blink, attn: bLink}
  hotspare: {pwr: BLINK, attn: null}
special_pattern:
  Locate:
    - attn: [blink, 100]
    - PWR: [on, 200]
    - other: [on, 300]
reset_pattern_before_set: LOCATE
unknown_key: 1
)";

// The file also holds led_reg and unknown_key, which are not read: pwr_reg stays unset and no
// warning follows.
TEST_F(LedConfigParserTest, EveryKeyIsRead) {
  ASSERT_EQ(parse(kFull), 0);
  EXPECT_TRUE(conf_.auto_import());
  EXPECT_EQ(conf_.vendor(), "Acme");
  EXPECT_EQ(conf_.product(), "Rack 7");
  EXPECT_EQ(conf_.enabled_cmd(), "ipmitool raw 0x30 0x70");
  EXPECT_TRUE(conf_.init_all_led());
  EXPECT_EQ(conf_.slot_id_offset(), 16u);
  EXPECT_TRUE(conf_.use_conf_addr());
  EXPECT_TRUE(conf_.use_conf_pattern());
  ASSERT_EQ(conf_.led_bdf_size(), 2);
  EXPECT_EQ(conf_.led_domain(0), 0x10u);
  EXPECT_EQ(conf_.led_bdf(0), 0xAF0301u);
  EXPECT_EQ(conf_.led_domain(1), 0u);
  EXPECT_EQ(conf_.led_bdf(1), 0x3A0200u);
  EXPECT_FALSE(conf_.has_pwr_reg());
  EXPECT_EQ(conf_.pwr_state().at(0), 3u);
  EXPECT_EQ(conf_.pwr_state().at(2), 2u);
  EXPECT_EQ(conf_.attn_state().at(0), 0xC0u);
  EXPECT_EQ(conf_.attn_state().at(1), 0x40u);
  EXPECT_EQ(conf_.pattern().at(zvapi::LP_FAILURE).attn(), zvapi::LS_ON);
  EXPECT_EQ(conf_.pattern().at(zvapi::LP_REBUILD).pwr(), zvapi::LS_ON);
  // A word counts in lower case, upper case or capitalised, such as blink, BLINK and Blink; the
  // mixed "bLink" falls back to off.
  EXPECT_EQ(conf_.pattern().at(zvapi::LP_LOCATE).pwr(), zvapi::LS_BLINK);
  EXPECT_EQ(conf_.pattern().at(zvapi::LP_LOCATE).attn(), zvapi::LS_OFF);  // "bLink"
  EXPECT_EQ(conf_.pattern().at(zvapi::LP_HOTSPARE).pwr(), zvapi::LS_BLINK);
  EXPECT_EQ(conf_.pattern().at(zvapi::LP_HOTSPARE).attn(), zvapi::LS_OFF);  // null
  // 100, 200 and 300 are rounded up to 125, 250 and 375. The step of unknown type is kept and its
  // time counts.
  const auto& steps = conf_.special_pattern().at(zvapi::LP_LOCATE).pattern_steps();
  ASSERT_EQ(steps.size(), 3);
  EXPECT_EQ(steps[0].type(), zvapi::LT_ATTN);
  EXPECT_EQ(steps[0].stat(), zvapi::LS_BLINK);
  EXPECT_EQ(steps[0].ms(), 125u);
  EXPECT_EQ(steps[1].type(), zvapi::LT_PWR);
  EXPECT_EQ(steps[1].ms(), 250u);
  EXPECT_EQ(steps[2].type(), zvapi::LT_UNKNOWN);
  EXPECT_EQ(steps[2].ms(), 375u);
  EXPECT_EQ(conf_.reset_pattern_before_set(), "LOCATE");
  EXPECT_TRUE(log_.at(warn).empty());
}

// Eight, not more: led_state and led_pattern are not looked at while their flags are false, and
// special_pattern and reset_pattern_before_set may be absent silently.
TEST_F(LedConfigParserTest, EmptyFileGivesDefaultsAndEightWarnings) {
  ASSERT_EQ(parse(""), 0);
  EXPECT_TRUE(conf_.auto_import());
  EXPECT_EQ(conf_.vendor(), "");
  EXPECT_EQ(conf_.led_bdf_size(), 0);
  const auto w = log_.at(warn);
  ASSERT_EQ(w.size(), 8u);
  EXPECT_EQ(w[0], "Missing LED config key \"vendor\"");
  EXPECT_EQ(w[7], "Missing LED config key \"led_bdf\"");
  conf_.Clear();
  log_.clear();
  ASSERT_EQ(parse("", true), 0);
  EXPECT_TRUE(log_.at(warn).empty());
}

// Hex and octal prefixes are taken and trailing blanks in quotes are ignored, but a negative
// number, a trailing letter or 2^32 is refused.
TEST_F(LedConfigParserTest, ScalarForms) {
  struct Case {
    std::string yaml;
    int32_t rc;
    uint32_t offset;
  } cases[] = {
      {"slot_id_offset: 0x10", 0, 16},       {"slot_id_offset: 0X10", 0, 16},
      {"slot_id_offset: 010", 0, 8},         {"slot_id_offset: '12  '", 0, 12},
      {"slot_id_offset: -1", -5, 0},         {"slot_id_offset:", -5, 0},
      {"slot_id_offset: 4294967296", -5, 0}, {"slot_id_offset: 12x", -5, 0},
      {"slot_id_offset: [1]", -5, 0},
  };
  for (const auto& c : cases) {
    conf_.Clear();
    EXPECT_EQ(parse(c.yaml, true), c.rc) << c.yaml;
    if (c.rc == 0) {
      EXPECT_EQ(conf_.slot_id_offset(), c.offset) << c.yaml;
    }
  }
  // Booleans are words, not numbers: "1" fails, and so does the mixed-case "nO".
  struct Bool {
    std::string text;
    int32_t rc;
    bool value;
  } bools[] = {{"y", 0, true},  {"YES", 0, true},  {"On", 0, true},  {"off", 0, false},
               {"N", 0, false}, {"nO", -5, false}, {"1", -5, false}, {"", -5, false}};
  for (const auto& b : bools) {
    conf_.Clear();
    EXPECT_EQ(parse("init_all_led: " + b.text, true), b.rc) << b.text;
    if (b.rc == 0) {
      EXPECT_EQ(conf_.init_all_led(), b.value) << b.text;
    }
  }
  // Null is valid for a text key, where it reads as "null", but fails for a number, a boolean or a
  // list.
  conf_.Clear();
  ASSERT_EQ(parse("enabled_cmd:", true), 0);
  EXPECT_EQ(conf_.enabled_cmd(), "null");
  EXPECT_EQ(parse("vendor: [a]", true), -5);
  EXPECT_EQ(parse("led_bdf:", true), -5);
  EXPECT_EQ(parse("led_bdf: [-1]", true), -5);
  EXPECT_EQ(parse("- just a list", true), -5);
}

TEST_F(LedConfigParserTest, FailuresNameTheFileAndKeepWhatWasRead) {
  EXPECT_EQ(parse_led_config(conf_, "/nonexistent/led.yaml", false), -5);
  EXPECT_EQ(log_.count(err, "Failed to parse /nonexistent/led.yaml: "), 1u);
  // Broken YAML fails while loading, before a field is assigned; the bad boolean further down
  // fails in the middle of the reads.
  EXPECT_EQ(parse("vendor: Acme\nproduct: [\n"), -5);  // malformed YAML
  conf_.Clear();
  EXPECT_EQ(parse("vendor: Acme\ninit_all_led: maybe\n", true), -5);
  EXPECT_EQ(conf_.vendor(), "Acme");  // assigned before the failure, not rolled back
}

TEST_F(LedConfigParserTest, RegisterValuesAndPatternTableNeedTheirMaps) {
  EXPECT_EQ(parse("use_conf_addr: true", true), -5);
  // The pwr map is there but attn is not, so zeros for pwr are already stored when this fails;
  // conf_ is therefore cleared before the values are checked.
  EXPECT_EQ(parse("use_conf_addr: true\nled_state: {pwr: {}}", true), -5);
  EXPECT_EQ(parse("use_conf_pattern: true\nled_pattern: {normal: {}}", true), -5);
  conf_.Clear();
  log_.clear();
  // A missing state is stored as 0 and warned about; the empty attn map is accepted and gives
  // three such warnings.
  ASSERT_EQ(parse("use_conf_addr: true\nled_state: {pwr: {off: 1, on: 2}, attn: {}}"), 0);
  EXPECT_EQ(conf_.pwr_state().at(2), 0u);
  EXPECT_EQ(log_.count(warn, "Missing LED config key \"[led_state][pwr][blink]\""), 1u);
  EXPECT_EQ(log_.count(warn, "[led_state][attn]"), 3u);
  log_.clear();
  ASSERT_EQ(parse("use_conf_addr: false\nled_state: 7\n"), 0);  // not read
  EXPECT_EQ(log_.count(warn, "led_state"), 0u);
}

// A step of the wrong shape drops its pattern with a warning and the parse succeeds; a time that
// is no number, or a map in place of the list, fails the file. The warnings appear although quiet
// is set, since that silences missing keys alone.
TEST_F(LedConfigParserTest, SpecialPatternRules) {
  // "fast" is stored under LP_NORMAL, and its 125 + 250 + 375 = 750 passes. Eight steps of 125
  // reach 1000 exactly and pass too; 500 + 500 + 125 does not. Steps are counted from 0, so step1
  // in a warning is the second.
  struct Case {
    std::string yaml;
    int32_t rc;
    size_t stored;        // steps stored under LP_NORMAL, 0 for none
    std::string warning;  // expected warning, empty for none
  } cases[] = {
      {"special_pattern: {fast: [{attn: [on, 100]}, {attn: [off, 200]}, {pwr: [on, 300]}]}", 0, 3,
       ""},
      {"special_pattern: {normal: ["
       "{attn: [on, 125]}, {attn: [on, 125]}, {attn: [on, 125]}, {attn: [on, 125]},"
       "{attn: [on, 125]}, {attn: [on, 125]}, {attn: [on, 125]}, {attn: [on, 125]}]}",
       0, 8, ""},
      {"special_pattern: {normal: [{attn: [on, 500]}, {attn: [on, 500]}, {attn: [on, 1]}]}", 0, 0,
       "\"normal\" special pattern period exceed 1000ms"},
      {"special_pattern: {normal: [{attn: [on, 125]}, {attn: [on, 1, 2]}]}", 0, 0,
       "Unmatched arg number of \"normal\" special pattern step1"},
      {"special_pattern: {normal: [on]}", 0, 0, "Unknown format of \"normal\" special pattern"},
      {"special_pattern: {normal: [{attn: [on, 1], pwr: [on, 1]}]}", 0, 0,
       "Unknown format of \"normal\" special pattern"},
      {"special_pattern: {normal: [{attn: [on, soon]}]}", -5, 0, ""},
      {"special_pattern: {normal: {attn: [on, 1]}}", -5, 0, ""},
      {"special_pattern: {normal: 5}", 0, 0, ""},
      {"special_pattern: {normal: []}", 0, 0, ""},
      {"special_pattern: {normal: [{attn: [on, 2147483647]}]}", 0, 0,
       "\"normal\" special pattern period exceed 1000ms"},
      {"special_pattern: {normal: [{attn: [on, 500]}, {attn: [on, -250]}]}", 0, 0,
       "\"normal\" special pattern period exceed 1000ms"},
  };
  for (const auto& c : cases) {
    conf_.Clear();
    log_.clear();
    EXPECT_EQ(parse(c.yaml, true), c.rc) << c.yaml;
    if (c.rc != 0) continue;
    const auto& sp = conf_.special_pattern();
    // The key must be absent, not present with an empty list.
    if (c.stored == 0) {
      EXPECT_EQ(sp.count(zvapi::LP_NORMAL), 0u) << c.yaml;
    } else {
      ASSERT_EQ(sp.count(zvapi::LP_NORMAL), 1u) << c.yaml;
      EXPECT_EQ(sp.at(zvapi::LP_NORMAL).pattern_steps_size(), static_cast<int>(c.stored));
    }
    if (c.warning.empty())
      EXPECT_TRUE(log_.at(warn).empty()) << c.yaml;
    else
      EXPECT_EQ(log_.count(warn, c.warning), 1u) << c.yaml;
  }
}

// Both names give LP_NORMAL, so the two steps of fast replace the one of normal. In the second
// parse the pattern is dropped for its extra argument, and what was stored stays.
TEST_F(LedConfigParserTest, LaterPatternOfTheSameKeyReplacesAndDroppedOneKeeps) {
  ASSERT_EQ(parse("special_pattern:\n  normal: [{attn: [on, 125]}]\n"
                  "  fast: [{pwr: [on, 250]}, {pwr: [off, 250]}]\n",
                  true),
            0);
  EXPECT_EQ(conf_.special_pattern().at(zvapi::LP_NORMAL).pattern_steps_size(), 2);
  ASSERT_EQ(parse("special_pattern:\n  normal: [{attn: [on, 1, 2]}]\n", true), 0);
  EXPECT_EQ(conf_.special_pattern().at(zvapi::LP_NORMAL).pattern_steps_size(), 2);
}

// Three and two led_bdf entries make five, scalars absent from the second file return to their
// defaults, and map entries it does not touch stay.
TEST_F(LedConfigParserTest, SecondParseOverlaysTheFirst) {
  ASSERT_EQ(parse("vendor: A\nled_bdf: [1, 2, 3]\nuse_conf_addr: true\n"
                  "led_state: {pwr: {off: 9, on: 9, blink: 9}, attn: {off: 9, on: 9, blink: 9}}\n"
                  "special_pattern: {rebuild: [{attn: [on, 125]}]}\n",
                  true),
            0);
  ASSERT_EQ(parse("led_bdf: [4, 5]\n", true), 0);
  EXPECT_EQ(conf_.vendor(), "");  // always assigned
  EXPECT_EQ(conf_.led_bdf_size(), 5);
  EXPECT_EQ(conf_.led_bdf(3), 4u);
  EXPECT_FALSE(conf_.use_conf_addr());
  EXPECT_EQ(conf_.pwr_state().at(1), 9u);  // kept: the second file does not use addresses
  EXPECT_EQ(conf_.special_pattern().count(zvapi::LP_REBUILD), 1u);
  EXPECT_EQ(conf_.reset_pattern_before_set(), "");
}

// (-248 + 124) / 125 truncates to 0, while -249 gives -1 and so -125, held as 4294967171. The
// largest input gives 17179870 * 125, which still fits 32 unsigned bits.
TEST(RoundStepMs, RoundsUpWithoutOverflow) {
  struct Case {
    int32_t in;
    uint32_t out;
  } cases[] = {{0, 0},
               {1, 125},
               {125, 125},
               {126, 250},
               {100, 125},
               {300, 375},
               {-124, 0},
               {-248, 0},
               {-249, static_cast<uint32_t>(-125)},
               {2147483647, 2147483750u}};
  for (const auto& c : cases) EXPECT_EQ(round_step_ms(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zolva
