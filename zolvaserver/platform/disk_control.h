// Control requests on a disk named by a Windows device path: its "\\.\PHYSICALDRIVE<n>" name,
// its device number and capacity, and one request without output (partition layout, caches).
// Each result says which step failed, with the Windows error of that step. No locks.
#pragma once

#include <cstdint>
#include <string>

#include "w32/types.h"

namespace zolva {

// Which step of a disk request failed.
enum class DiskStep { kNone, kOpen, kControl };

struct DiskControlResult {
  DiskStep failed = DiskStep::kNone;
  w32::DWORD error = 0;  // GetLastError of the failed step
  bool ok() const { return failed == DiskStep::kNone; }
};

// "\\.\PHYSICALDRIVE<n>" of the disk behind `path` (an interface or disk path), opened for
// reading; empty when it cannot be opened or numbered (logged at debug level).
std::string physical_drive_path_of(const std::string& path);

// Opens `path` for reading and writing and sends `code` with `in_len` bytes of `in` and no
// output.
DiskControlResult disk_control(const std::string& path, w32::DWORD code, void* in,
                               w32::DWORD in_len);

// The device number and capacity of an open disk (IOCTL_STORAGE_GET_DEVICE_NUMBER, then
// IOCTL_STORAGE_READ_CAPACITY).
struct DiskNumberAndCapacity {
  DiskControlResult result;
  w32::DWORD device_number = 0;
  uint32_t block_length = 0;  // bytes
  uint64_t block_count = 0;
};
DiskNumberAndCapacity disk_number_and_capacity(w32::HANDLE h);

}  // namespace zolva
