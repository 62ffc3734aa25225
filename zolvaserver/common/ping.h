// The Ping handshake shared by the service and zolvactl: the tool sends a
// random 32-bit seed and the service answers the seed XOR kPingHandshakeValue.
// The value is fixed for both programs; changing it makes every older tool
// report the service as not running.
#pragma once

#include <cstdint>

namespace zolva {

inline constexpr uint32_t kPingHandshakeValue = 0x5A4F4C56u;

// The reply seed the service gives for a request seed.
constexpr uint32_t PingReplySeed(uint32_t request_seed) {
  return request_seed ^ kPingHandshakeValue;
}

}  // namespace zolva
