// Writing the restored configuration file. The file holds the drive keys, so it is never
// world-readable and never half-written: the bytes go to a temporary file of mode 0600 in the
// same folder, are flushed to the disk, and the temporary file is renamed over the target.
#pragma once

#include <string>
#include <string_view>

#include "zolvactl/utils/error.h"

namespace zolvactl::restore {

// The configuration file the service loads, a fixed Windows path.
inline constexpr const char* kRestoreConfigPath =
    "C:\\Program Files\\Quorvantine\\conf\\zolva.conf";

// Writes `bytes` to the Windows path (mapped into the simulated machine); the folder must
// exist. A failure leaves any existing file as it was; its error text names the path.
Error WriteConfigFile(const std::string& windows_path, std::string_view bytes);

}  // namespace zolvactl::restore
