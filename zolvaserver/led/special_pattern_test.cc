#include "zolvaserver/led/special_pattern.h"

#include <gtest/gtest.h>

namespace zolva {
namespace {

zvapi::LedPatternSteps steps(std::initializer_list<std::tuple<int, int, uint32_t>> list) {
  zvapi::LedPatternSteps s;
  for (auto [type, stat, ms] : list) {
    auto* step = s.add_pattern_steps();
    step->set_type(static_cast<zvapi::LedType>(type));
    step->set_stat(static_cast<zvapi::LedState>(stat));
    step->set_ms(ms);
  }
  return s;
}

// Ticks as "P1" (power on), "A2" (attention blink), ... for a compact comparison.
std::string text(const std::vector<LedTick>& ticks) {
  std::string out;
  for (const auto& t : ticks) {
    out += t.type == zvapi::LT_PWR ? 'P' : t.type == zvapi::LT_ATTN ? 'A' : 'U';
    out += static_cast<char>('0' + t.state);
    out += ' ';
  }
  return out;
}

TEST(SpecialPatternTicks, Table) {
  const int P = zvapi::LT_PWR, A = zvapi::LT_ATTN, U = zvapi::LT_UNKNOWN;
  struct Case {
    zvapi::LedPatternSteps in;
    std::string out;
  } cases[] = {
      {steps({{A, 2, 250}}), "A2 A2 A2 A2 A2 A2 A2 A2 "},
      {steps({{P, 1, 125}, {P, 0, 125}}), "P1 P0 P1 P0 P1 P0 P1 P0 "},
      {steps({{A, 1, 375}, {A, 0, 625}}), "A1 A1 A1 A0 A0 A0 A0 A0 "},
      {steps({{A, 1, 300}, {P, 1, 125}}), "A1 A1 P1 A1 A1 P1 A1 A1 "},  // 300 ms: 2 ticks
      {steps({{U, 1, 125}}), "U1 U1 U1 U1 U1 U1 U1 U1 "},
      // A client's durations are not bounded: only the 8 ticks ever played are kept.
      {steps({{A, 1, 4294967295u}, {P, 1, 125}}), "A1 A1 A1 A1 A1 A1 A1 A1 "},
      {steps({{A, 1, 1000}, {P, 1, 1000}}), "A1 A1 A1 A1 A1 A1 A1 A1 "},
      {steps({{A, 1, 100}, {P, 1, 0}}), ""},  // no whole tick at all
      {steps({}), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(text(special_pattern_ticks(c.in)), c.out);
}

}  // namespace
}  // namespace zolva
