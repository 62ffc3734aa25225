#pragma once

#include <vector>

#include "zolvaapi.pb.h"
#include "zolvaserver/led/led_types.h"

namespace zolva {

inline constexpr int kTicksPerCycle = 8;  // one cycle: 8 ticks of 125 ms
inline constexpr int kTickMs = 125;

// The tick sequence of one special pattern. Each step gives ms / 125 ticks of its (type,
// state), in step order; a sequence shorter than 8 ticks repeats itself from its start up to
// 8. Only 8 ticks are ever played, so longer step lists (a client may send any durations)
// are cut at 8 and no step can make the sequence grow without bound. Empty when the steps
// give no tick at all (no steps, or every step shorter than 125 ms).
std::vector<LedTick> special_pattern_ticks(const zvapi::LedPatternSteps& steps);

}  // namespace zolva
