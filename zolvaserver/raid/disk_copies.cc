/*
 * Collects the valid configuration copies found on the system's disks. Two enumeration passes fill
 * one set of paths, and each path is then opened, sized and read through a byte reader built on
 * the open handle. A disk that fails at any of these steps gives no entry, so a caller sees the
 * reason in the debug log and not in the result. The copies that remain are sorted by disk name.
 */
#include "zolvaserver/raid/disk_copies.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <optional>

#include "w32/w32.h"
#include "zolvaserver/ondisk/config_copy.h"
#include "zolvaserver/ondisk/meta_layout.h"
#include "zolvaserver/platform/disk_control.h"
#include "zolvaserver/platform/disk_enum.h"
#include "zolvaserver/platform/error_domain.h"
#include "zolvaserver/platform/wide_text.h"

namespace zolva {
namespace {

using namespace w32;

// Reads `size` bytes at byte `offset` of an open disk; 0 or -5.
DiskByteReader handle_reader(HANDLE h) {
  // The handle is borrowed, not owned: the reader must not be called once the handle is closed.
  return [h](uint64_t offset, void* buffer, size_t size) -> int {
    LONG high = static_cast<LONG>(offset >> 32);
    // 0xFFFFFFFF is also a legitimate low half of a position, so the last error decides, and a
    // stale one must be cleared first.
    SetLastError(0);
    const DWORD low = SetFilePointer(h, static_cast<LONG>(offset & 0xFFFFFFFFu), &high, FILE_BEGIN);
    if (low == INVALID_SET_FILE_POINTER && GetLastError() != 0) return -kEio;
    DWORD done = 0;
    if (!ReadFile(h, buffer, static_cast<DWORD>(size), &done, nullptr) || done != size)
      return -kEio;
    return 0;
  };
}

// The copy of one disk, if it holds a valid one.
std::optional<DiskConfigCopy> scan_disk(const std::string& path) {
  const w32::wstring wide = utf8_to_wide(path.c_str(), CP_UTF8);
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    spdlog::debug("Copy scan: cannot open {}: {}", path, GetLastError());
    return std::nullopt;
  }
  DiskConfigCopy found;
  const DiskNumberAndCapacity disk = disk_number_and_capacity(h);
  if (!disk.result.ok()) {
    spdlog::debug("Copy scan: cannot size {}: {}", path, disk.result.error);
    CloseHandle(h);
    return std::nullopt;
  }
  const std::optional<uint64_t> at = restore_header_offset(disk.block_length, disk.block_count);
  ConfigCopy copy;
  // Preset so that a disk without a header offset leaves by the same path as one whose header
  // cannot be read.
  copy.status = CopyStatus::kHeaderReadFailed;
  if (at)
    copy = read_config_copy(meta_region_reader_at(*at, handle_reader(h)), restore_copy_rules());
  CloseHandle(h);
  if (copy.status != CopyStatus::kValid) {
    spdlog::debug("Copy scan: {}: {}", path, copy_status_name(copy.status));
    return std::nullopt;
  }
  found.disk = "\\\\.\\PhysicalDrive" + std::to_string(disk.device_number);
  found.uuid_text = copy.uuid_text;
  found.write_time = copy.header.write_time;
  found.config = std::move(copy.config);
  return found;
}

}  // namespace

std::vector<DiskConfigCopy> find_disk_config_copies() {
  DiskSet disks;
  list_disk_interfaces(disks, false, true);
  list_disk_interfaces(disks, false, false);
  std::vector<DiskConfigCopy> copies;
  for (const std::string& path : disks) {
    if (std::optional<DiskConfigCopy> copy = scan_disk(path)) copies.push_back(std::move(*copy));
  }
  std::sort(copies.begin(), copies.end(), [](const DiskConfigCopy& a, const DiskConfigCopy& b) {
    // Shorter names first gives numeric order: PhysicalDrive2 comes before PhysicalDrive10, which
    // plain text order would reverse.
    return a.disk.size() != b.disk.size() ? a.disk.size() < b.disk.size() : a.disk < b.disk;
  });
  return copies;
}

}  // namespace zolva
