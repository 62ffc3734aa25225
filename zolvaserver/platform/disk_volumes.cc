/*
 * Ties disks to volumes through the disk number Windows reports: a volume lies on a disk when one
 * of its extents carries that disk's number. Taking a disk offline or switching its read-only
 * attribute runs through one open disk handle: the volumes on it are collected as open handles,
 * locked and dismounted, and released only after the attribute work. Bringing a disk online skips
 * the volumes. The queries open their own short-lived handles, and raw transfers do the same, so
 * no state is kept between calls. Error codes are read before any cleanup call can replace them.
 */
#include "zolvaserver/platform/disk_volumes.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "w32/w32.h"
#include "zolvaserver/platform/error_domain.h"
#include "zolvaserver/platform/wide_text.h"

namespace zolva {
namespace {

using namespace w32;

// Raw disk access works in whole sectors, and 4096 is a multiple of both the 512 and the 4096 byte
// sector size.
constexpr DWORD kBounce = 4096;

// On failure number keeps its value, and the Windows error is left in place for the caller to log.
bool disk_number(HANDLE h, DWORD& number) {
  STORAGE_DEVICE_NUMBER n{};
  DWORD returned = 0;
  if (!DeviceIoControl(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &n, sizeof(n), &returned,
                       nullptr))
    return false;
  number = n.DeviceNumber;
  return true;
}

// The disk numbers of a volume's extents; false when they cannot be read (logged).
bool volume_disks(HANDLE vol, const std::string& name, std::vector<DWORD>& out) {
  // Aligned to 8 because the reply is read in place as a structure with 64-bit fields.
  alignas(8) uint8_t buf[1024] = {};
  DWORD returned = 0;
  if (!DeviceIoControl(vol, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, buf, sizeof(buf),
                       &returned, nullptr)) {
    spdlog::error("{} IOCTL failed. last error = 0x{:08X}", name, GetLastError());
    return false;
  }
  const auto* ext = reinterpret_cast<const VOLUME_DISK_EXTENTS*>(buf);
  // Bounds the loop by what the buffer can hold, whatever count the reply claims. With 8 bytes
  // ahead of the extents and 24 for each, that is (1024 - 8) / 24 = 42.
  const DWORD most = (sizeof(buf) - offsetof(VOLUME_DISK_EXTENTS, Extents)) / sizeof(DISK_EXTENT);
  const DWORD count = std::min(ext->NumberOfDiskExtents, most);
  // Appends without clearing, so disk_has_volume can gather all volumes in one list. A volume with
  // two extents on one disk adds its number twice.
  for (DWORD i = 0; i < count; ++i) out.push_back(ext->Extents[i].DiskNumber);
  return true;
}

// Calls each(name, handle) for every volume opened with the given access and flags.
template <class F>
void for_each_volume(DWORD access, DWORD flags, F each) {
  char name[1024] = {};
  HANDLE find = FindFirstVolumeA(name, sizeof(name));
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    std::string vol = name;
    // Windows returns volume names with a trailing backslash. With it, the open would reach the
    // root folder of the volume instead of the volume itself.
    if (!vol.empty() && vol.back() == '\\') vol.pop_back();
    HANDLE h = CreateFileA(vol.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      spdlog::error("open {} failed. last error = 0x{:08X}", vol, GetLastError());
      // In a do-while loop, continue goes to the condition, so the search still moves on to the
      // next volume.
      continue;
    }
    // The handle now belongs to the callback, which has to keep or close it.
    each(vol, h);
  } while (FindNextVolumeA(find, name, sizeof(name)));
  FindVolumeClose(find);
}

// Changing disk attributes needs both read and write access. Sharing both lets the open succeed
// beside other handles to the disk.
HANDLE open_rw(const std::string& path) {
  return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING, 0, nullptr);
}

void unlock_and_close(std::vector<HANDLE>& vols) {
  for (HANDLE v : vols) {
    DWORD returned = 0;
    // The result is not needed: a volume that never got its lock has nothing to release, and
    // closing the handle ends a lock as well.
    DeviceIoControl(v, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr);
    CloseHandle(v);
  }
  vols.clear();
}

}  // namespace

std::vector<HANDLE> open_disk_volumes(HANDLE disk) {
  std::vector<HANDLE> out;
  DWORD number = 0;
  // An empty list can thus mean an unreadable disk number as well as a disk without volumes.
  if (!disk_number(disk, number)) return out;
  for_each_volume(GENERIC_READ, 0, [&](const std::string& name, HANDLE h) {
    std::vector<DWORD> disks;
    if (!volume_disks(h, name, disks)) {
      CloseHandle(h);
      return;
    }
    // A volume spanning several disks belongs to each of them: with extents on disks 1 and 3 it is
    // returned for either, so taking disk 1 offline also dismounts it for disk 3.
    if (std::find(disks.begin(), disks.end(), number) != disks.end())
      out.push_back(h);
    else
      CloseHandle(h);
  });
  return out;
}

