// The Windows operations of the configuration restore, on a machine where the service is
// stopped: move the storage adapters of the product's NVMe driver to another compatible driver
// (so their drives appear as disks), list the disks as \\.\PhysicalDriveN names, read a disk's
// block length and count, position a disk handle. SetupAPI and the configuration manager are
// called through w32; DiInstallDevice is loaded by name from newdev.dll on first use.
// Every diagnostic line of this file goes to standard output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "w32/setupapi.h"
#include "w32/types.h"

namespace zolvactl::restore {

// A Windows failure: its error number (0 means none).
struct WinError {
  uint32_t code = 0;
  explicit operator bool() const { return code != 0; }
  std::string text() const;
};

struct DiskSize {
  uint64_t block_count = 0;
  uint32_t block_length = 0;
};

// The \\.\PhysicalDriveN names of the disks present, in the order of the configuration
// manager's interface list; a disk that cannot be opened or numbered is left out (its message
// is printed). Only a failure to get the list fails.
WinError EnumPhysicalDrives(std::vector<std::string>* names);
// The \\.\PhysicalDriveN name of the disk that an interface path opens.
WinError QueryPhysicalDriveByName(const std::string& device_path, std::string* name);
WinError QueryPhysicalDriveByHandle(w32::HANDLE handle, std::string* name);
// IOCTL_STORAGE_READ_CAPACITY; prints its failure.
WinError QueryDiskSizeByHandle(w32::HANDLE handle, DiskSize* size);
// Sets the file position to `offset` bytes from the start.
WinError SeekFile(w32::HANDLE handle, uint64_t offset);

// Moves every present storage adapter whose driver has this description (letter case
// ignored) to another compatible driver. Reports nothing; problems are printed.
void FindAndUnbindDriver(const std::string& driver_description);
void UnbindDriverByDevice(w32::HDEVINFO set, w32::SP_DEVINFO_DATA* device,
                          const std::string& driver_description);
// newdev.dll's DiInstallDevice, resolved on first use (ERROR_PROC_NOT_FOUND or the loader's
// error when it cannot be). `reboot_needed` receives the flag on success.
WinError DiInstallDevice(w32::HDEVINFO set, w32::SP_DEVINFO_DATA* device,
                         w32::SP_DRVINFO_DATA_W* driver, uint32_t flags, bool* reboot_needed);

}  // namespace zolvactl::restore
