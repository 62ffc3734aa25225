/*
 * Builds 64-bit object identities from a millisecond count, a pseudo-random byte and a kind.
 * make_object_uuid goes through one static maker, which reads the clock, sleeps while the
 * millisecond equals the last one used, then seeds the random byte from the steady counter and
 * packs the parts.
 */
#include "zolvaserver/raid/object_identity.h"

#include <chrono>
#include <ctime>
#include <thread>

namespace zolva {
namespace {

class SystemIdentityClock : public IdentityClock {
 public:
  int64_t millis_since_base() override {
    using namespace std::chrono;
    int64_t now_ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    return now_ms - identity_time_base_seconds() * 1000;
  }
  uint32_t counter_nanos() override {
    using namespace std::chrono;
    auto ns = duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
    return static_cast<uint32_t>(ns % 1000000000);
  }
  void sleep_1ms() override { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }
};

Mutex& time_zone_mutex() {
  static Mutex m;
  return m;
}

}  // namespace

IdentityClock& system_identity_clock() {
  static SystemIdentityClock clock;
  return clock;
}

int64_t identity_time_base_seconds() {
  std::tm base{};
  base.tm_year = 2021 - 1900;
  base.tm_mon = 0;
  base.tm_mday = 1;
  base.tm_isdst = 0;  // standard time, whatever the season's rule says
  MutexLock lock(time_zone_mutex());
  return static_cast<int64_t>(std::mktime(&base));
}

uint64_t compose_object_uuid(int64_t millis, uint32_t random, uint32_t kind) {
  return (static_cast<uint64_t>(millis) << 22) + static_cast<uint64_t>(random % 256) * 64 +
         (kind % 64);
}

uint32_t seeded_random(uint32_t seed) {
  // Unsigned arithmetic wraps, as the formula needs. Seed 1 gives 2745024, and shifting that right
  // by 16 leaves 41.
  uint32_t state = seed * 214013u + 2531011u;
  return (state >> 16) & 0x7fff;
}

uint64_t ObjectIdentityMaker::make(uint32_t kind) {
  MutexLock lock(mutex_);
  int64_t t = clock_.millis_since_base();
  // has_last_ keeps a first reading of 0 from matching the initial last_millis_. The mutex stays
  // held while sleeping, so other callers wait their turn.
  while (has_last_ && t == last_millis_) {
    clock_.sleep_1ms();
    t = clock_.millis_since_base();
  }
  has_last_ = true;
  last_millis_ = t;
  uint32_t r = seeded_random(clock_.counter_nanos());
  return compose_object_uuid(t, r, kind);
}

uint64_t make_object_uuid(uint32_t kind) {
  static ObjectIdentityMaker maker(system_identity_clock());
  return maker.make(kind);
}

}  // namespace zolva
