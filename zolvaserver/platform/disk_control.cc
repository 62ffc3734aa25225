/*
 * Sends single control requests to disks and reports the outcome as values instead of exceptions.
 * The two functions that take a path open the disk, send one request and close the handle before
 * they return; disk_number_and_capacity works on a handle that its caller opened and still has to
 * close. No state is kept between calls.
 */
#include "zolvaserver/platform/disk_control.h"

#include <spdlog/spdlog.h>

#include "w32/w32.h"

namespace zolva {

std::string physical_drive_path_of(const std::string& path) {
  w32::HANDLE h = w32::CreateFileA(path.c_str(), w32::GENERIC_READ,
                                   w32::FILE_SHARE_READ | w32::FILE_SHARE_WRITE, nullptr,
                                   w32::OPEN_EXISTING, 0, nullptr);
  if (h == w32::INVALID_HANDLE_VALUE) {
    spdlog::debug("Failed to open devpath[{}] LastError={}", path, w32::GetLastError());
    return {};
  }
  w32::STORAGE_DEVICE_NUMBER number{};
  w32::DWORD returned = 0;
  const bool ok = w32::DeviceIoControl(h, w32::IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number,
                                       sizeof number, &returned, nullptr) != 0;
  // Read before CloseHandle, which may change the thread's last error; the value has meaning only
  // when the request failed.
  const w32::DWORD error = w32::GetLastError();
  w32::CloseHandle(h);
  if (!ok) {
    spdlog::debug("Failed to get drive number. LastError={}", error);
    return {};
  }
  // Device number 3 gives \\.\PHYSICALDRIVE3.
  return "\\\\.\\PHYSICALDRIVE" + std::to_string(number.DeviceNumber);
}

DiskControlResult disk_control(const std::string& path, w32::DWORD code, void* in,
                               w32::DWORD in_len) {
  w32::HANDLE h = w32::CreateFileA(path.c_str(), w32::GENERIC_READ | w32::GENERIC_WRITE,
                                   w32::FILE_SHARE_READ | w32::FILE_SHARE_WRITE, nullptr,
                                   w32::OPEN_EXISTING, 0, nullptr);
  if (h == w32::INVALID_HANDLE_VALUE) return {DiskStep::kOpen, w32::GetLastError()};
  // Starts as success and is changed only by a failed request, whose error is taken before the
  // handle is closed.
  DiskControlResult result;
  w32::DWORD returned = 0;
  if (!w32::DeviceIoControl(h, code, in, in_len, nullptr, 0, &returned, nullptr))
    result = {DiskStep::kControl, w32::GetLastError()};
  w32::CloseHandle(h);
  return result;
}

DiskNumberAndCapacity disk_number_and_capacity(w32::HANDLE h) {
  DiskNumberAndCapacity out;
  w32::STORAGE_DEVICE_NUMBER number{};
  w32::STORAGE_READ_CAPACITY capacity{};
  capacity.Version = sizeof capacity;
  w32::DWORD returned = 0;
  // The second request is sent only after the first succeeded, so the last error belongs to
  // whichever one failed. On failure the number and capacity in the result stay 0.
  if (!w32::DeviceIoControl(h, w32::IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number,
                            sizeof number, &returned, nullptr) ||
      !w32::DeviceIoControl(h, w32::IOCTL_STORAGE_READ_CAPACITY, nullptr, 0, &capacity,
                            sizeof capacity, &returned, nullptr)) {
    out.result = {DiskStep::kControl, w32::GetLastError()};
    return out;
  }
  out.device_number = number.DeviceNumber;
  out.block_length = capacity.BlockLength;
  out.block_count = static_cast<uint64_t>(capacity.NumberOfBlocks.QuadPart);
  return out;
}

}  // namespace zolva
