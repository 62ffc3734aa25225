#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace zvapi {
class ZolvaConfig;
}

namespace zolva {

// Bounds of one half of a configuration UUID (both inclusive).
inline constexpr uint64_t kUuidHalfMin = 0x2000000000000000ull;
inline constexpr uint64_t kUuidHalfMax = 0x4000000000000000ull;

// One half of a new configuration UUID: a 64-bit Mersenne Twister seeded with one value of the
// system's random device, one uniform draw from kUuidHalfMin .. kUuidHalfMax.
uint64_t random_uuid_half();

// Source of UUID halves; tests give fixed ones.
using UuidHalfSource = std::function<uint64_t()>;

// Gives the configuration a new UUID: uuid_low first, then uuid_high, each drawn anew.
void assign_new_config_uuid(zvapi::ZolvaConfig& config, const UuidHalfSource& draw);

// The 8-4-4-4-12 text of a configuration UUID, lower-case hexadecimal: the bytes of uuid_low
// from the least significant up, then those of uuid_high (the order of the drive header).
std::string config_uuid_text(uint64_t uuid_low, uint64_t uuid_high);
std::string config_uuid_text(const zvapi::ZolvaConfig& config);

}  // namespace zolva
