// What the driver's files share and no one else sees: the reply a handler fills, the refusal
// of a wrong buffer size, the capacity of a bound controller and the small text helpers.
// Included only by the driver's own .cc files (driver*.cc).
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "simhost/kdriver/driver.h"
#include "simhost/kdriver/wire.h"
#include "simhost/machine/devices.h"
#include "w32/device_io.h"

namespace simhost::kdriver {

namespace driver_internal {

inline constexpr uint32_t kInvalidParameter = 87;  // ERROR_INVALID_PARAMETER
// Request bytes are journalled in full up to this size.
inline constexpr size_t kJournalHexLimit = 1 << 16;
inline constexpr uint64_t kMetadataReserve = 64ull << 20;

inline std::string rtrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

inline std::string pad(std::string s, size_t n) {
  s.resize(n, ' ');
  return s;
}

inline std::string narrow16(const uint8_t* p, size_t at, size_t max_chars, bool* terminated) {
  std::string out;
  *terminated = false;
  for (size_t i = 0; i < max_chars; ++i) {
    uint16_t c = wire::u16(p, at + 2 * i);
    if (c == 0) {
      *terminated = true;
      break;
    }
    out += c < 0x80 ? static_cast<char>(c) : '?';
  }
  return out;
}

inline uint64_t capacity_sectors(uint64_t namespace_bytes) {
  const uint64_t rounded = namespace_bytes / 4096 * 4096;
  return rounded > kMetadataReserve ? (rounded - kMetadataReserve) / 512 : 0;
}

inline std::string vd_disk_id(uint32_t key) {
  return fmt::format("dg{}-vd{}", key >> 16, key & 0xFFFF);
}

inline std::string nqn_of(const NvmeControllerNode& c) {
  const auto& k = c.config;
  return controller_nqn(k.subnqn, k.version, k.vendor_id, k.subsystem_vendor_id, k.serial, k.model);
}

// Whether a request brings exactly these buffer sizes.
inline bool sizes(const w32::detail::ControlRequest& req, uint32_t want_in, uint32_t want_out) {
  return req.in_size == want_in && req.out_size == want_out;
}

}  // namespace driver_internal

struct Driver::Reply {
  nlohmann::json result;  // null until a member is set ([] and update() make it an object)
  // The host-memory range of a map or unmap request, journalled as "physical" and "length":
  // kept apart from result so that the thousands of them at every start of the service build
  // no JSON.
  struct Range {
    uint64_t physical, length;
  };
  std::optional<Range> range;
  std::string violation;
  uint32_t returned = 0;
  uint32_t refuse(std::string why, uint32_t error = driver_internal::kInvalidParameter) {
    violation = std::move(why);
    return error;
  }
  // The refusal of a request whose buffers are not the sizes its code takes.
  uint32_t bad_sizes(const w32::detail::ControlRequest& req, uint32_t want_in, uint32_t want_out) {
    return refuse(fmt::format("{} wants {} input and {} output bytes, got {} and {}",
                              wire::code_name(req.code), want_in, want_out, req.in_size,
                              req.out_size));
  }
};

}  // namespace simhost::kdriver
