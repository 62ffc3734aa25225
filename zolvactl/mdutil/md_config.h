// The md configuration: the imported drive groups (ids above 3) and their
// drives (ids from 32 up), one encoded MDConfig in /etc/zolva/zolva_md.conf.
// Writers take an exclusive flock on /var/lock/zolva_md.lock and replace the
// file by a renamed temporary, so a reader sees the old or the new file whole.
// Every path takes the ZOLVA_ROOT prefix.
#pragma once

#include <cstdint>

#include "zolvaapi.pb.h"
#include "zolvactl/utils/error.h"

namespace zolvactl::mdutil {

inline constexpr const char* kMDConfigPath = "/etc/zolva/zolva_md.conf";
inline constexpr const char* kMDLockPath = "/var/lock/zolva_md.lock";

struct LoadedMDConfig {
  zvapi::MDConfig config;
  Error err;
};

// A missing or empty file gives an empty configuration.
LoadedMDConfig LoadMDConfig();
// Writes the whole configuration under the lock.
Error SaveMDConfig(const zvapi::MDConfig& config);
// Removes an imported drive group and the drives its `pds` names: status 9
// "Failed to load MD config", status 5 "DG%d not found", or the save's error.
Error DeleteDG(uint32_t dg_id);

}  // namespace zolvactl::mdutil
