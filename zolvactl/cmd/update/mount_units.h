// The pieces of `update mount_dependency`: which block device an fstab entry lies on, the
// backing device of a stripe-cache device, and the systemd names and drop-in files of mount
// units. Every absolute Linux path takes the ZOLVA_ROOT prefix (utils/host_paths.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zolvactl/utils/error.h"

namespace zolvactl::common {

// The block device name of an fstab device field: UUID=x looks at /dev/disk/by-uuid/x; the
// link chain is followed to its end ("UUID=ab12" linked to ../../zvd0 gives "zvd0",
// "/dev/zvd1p1" gives "zvd1p1"). A device that names no existing path (LABEL=x, tmpfs) fails.
Error GetFSTABDevName(const std::string& device, std::string* name);

// The backing device of a device-mapper stripe cache: "dmsetup table /dev/<name>", and when
// the table names "stripecache", the device of its fifth field (major:minor) through
// /sys/dev/block. Any other case gives the name unchanged.
std::string GetStripecacheBackendDev(const std::string& name);

}  // namespace zolvactl::common

namespace zolvactl::cmd {

// Drop-in content: exactly these 49 bytes.
inline constexpr const char* kMountDropInContent =
    "[Unit]\nBindsTo=zolva.service\nAfter=zolva.service\n";

// The mount unit name of a mount point without ".mount", escaped as systemd escapes paths:
// slashes at the ends dropped, runs of slashes as one, each "/" as "-", every byte other than
// ASCII letters, digits, ":", "_" and "." (and a leading ".") as "\xNN"; "/" itself is "-".
// "/data/vol1" -> "data-vol1", "/srv/my-data" -> "srv-my\x2ddata", "/a b" -> "a\x20b".
std::string MountUnitName(const std::string& mount_point);
// The mount point of an escaped unit name (the inverse of MountUnitName).
std::string MountPointOfUnit(const std::string& unit);

// "/etc/systemd/system/<unit>.mount.d/override.conf" (without the root prefix).
std::string DropInPath(const std::string& mount_point);
// The unit name of a drop-in path without the root prefix, by the pattern
// "^/etc/systemd/system/(.+)\.mount\.d/override\.conf$".
std::optional<std::string> UnitOfDropInPath(const std::string& path);
// The drop-in files that exist, without the root prefix, in name order.
std::vector<std::string> ListDropIns();

// One fstab entry: device field and mount point.
struct FstabEntry {
  std::string device;
  std::string mount_point;
};
// /etc/fstab through getmntent (octal escapes such as \040 decoded).
Error ReadFstab(std::vector<FstabEntry>* entries);

}  // namespace zolvactl::cmd
