// Whether the service's process runs: the check of the client beside the listener's. On Linux
// the process list of /proc, on Windows the system's process list (the toolhelp snapshot).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zolvactl::client {

// Whether a process whose executable name is exactly `wanted` runs; none when the process list
// cannot be read. The `likely` processes (the listeners' owners) are asked first; the list is
// read only when none of them is it, and stops at the first match.
std::optional<bool> service_process_running(const std::string& wanted,
                                            const std::vector<uint32_t>& likely);

}  // namespace zolvactl::client
