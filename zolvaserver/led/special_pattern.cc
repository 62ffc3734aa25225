/*
 * Expands a pattern's timed steps into the ticks of one cycle.
 */
#include "zolvaserver/led/special_pattern.h"

namespace zolva {

std::vector<LedTick> special_pattern_ticks(const zvapi::LedPatternSteps& steps) {
  std::vector<LedTick> ticks;
  ticks.reserve(kTicksPerCycle);
  for (const zvapi::LedPatternStep& step : steps.pattern_steps()) {
    const uint32_t n = step.ms() / kTickMs;
    for (uint32_t i = 0; i < n && ticks.size() < kTicksPerCycle; ++i)
      ticks.push_back({step.type(), step.stat()});
    if (ticks.size() == kTicksPerCycle) break;
  }
  const size_t t = ticks.size();
  // t stays at the original length: from A1 A1 P1, index 3 copies tick 0 and index 5 tick 2.
  // Testing t first avoids a remainder by zero.
  for (size_t i = t; t > 0 && i < kTicksPerCycle; ++i) {
    const LedTick repeat = ticks[i % t];
    ticks.push_back(repeat);
  }
  return ticks;
}

}  // namespace zolva