void lock_and_dismount_volume(HANDLE volume) {
  DWORD returned = 0;
  bool locked = false;
  DWORD error = 0;
  // The attempts follow each other without a pause. Only the error of the last one is kept, so
  // five refusals give a single warning.
  for (int attempt = 0; attempt < 5 && !locked; ++attempt) {
    locked = DeviceIoControl(volume, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned,
                             nullptr) != FALSE;
    if (!locked) error = GetLastError();
  }
  if (!locked) spdlog::warn("lock volume failed. last error = 0x{:08X}", error);
  // The handle stays open and keeps the lock, if one was gained, so that the caller can change the
  // disk before the volume is used again.
  DeviceIoControl(volume, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr);
}

bool set_disk_attributes(HANDLE disk, uint64_t mask, bool set) {
  SET_DISK_ATTRIBUTES a{};
  a.Version = sizeof(SET_DISK_ATTRIBUTES);
  // Without persistence the attributes last only until the next reboot.
  a.Persist = 0;
  a.AttributesMask = mask;
  // Only bits in the mask change. Clearing read-only sends that bit in the mask with a value of 0
  // and leaves the offline bit alone.
  a.Attributes = set ? mask : 0;
  DWORD returned = 0;
  return DeviceIoControl(disk, IOCTL_DISK_SET_DISK_ATTRIBUTES, &a, sizeof(a), nullptr, 0, &returned,
                         nullptr) != FALSE;
}

int disk_has_volume(const std::string& path) {
  std::vector<DWORD> numbers;
  // Access 0 is enough to ask for extents. If the volumes lie on disks 0, 1 and 1, the list is {0,
  // 1, 1}, and a path to disk 2 gives 0.
  for_each_volume(0, FILE_FLAG_BACKUP_SEMANTICS, [&](const std::string& name, HANDLE h) {
    volume_disks(h, name, numbers);
    CloseHandle(h);
  });
  HANDLE disk = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (disk == INVALID_HANDLE_VALUE) {
    spdlog::error("open {} failed. last error = 0x{:08X}", path, GetLastError());
    return 1;
  }
  DWORD number = 0;
  const bool ok = disk_number(disk, number);
  // Logged before the handle is closed, since CloseHandle may replace the last error.
  if (!ok) spdlog::error("{} IOCTL failed. last error = 0x{:08X}", path, GetLastError());
  CloseHandle(disk);
  if (!ok) return 1;
  return std::find(numbers.begin(), numbers.end(), number) != numbers.end() ? 1 : 0;
}

bool disk_path_absent(const std::string& path) {
  HANDLE disk = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (disk != INVALID_HANDLE_VALUE) {
    CloseHandle(disk);
    return false;
  }
  const DWORD error = GetLastError();
  // A malformed path counts as absent too. Other errors, such as a sharing violation, mean that
  // something is there.
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
         error == ERROR_DEVICE_NOT_CONNECTED || error == ERROR_INVALID_NAME;
}

bool disk_number_of(const std::string& path, uint32_t& number) {
  HANDLE disk = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (disk == INVALID_HANDLE_VALUE) return false;
  // The local copy keeps the caller's number unchanged when the query fails.
  DWORD n = 0;
  const bool ok = disk_number(disk, n);
  CloseHandle(disk);
  if (ok) number = n;
  return ok;
}

std::set<uint32_t> system_disk_numbers() {
  std::set<uint32_t> out;
  WCHAR win[MAX_PATH] = {};
  WCHAR mount[MAX_PATH] = {};
  WCHAR name[MAX_PATH] = {};
  if (GetWindowsDirectoryW(win, MAX_PATH) == 0 || !GetVolumePathNameW(win, mount, MAX_PATH) ||
      !GetVolumeNameForVolumeMountPointW(mount, name, MAX_PATH)) {
    spdlog::error("Failed to find the volume of the Windows directory: {}", GetLastError());
    return out;
  }
  std::string volume = wide_to_utf8(name, CP_UTF8);
  if (!volume.empty() && volume.back() == '\\') volume.pop_back();
  HANDLE h = CreateFileA(volume.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    spdlog::error("open {} failed. last error = 0x{:08X}", volume, GetLastError());
    return out;
  }
  std::vector<DWORD> numbers;
  volume_disks(h, volume, numbers);
  CloseHandle(h);
  // The set drops repeats from several extents on one disk; a volume spread over disks yields
  // several numbers.
  out.insert(numbers.begin(), numbers.end());
  return out;
}

bool is_system_disk(const std::string& path) {
  uint32_t number = 0;
  // False covers a disk that cannot be asked as well as one that holds no part of the system
  // volume.
  if (!disk_number_of(path, number)) return false;
  return system_disk_numbers().count(number) != 0;
}

