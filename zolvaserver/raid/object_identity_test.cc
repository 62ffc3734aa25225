#include "zolvaserver/raid/object_identity.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zolva {
namespace {

// A clock that answers a script of millisecond readings (the last one repeats) and counts
// its sleeps.
class ScriptedClock : public IdentityClock {
 public:
  ScriptedClock(std::deque<int64_t> millis, uint32_t nanos) : millis_(millis), nanos_(nanos) {}
  int64_t millis_since_base() override {
    int64_t t = millis_.front();
    if (millis_.size() > 1) millis_.pop_front();
    return t;
  }
  uint32_t counter_nanos() override { return nanos_; }
  void sleep_1ms() override { ++sleeps; }
  int sleeps = 0;

 private:
  std::deque<int64_t> millis_;
  uint32_t nanos_;
};

uint64_t time_part(uint64_t uuid) {
  return uuid >> 22;
}

TEST(ObjectIdentity, ComposesTimeRandomByteAndKind) {
  EXPECT_EQ(compose_object_uuid(1000, 0xAB, kDgUuidKind), 0xFA002AC1u);
  // Only the low byte of the random number and the low 6 bits of the kind count; 14-21 stay 0.
  EXPECT_EQ(compose_object_uuid(1, 0x1FF, 66), (1ull << 22) | (0xFFull << 6) | 2);
  EXPECT_EQ(compose_object_uuid(123456, 0x7fff, 0) & 0x3FC000u, 0u);
}

TEST(ObjectIdentity, SeededGeneratorFollowsTheRuntimeFormula) {
  EXPECT_EQ(seeded_random(1), 41u);  // the well-known first number after seeding with 1
  EXPECT_EQ(seeded_random(0), 38u);
  EXPECT_LE(seeded_random(999999999), 0x7fffu);
}

TEST(ObjectIdentity, KindsAndRandomByteFromTheSeam) {
  ScriptedClock clock({5000, 5001, 5002}, 1);
  ObjectIdentityMaker maker(clock);
  const uint64_t pd = maker.make(kPdUuidKind);
  const uint64_t dg = maker.make(kDgUuidKind);
  const uint64_t vd = maker.make(kVdUuidKind);
  EXPECT_EQ(pd, compose_object_uuid(5000, 41, 0));
  EXPECT_EQ(dg & 63, 1u);
  EXPECT_EQ(vd & 63, 2u);
  EXPECT_EQ((pd >> 6) & 0xFF, 41u);
  EXPECT_EQ(clock.sleeps, 0);
}

TEST(ObjectIdentity, WaitsWhileTheMillisecondRepeats) {
  // Second call reads 7000 three times before the clock moves on.
  ScriptedClock clock({7000, 7000, 7000, 7000, 7001}, 1);
  ObjectIdentityMaker maker(clock);
  const uint64_t first = maker.make(kPdUuidKind);
  const uint64_t second = maker.make(kPdUuidKind);
  EXPECT_EQ(time_part(first), 7000u);
  EXPECT_EQ(time_part(second), 7001u);
  EXPECT_EQ(clock.sleeps, 3);
}

TEST(ObjectIdentity, SystemMakerGivesDistinctMillisecondsAcrossThreads) {
  std::vector<std::vector<uint64_t>> made(4);
  std::vector<std::thread> threads;
  for (auto& list : made) {
    threads.emplace_back([&list] {
      for (int i = 0; i < 5; ++i) list.push_back(make_object_uuid(kVdUuidKind));
    });
  }
  for (auto& t : threads) t.join();
  std::set<uint64_t> times;
  for (const auto& list : made) {
    for (uint64_t id : list) {
      EXPECT_EQ(id & 63, 2u);
      times.insert(time_part(id));
    }
  }
  EXPECT_EQ(times.size(), 20u);
}

// Runs `body` with TZ set to `zone`, then restores the previous setting.
template <typename F>
void with_time_zone(const char* zone, F body) {
  const char* old = std::getenv("TZ");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("TZ", zone, 1);
  tzset();
  body();
  if (saved) {
    setenv("TZ", saved->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

constexpr int64_t kUtcMidnight = 1609459200;  // 2021-01-01 00:00 UTC

TEST(ObjectIdentity, TimeBaseIsLocalStandardMidnight) {
  with_time_zone("UTC0", [] { EXPECT_EQ(identity_time_base_seconds(), kUtcMidnight); });
  with_time_zone("EST5EDT,M3.2.0,M11.1.0",
                 [] { EXPECT_EQ(identity_time_base_seconds(), kUtcMidnight + 5 * 3600); });
  // January is summer time here; the base is still standard time (UTC+10), not UTC+11.
  with_time_zone("AEST-10AEDT,M10.1.0,M4.1.0/3",
                 [] { EXPECT_EQ(identity_time_base_seconds(), kUtcMidnight - 10 * 3600); });
}

TEST(ObjectIdentity, SystemClockCountsFromTheBase) {
  with_time_zone("UTC0", [] {
    const int64_t now_ms = static_cast<int64_t>(std::time(nullptr)) * 1000;
    const int64_t t = system_identity_clock().millis_since_base();
    EXPECT_NEAR(static_cast<double>(t), static_cast<double>(now_ms - kUtcMidnight * 1000), 5000.0);
  });
  EXPECT_LT(system_identity_clock().counter_nanos(), 1000000000u);
}

}  // namespace
}  // namespace zolva
