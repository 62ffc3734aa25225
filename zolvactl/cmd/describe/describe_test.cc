/*
 * Tests the helpers that turn service messages into text: 128-bit counters, SMART rows, the mode
 * of a drive group, and the LED configuration with its YAML form. The messages are built in
 * memory, so no service is needed. The expected strings fix the exact layout, quoting included.
 */
#include <gtest/gtest.h>

#include "zolvactl/cmd/describe/labels.h"
#include "zolvactl/cmd/describe/led_yaml.h"

namespace zolvactl::cmd {
namespace {

// The low 64 bits come first, then the high ones. (0, 1) is therefore 2^64, and two full halves
// give 2^128 - 1, the largest value.
TEST(Describe, BigIntegers) {
  EXPECT_EQ(parseBigIntToString(0, 0), "0");
  EXPECT_EQ(parseBigIntToString(12345, 0), "12345");
  EXPECT_EQ(parseBigIntToString(0, 1), "18446744073709551616");
  EXPECT_EQ(parseBigIntToString(UINT64_MAX, UINT64_MAX), "340282366920938463463374607431768211455");
}

TEST(Describe, SmartRowsInOrder) {
  zvapi::NVMeSMARTLog log;
  log.set_temperature(38);
  log.set_available_spare(100);
  log.set_data_units_read_low(5);
  // Low 5 and high 1 make 2^64 + 5, which is the 18446744073709551621 expected in row 6.
  log.set_data_units_read_high(1);
  log.set_thermal_temperature_2_total_time(9);
  auto rows = parseSMARTLog(log);
  // Rows are checked by index, so a row added or moved in parseSMARTLog shifts the numbers below.
  ASSERT_EQ(rows.size(), 22u);
  EXPECT_EQ(rows[0].K, "Critical Warning");
  // Kelvin is the Celsius value plus 273: 38 + 273 = 311.
  EXPECT_EQ(rows[1].V, "38°C (311 Kelvin)");
  EXPECT_EQ(rows[2].V, "100%");
  EXPECT_EQ(rows[6].K, "Data Units Read");
  EXPECT_EQ(rows[6].V, "18446744073709551621");
  EXPECT_EQ(rows[21].K, "Thermal Management T2 Total Time");
  EXPECT_EQ(rows[21].V, "9");
}

TEST(Describe, ModeText) {
  zvapi::DriveGroupInfo dg;
  dg.set_mode(zvapi::DGM_RAID5);
  EXPECT_EQ(ModeStr(dg), "RAID5");
  dg.set_is_readonly_mode_enabled(true);
  EXPECT_EQ(ModeStr(dg), "RAID5 (Read-Only)");
  // Read-only is still set at this point, so the next line proves that rescue takes precedence
  // when both flags are on.
  dg.set_is_rescue_mode_enabled(true);
  EXPECT_EQ(ModeStr(dg), "RAID5 (Rescue)");
}

TEST(Describe, LedConfigLayout) {
  zvapi::LedConfig m;
  m.set_vendor("Dell Inc.");
  m.set_product("123");
  m.add_led_bdf(0x180000);
  m.add_led_domain(0);
  m.add_led_bdf(0x010203);
  m.add_led_domain(1);
  m.set_use_conf_addr(true);
  (*m.mutable_pwr_state())[1] = 64;
  (*m.mutable_attn_state())[2] = 256;
  auto& step = *(*m.mutable_special_pattern())[4].add_pattern_steps();
  step.set_type(zvapi::LT_ATTN);
  step.set_stat(zvapi::LS_ON);
  step.set_ms(500);
  (*m.mutable_pattern())[1].set_attn(zvapi::LS_BLINK);  // not shown: use_conf_pattern is off
  auto c = common::ConvertLedConf(m);
  // Address and domain are paired by position in their lists. The text has four hex digits for the
  // domain followed by six for the address: domain 1 with 0x010203 gives 0x0001010203.
  EXPECT_EQ(c.LedBdf, (std::vector<std::string>{"0x0000180000", "0x0001010203"}));
  // No value was set for Off, and it still reads 0x00, not empty. 256 below gives 0x100, so two
  // digits are a minimum and not a fixed width.
  EXPECT_EQ(c.State.Pwr.Off, "0x00");
  EXPECT_EQ(c.State.Pwr.On, "0x40");
  EXPECT_EQ(c.State.Attn.Blink, "0x100");
  EXPECT_EQ(c.Pattern.Failure.Attn, "");
  // The pattern stored under key 4 comes out under the name "hotspare".
  ASSERT_EQ(c.SpecialPattern.count("hotspare"), 1u);
  std::string yaml = common::LedConfYaml(c);
  EXPECT_NE(yaml.find("vendor: Dell Inc.\nproduct: \"123\"\n"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("led_bdf:\n  - \"0x0000180000\"\n  - \"0x0001010203\"\n"), std::string::npos);
  EXPECT_NE(yaml.find("led_reg:\n  pwr:\n    addr: \"\"\n    mask: \"\"\n"), std::string::npos);
  // The keys are quoted because YAML 1.1 readers take a bare on or off as a boolean.
  EXPECT_NE(yaml.find("  pwr:\n    \"off\": \"0x00\"\n    \"on\": \"0x40\"\n"), std::string::npos);
  EXPECT_NE(yaml.find("special_pattern:\n  hotspare:\n    - led_type: attn\n      stat: \"on\"\n"
                      "      ms: 500\n"),
            std::string::npos)
      << yaml;

  // The same message is converted again with just this flag changed. The attn pattern goes from
  // empty to "blink", and the normal pwr state, which was never set, reads "off".
  m.set_use_conf_pattern(true);
  EXPECT_EQ(common::ConvertLedConf(m).Pattern.Failure.Attn, "blink");
  EXPECT_EQ(common::ConvertLedConf(m).Pattern.Normal.Pwr, "off");
}

TEST(Describe, YamlQuoting) {
  for (const char* plain : {"Dell Inc.", "pwr", "blink", "abc-1"}) {
    EXPECT_EQ(common::YamlText(plain), plain);
  }
  // Each text from here on would change its meaning if left bare: the empty one reads as null, off
  // and true as booleans, 0x00 and 1.5 as numbers.
  EXPECT_EQ(common::YamlText(""), "\"\"");
  EXPECT_EQ(common::YamlText("off"), "\"off\"");
  EXPECT_EQ(common::YamlText("true"), "\"true\"");
  EXPECT_EQ(common::YamlText("0x00"), "\"0x00\"");
  EXPECT_EQ(common::YamlText("1.5"), "\"1.5\"");
  // A colon followed by a space would start a mapping, so the text is quoted, and its inner quotes
  // are escaped.
  EXPECT_EQ(common::YamlText("a: \"b\""), "\"a: \\\"b\\\"\"");
}

}  // namespace
}  // namespace zolvactl::cmd
