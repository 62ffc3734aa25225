// Disks that pass through Windows volumes: whether a volume lies on a disk, taking a disk
// offline (and read-only) or back online, switching its read-only attribute with its volumes
// locked and dismounted, and raw reads and writes at an offset.
//
// Disk paths are narrow ("\\.\PHYSICALDRIVE3" or an interface path). No locks: callers hold the
// service-wide mutex or run during shutdown.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "w32/types.h"
#include "zolvaserver/platform/error_domain.h"

namespace zolva {

// Open volume handles with at least one extent on the open disk; the caller closes them.
std::vector<w32::HANDLE> open_disk_volumes(w32::HANDLE disk);
// FSCTL_LOCK_VOLUME up to five times, then FSCTL_DISMOUNT_VOLUME in any case.
void lock_and_dismount_volume(w32::HANDLE volume);
bool set_disk_attributes(w32::HANDLE disk, uint64_t mask, bool set);
// 1 when some volume has an extent on the disk; 1 also when the disk cannot be opened or its
// number read, so that a disk of unknown state is treated as busy.
int disk_has_volume(const std::string& path);
// True when `path` names nothing the system can open: Windows answers file, path or device not
// found (a disk that is gone, a number no disk has). A disk that exists but refuses the open
// (in use, access denied) is not absent.
bool disk_path_absent(const std::string& path);
// The disk number of a disk path (any path that opens the disk: an interface path,
// "\\.\PHYSICALDRIVEn", a volume on it); false when it cannot be opened or asked.
bool disk_number_of(const std::string& path, uint32_t& number);
// The disk numbers under the volume that holds the Windows folder (the system disk); empty when
// that volume cannot be found or asked (logged).
std::set<uint32_t> system_disk_numbers();
// Whether `path` names a disk of system_disk_numbers(), by whatever path it is opened.
bool is_system_disk(const std::string& path);
// 0, or -11 when the disk cannot be opened (the Windows error is logged); a failed attribute
// change is logged and does not fail the call.
ErrnoResult set_disk_offline(const std::string& path, bool offline);
ErrnoResult set_disk_readonly(const std::string& path, bool readonly);
// Transfers below 4096 bytes go through a zeroed 4096-byte buffer (4096 bytes are transferred).
// 0, -13 when the disk cannot be opened, -5 when the seek or the transfer fails (the Windows
// error logged).
ErrnoResult disk_rw_at(const std::string& path, void* buffer, uint64_t offset, uint64_t length,
                       bool read);

}  // namespace zolva
