#pragma once

#include <cstdint>

#include "zolvaserver/base/mutex.h"

namespace zolva {

// Kinds of object identity (the low 6 bits of an identity).
inline constexpr uint32_t kPdUuidKind = 0;
inline constexpr uint32_t kDgUuidKind = 1;
inline constexpr uint32_t kVdUuidKind = 2;
inline constexpr uint64_t kObjectUuidKindMask = 63;

// Where an identity maker reads its time and its random seed. Tests give a scripted one.
class IdentityClock {
 public:
  virtual ~IdentityClock() = default;
  // Milliseconds since 2021-01-01 00:00 local standard time (may be negative on a clock set
  // before that day).
  virtual int64_t millis_since_base() = 0;
  // Nanoseconds within the current second of the high-resolution counter (0 .. 999999999);
  // seeds the random byte of one identity.
  virtual uint32_t counter_nanos() = 0;
  // Waits about one millisecond on the steady clock.
  virtual void sleep_1ms() = 0;
};

// The running system's clock (UTC wall clock, steady counter, real sleeps). Thread-safe.
IdentityClock& system_identity_clock();

// Seconds since 1970 UTC of 2021-01-01 00:00 in the local time zone's standard time (no
// daylight saving), as the current TZ setting gives it.
int64_t identity_time_base_seconds();

// An identity from its parts: millis << 22 | (random % 256) << 6 | kind % 64; bits 14-21 are 0.
uint64_t compose_object_uuid(int64_t millis, uint32_t random, uint32_t kind);

// The first number of the C runtime's simple generator (the Windows CRT formula) after seeding
// it with `seed`: 0 .. 32767. Kept local so no other user of rand() is disturbed.
uint32_t seeded_random(uint32_t seed);

// Hands out object identities; never two in the same millisecond (waits in 1 ms steps while the
// millisecond equals the last one used). make() is thread-safe (a leaf mutex of its own).
class ObjectIdentityMaker {
 public:
  explicit ObjectIdentityMaker(IdentityClock& clock) : clock_(clock) {}
  uint64_t make(uint32_t kind);

 private:
  IdentityClock& clock_;
  Mutex mutex_;
  bool has_last_ ABSL_GUARDED_BY(mutex_) = false;
  int64_t last_millis_ ABSL_GUARDED_BY(mutex_) = 0;
};

// The process-wide maker on the system clock (`make_object_uuid` of the configuration store).
uint64_t make_object_uuid(uint32_t kind);

}  // namespace zolva
