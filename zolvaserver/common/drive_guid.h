// The names a drive key is given for: an NVMe drive's NQN ("nqn.") or a disk's WWID ("t10.",
// "naa."). The tool checks them before it sends a key and the service before it stores one, so
// both include this file.
#pragma once

#include <string_view>

namespace zolva {

inline bool is_drive_key_guid(std::string_view guid) {
  return guid.starts_with("nqn.") || guid.starts_with("t10.") || guid.starts_with("naa.");
}

}  // namespace zolva
