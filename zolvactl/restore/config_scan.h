// Reading the configuration copy of one disk for the restore: open the disk, find the header
// at the disk size rounded down to 4096 bytes less 64 MiB, check it and decode the stored
// configuration with the RAID core's copy reader (restore rules). Every failure is one
// "Skip <disk>: <reason>" line; the caller prints it on standard error and goes on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zolvaapi.pb.h"

namespace zolvactl::restore {

// One disk to scan.
struct DevInfo {
  int fd = 0;  // not used by the restore
  std::string name;
};

// One copy found.
struct ZolvaConfigInfo {
  std::string Devpath;
  int64_t Timestamp = 0;
  std::string Uuid;
  zvapi::ZolvaConfig Config;
};

struct DiskScan {
  std::optional<ZolvaConfigInfo> found;
  std::string skip_line;  // "Skip ...\n" when nothing was found
};

// Scans one disk by its \\.\PhysicalDriveN name.
DiskScan ScanDisk(const std::string& name);

}  // namespace zolvactl::restore
