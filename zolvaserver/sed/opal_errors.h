#pragma once
// Windows error codes returned by the Opal classes (0 is success).

#include <cstdint>

namespace zolva {

inline constexpr uint32_t kOpalSuccess = 0;
inline constexpr uint32_t kOpalNotSupported = 50;      // ERROR_NOT_SUPPORTED: no security protocol
inline constexpr uint32_t kOpalInvalidParameter = 87;  // ERROR_INVALID_PARAMETER
inline constexpr uint32_t kOpalDeviceNotConnected = 1167;  // ERROR_DEVICE_NOT_CONNECTED
inline constexpr uint32_t kOpalInternalError = 1359;       // ERROR_INTERNAL_ERROR: Set refused
inline constexpr uint32_t kOpalLogonNotGranted = 1380;  // ERROR_LOGON_NOT_GRANTED: session refused
inline constexpr uint32_t kOpalTimeout = 1460;          // ERROR_TIMEOUT: no answer in time

// TCG method status values the client looks at.
inline constexpr uint32_t kOpalStatusSuccess = 0x00;
inline constexpr uint32_t kOpalStatusFail = 0x3F;

}  // namespace zolva
