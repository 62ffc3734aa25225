// The configuration copies on the disks the system presents, found where and as the tool's
// restore finds them: the header at the disk size rounded down to 4096 bytes less 64 MiB,
// read with the on-disk reader and its restore rules. The start of a new installation looks
// for them, so that copies left by an earlier configuration are reported, not ignored.
//
// Read only: every disk is opened for reading and nothing is written. No lock is taken.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zolvaapi.pb.h"

namespace zolva {

// One valid copy.
struct DiskConfigCopy {
  std::string disk;           // "\\.\PhysicalDriveN", as the restore lists it
  std::string uuid_text;      // the copy's configuration UUID
  int64_t write_time = 0;     // seconds since 1970, from the copy's header
  zvapi::ZolvaConfig config;  // the copy's configuration, decoded
};

// The valid copies on the disks present on the system's own drivers (the kernel driver's
// disks are passed over), in disk order. A disk that cannot be opened, sized or read, or
// holds no valid copy, is passed over (logged at debug level).
std::vector<DiskConfigCopy> find_disk_config_copies();

}  // namespace zolva
