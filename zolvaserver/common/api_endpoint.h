// Where the management API listens, shared by the service and zolvactl: the IPv4 loopback
// address only (the tool dials exactly this address, never a name that may resolve to another
// listener first), at the configured port.
#pragma once

namespace zolva {

inline constexpr char kApiHost[] = "127.0.0.1";

}  // namespace zolva
