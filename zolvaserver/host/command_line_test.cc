/*
 * Table-driven checks of how the command line picks a mode, reads a port and takes its environment
 * knobs. A row pairs an input with its expected result, and a failing row prints its input so that
 * it can be found in the table. The knob tests change the environment of the whole process, so
 * they unset their variable at the end; otherwise a later test would read the leftover value
 * instead of the default.
 */
#include "zolvaserver/host/command_line.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>

namespace zolva {
namespace {

TEST(CommandLine, ModesIgnoreCaseAndAnythingElseIsUsage) {
  struct Case {
    std::vector<std::string> args;
    ServerMode mode;
  };
  // No arguments and an empty first argument differ: {} hands over to the dispatcher, {""} is
  // usage.
  const Case cases[] = {
      {{}, ServerMode::kDispatcher},       {{"install"}, ServerMode::kInstall},
      {{"INSTALL"}, ServerMode::kInstall}, {{"UnInstall"}, ServerMode::kUninstall},
      {{"-v"}, ServerMode::kVersion},      {{"-V"}, ServerMode::kVersion},
      {{"Debug"}, ServerMode::kConsole},   {{"debug", "-p", "6000"}, ServerMode::kConsole},
      {{"-p", "6000"}, ServerMode::kPort}, {{"-P", "6000", "extra"}, ServerMode::kPort},
      {{"-p"}, ServerMode::kUsage},        {{"serve"}, ServerMode::kUsage},
      {{"--help"}, ServerMode::kHelp},     {{"--HELP", "x"}, ServerMode::kHelp},
      {{"-h"}, ServerMode::kUsage},        {{"help"}, ServerMode::kUsage},
      {{""}, ServerMode::kUsage},          {{"--version"}, ServerMode::kUsage},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(choose_mode(c.args), c.mode) << joined;
  }
}

TEST(CommandLine, PortArgumentReadsTheLeadingInteger) {
  struct Case {
    const char* text;
    int32_t port;
  };
  // Only the int32 range bounds the result: 70000 comes back whole although no TCP port is that
  // high. The lowest int32 is written as -2147483647 - 1 because 2147483648 does not fit an int
  // before the minus applies.
  const Case cases[] = {{"6000", 6000},
                        {"  6000", 6000},
                        {"+42x", 42},
                        {"-7", -7},
                        {"abc", 0},
                        {"", 0},
                        {"70000", 70000},
                        {"12 34", 12},
                        {"-", 0},
                        {"99999999999", 2147483647},
                        {"-99999999999", -2147483647 - 1}};
  for (const Case& c : cases) EXPECT_EQ(parse_port_argument(c.text), c.port) << c.text;
}

TEST(CommandLine, DefaultPortComesFromTheEnvironmentKnob) {
  ::unsetenv("ZOLVA_API_PORT");
  EXPECT_EQ(default_api_port(), 50056);
  ::setenv("ZOLVA_API_PORT", "6123", 1);
  EXPECT_EQ(default_api_port(), 6123);
  ::unsetenv("ZOLVA_API_PORT");
}

// Each (text of `name`, or unset for nullptr; value `read` gives) case, `name` unset after.
template <typename Read, size_t N>
void expect_knob(const char* name, Read read, const std::pair<const char*, int> (&cases)[N]) {
  // count() drops the unit, so the expected values are in the unit of the knob under test,
  // milliseconds or seconds.
  for (const auto& [text, value] : cases) {
    if (text == nullptr)
      ::unsetenv(name);
    else
      ::setenv(name, text, 1);
    EXPECT_EQ(read().count(), value) << name << "=" << (text ? text : "(unset)");
  }
  ::unsetenv(name);
}

TEST(CommandLine, PreshutdownStepKnobTakesOnlyOneToAThousandMilliseconds) {
  // The rows 0 and -5 show that a number out of range falls back to the default and is not
  // clamped, which would give 1.
  const std::pair<const char*, int> cases[] = {
      {nullptr, 1000}, {"", 1000},   {"50", 50},     {"1", 1},      {"1000", 1000},
      {"0", 1000},     {"-5", 1000}, {"1001", 1000}, {"abc", 1000},
  };
  expect_knob("ZOLVA_PRESHUTDOWN_STEP_MS", preshutdown_step_from_env, cases);
}

TEST(CommandLine, ShutdownGraceKnobTakesOnlyOneToSixHundredSeconds) {
  // Here the upper bound shows the fallback too: 601 gives 30, not 600.
  const std::pair<const char*, int> cases[] = {
      {nullptr, 30}, {"", 30},   {"120", 120}, {"1", 1},    {"600", 600},
      {"0", 30},     {"-5", 30}, {"601", 30},  {"abc", 30},
  };
  expect_knob("ZOLVA_SHUTDOWN_GRACE_S", shutdown_grace_from_env, cases);
}

TEST(CommandLine, InitSettleKnobTakesOnlyZeroToAThousandMillisecondsInDigits) {
  // Zero is a valid pause here, so text without a number must not be read as 0. The length counts
  // as well as the value: "00" is 0, but the five digits of "00001" give the default.
  const std::pair<const char*, int> cases[] = {
      {nullptr, 1000},       {"", 1000},     {"0", 0},       {"00", 0},
      {"250", 250},          {"1000", 1000}, {"1001", 1000}, {"-5", 1000},
      {"abc", 1000},         {" 5", 1000},   {"5ms", 1000},  {"00001", 1000},
      {"99999999999", 1000},
  };
  expect_knob("ZOLVA_INIT_SETTLE_MS", init_settle_from_env, cases);
}

}  // namespace
}  // namespace zolva
