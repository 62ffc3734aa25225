/*
 * Finds a device's NUMA node by opening its path, querying the handle and closing it again on
 * success and failure alike.
 */
#include "zolvaserver/platform/numa.h"

#include <spdlog/spdlog.h>

#include "w32/w32.h"
#include "zolvaserver/platform/wide_text.h"

namespace zolva {

WinResult get_dev_numa_node(const std::string& path, int32_t& node) {
  // Set first, so both failure returns leave -1; error 2, for example, returns -2.
  node = -1;
  const w32::wstring wide = utf8_to_wide(path.c_str(), w32::CP_UTF8);
  w32::HANDLE h = w32::CreateFileW(wide.c_str(), w32::GENERIC_READ | w32::GENERIC_WRITE,
                                   w32::FILE_SHARE_READ | w32::FILE_SHARE_WRITE, nullptr,
                                   w32::OPEN_EXISTING, w32::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == w32::INVALID_HANDLE_VALUE) {
    w32::DWORD error = w32::GetLastError();
    spdlog::error("Failed to CreateFile {}: {}", path, error);
    return -static_cast<int>(error);
  }
  w32::USHORT number = 0;
  if (!w32::GetNumaNodeNumberFromHandle(h, &number)) {
    // Saved before CloseHandle, which may change the last error.
    w32::DWORD error = w32::GetLastError();
    w32::CloseHandle(h);
    return -static_cast<int>(error);
  }
  node = number;
  w32::CloseHandle(h);
  return 0;
}

}  // namespace zolva
