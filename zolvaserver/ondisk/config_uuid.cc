/*
 * Draws the two 64-bit halves of a configuration UUID, stores them in the configuration and writes
 * them as text.
 */
#include "zolvaserver/ondisk/config_uuid.h"

#include <fmt/format.h>

#include <random>

#include "zolvaapi.pb.h"

namespace zolva {

uint64_t random_uuid_half() {
  std::random_device device;
  std::mt19937_64 engine(device());
  std::uniform_int_distribution<uint64_t> half(kUuidHalfMin, kUuidHalfMax);
  return half(engine);
}

void assign_new_config_uuid(zvapi::ZolvaConfig& config, const UuidHalfSource& draw) {
  // Two statements fix the order of the draws; as arguments of one call they could run in either
  // order.
  uint64_t low = draw();
  uint64_t high = draw();
  config.set_uuid_low(low);
  config.set_uuid_high(high);
}

std::string config_uuid_text(uint64_t uuid_low, uint64_t uuid_high) {
  uint8_t b[16];
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<uint8_t>(uuid_low >> (8 * i));
    b[8 + i] = static_cast<uint8_t>(uuid_high >> (8 * i));
  }
  std::string text;
  text.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 form: 32 digits and 4 dashes, the 36
    // characters reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += fmt::format("{:02x}", b[i]);
  }
  return text;
}

std::string config_uuid_text(const zvapi::ZolvaConfig& config) {
  return config_uuid_text(config.uuid_low(), config.uuid_high());
}

}  // namespace zolva
