#include "zolvaserver/base/log_rate_limit.h"

#include <gtest/gtest.h>

#include <optional>

namespace zolva {
namespace {

using std::chrono::seconds;

// One line per key per interval; the next one written counts those left out.
TEST(LogRateLimit, OneLinePerKeyAndIntervalWithTheCountLeftOut) {
  LogRateLimit limit(seconds(10), 2);
  const auto t0 = LogRateLimit::Clock::time_point{} + seconds(100);
  struct Step {
    const char* key;
    int at;                          // seconds after t0
    std::optional<uint64_t> answer;  // nothing: left out
  } steps[] = {
      {"PID 7 ConfigEdit", 0, 0},
      {"PID 7 ConfigEdit", 1, std::nullopt},
      {"PID 7 ConfigEdit", 9, std::nullopt},
      {"PID 7 PhysicalDriveList", 9, 0},  // another call: a key of its own
      {"PID 8 ConfigEdit", 9, 0},         // another caller (a third key: none forgotten yet)
      {"PID 7 ConfigEdit", 10, 2},        // the interval has passed: 2 were left out
      {"PID 7 ConfigEdit", 11, std::nullopt},
      {"PID 7 ConfigEdit", 40, 1},
      {"PID 9 ConfigEdit", 40, 0},  // the others, quiet for 10 s, are forgotten
      {"PID 8 ConfigEdit", 41, 0},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(limit.admit(s.key, t0 + seconds(s.at)), s.answer) << s.key << " at " << s.at;
  }
}

}  // namespace
}  // namespace zolva