ErrnoResult set_disk_offline(const std::string& path, bool offline) {
  HANDLE disk = open_rw(path);
  if (disk == INVALID_HANDLE_VALUE) {
    spdlog::debug("failed to open devpath[{}] LastError={}", path, GetLastError());
    return -kEagain;
  }
  if (offline) {
    std::vector<HANDLE> vols = open_disk_volumes(disk);
    // Dismounting comes before the attributes, so that the file system can still write out its
    // data while the disk accepts writes.
    for (HANDLE v : vols) lock_and_dismount_volume(v);
    if (!set_disk_attributes(disk, DISK_ATTRIBUTE_READ_ONLY, true))
      spdlog::error("Set {} readonly failed. last error = 0x{:08X}", path, GetLastError());
    if (!set_disk_attributes(disk, DISK_ATTRIBUTE_OFFLINE, true))
      spdlog::error("Set {} offline failed. last error = 0x{:08X}", path, GetLastError());
    // The locks last until both attributes are set, which keeps the volumes from being mounted
    // again in between.
    unlock_and_close(vols);
  } else {
    // Read-only goes first, so the disk is already writable when it comes online and its volumes
    // return.
    if (!set_disk_attributes(disk, DISK_ATTRIBUTE_READ_ONLY, false))
      spdlog::error("Clear {} readonly failed. last error = 0x{:08X}", path, GetLastError());
    if (!set_disk_attributes(disk, DISK_ATTRIBUTE_OFFLINE, false))
      spdlog::error("Set {} online failed. last error = 0x{:08X}", path, GetLastError());
  }
  CloseHandle(disk);
  return 0;
}

ErrnoResult set_disk_readonly(const std::string& path, bool readonly) {
  HANDLE disk = open_rw(path);
  if (disk == INVALID_HANDLE_VALUE) {
    spdlog::debug("failed to open devpath[{}] LastError={}", path, GetLastError());
    return -kEagain;
  }
  std::vector<HANDLE> vols = open_disk_volumes(disk);
  // Clearing comes before the dismount and setting after it. A volume mounted anew thus finds a
  // writable disk, while a volume about to become read-only can still write out its data.
  if (!readonly && !set_disk_attributes(disk, DISK_ATTRIBUTE_READ_ONLY, false))
    spdlog::error("Clear {} readonly failed. last error = 0x{:08X}", path, GetLastError());
  for (HANDLE v : vols) lock_and_dismount_volume(v);
  if (readonly && !set_disk_attributes(disk, DISK_ATTRIBUTE_READ_ONLY, true))
    spdlog::error("Set {} readonly failed. last error = 0x{:08X}", path, GetLastError());
  unlock_and_close(vols);
  CloseHandle(disk);
  return 0;
}

ErrnoResult disk_rw_at(const std::string& path, void* buffer, uint64_t offset, uint64_t length,
                       bool read) {
  HANDLE h = open_rw(path);
  if (h == INVALID_HANDLE_VALUE) {
    spdlog::error("Failed to CreateFile {}: {}", path, GetLastError());
    return -kEacces;
  }
  // A fresh handle already stands at 0.
  if (offset != 0) {
    LONG high = static_cast<LONG>(offset >> 32);
    DWORD low = SetFilePointer(h, static_cast<LONG>(offset & 0xFFFFFFFF), &high, FILE_BEGIN);
    // SetFilePointer returns the low half and stores the high half: offset 0x100002000 is sent and
    // read back as high 1, low 0x2000. Comparing the whole position also catches a failed seek,
    // whose low half of 0xFFFFFFFF no sector-aligned offset has.
    const uint64_t at = (static_cast<uint64_t>(static_cast<DWORD>(high)) << 32) | low;
    if (at != offset) {
      spdlog::error("SetFilePointer failed. desired offset({}), actual offset({})", offset, at);
      CloseHandle(h);
      return -kEio;
    }
  }
  const DWORD len = static_cast<DWORD>(length);  // only the low 32 bits are used
  std::unique_ptr<uint8_t[]> bounce;
  void* io = buffer;
  DWORD size = len;
  if (len < kBounce) {
    // Zeroed so that a short write sends no stray memory: writing 512 bytes replaces 4096 on the
    // disk, the last 3584 with zeros.
    bounce.reset(new uint8_t[kBounce]());
    if (!read) std::memcpy(bounce.get(), buffer, len);
    io = bounce.get();
    size = kBounce;
  }
  DWORD done = 0;
  const BOOL ok =
      read ? ReadFile(h, io, size, &done, nullptr) : WriteFile(h, io, size, &done, nullptr);
  if (!ok) {
    DWORD e = GetLastError();
    if (read)
      spdlog::error("Failed to read offset({})-({})bytes => {}", offset, size, e);
    else
      spdlog::error("Failed to write offset({})-({})bytes => {}", offset, size, e);
    CloseHandle(h);
    return -kEio;
  }
  // Copies back only what was asked for, because the caller's buffer may be smaller than the 4096
  // bytes read.
  if (read && bounce) std::memcpy(buffer, bounce.get(), len);
  CloseHandle(h);
  return 0;
}

}  // namespace zolva
