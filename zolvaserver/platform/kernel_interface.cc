// Finding and opening the kernel driver's control interface.
#include <spdlog/spdlog.h>

#include <set>
#include <string>

#include "w32/files.h"
#include "w32/setupapi.h"
#include "zolvaserver/platform/kernel_ioctl.h"
#include "zolvaserver/platform/wide_text.h"

namespace zolva {

std::shared_ptr<ZolvaHandle> OpenKernelInterface() {
  // A set, so a path reported twice is tried once; it also makes the order of the attempts below
  // follow the path text, not the enumeration.
  std::set<w32::wstring> paths;
  w32::HDEVINFO set = w32::SetupDiGetClassDevsW(&GUID_DEVINTERFACE_ZOLVA, nullptr, nullptr,
                                                w32::DIGCF_PRESENT | w32::DIGCF_DEVICEINTERFACE);
  if (set != w32::INVALID_HANDLE_VALUE) {
    for (w32::DWORD index = 0;; ++index) {
      w32::SP_DEVINFO_DATA info{};
      // SetupAPI checks cbSize to identify the structure version, so it must be set before the
      // call.
      info.cbSize = sizeof info;
      if (!w32::SetupDiEnumDeviceInfo(set, index, &info)) break;
      w32::SP_DEVICE_INTERFACE_DATA iface{};
      iface.cbSize = sizeof iface;
      // Member index 0 is fixed: one interface per device is looked at. A failure skips this
      // device and the loop goes on with the next index.
      if (!w32::SetupDiEnumDeviceInterfaces(set, &info, &GUID_DEVINTERFACE_ZOLVA, 0, &iface)) {
        spdlog::error("SetupDiEnumDeviceInterfaces failed");
        continue;
      }
      if (!(iface.Flags & w32::SPINT_ACTIVE)) {
        spdlog::debug("Skip inactive interface");
        continue;
      }
      w32::DWORD need = 0;
      // The first call only asks for the size, because the path at the end of the record varies in
      // length; the second call fills the buffer.
      w32::SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &need, nullptr);
      auto* detail = static_cast<w32::SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(w32::GlobalAlloc(
          w32::GPTR, need ? need : sizeof(w32::SP_DEVICE_INTERFACE_DETAIL_DATA_W)));
      if (!detail) {
        spdlog::error("Failed to alloc memory for detailed interface data");
        continue;
      }
      // This is the size of the fixed structure, not of the allocation; SetupAPI rejects the call
      // otherwise.
      detail->cbSize = sizeof(w32::SP_DEVICE_INTERFACE_DETAIL_DATA_W);
      if (!w32::SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, need, nullptr, nullptr)) {
        spdlog::debug("SetupDiGetDeviceInterfaceDetail failed");
      } else {
        // Copied out, since detail is freed at the end of this pass.
        w32::wstring path(detail->DevicePath);
        spdlog::debug("found path: {}", wide_to_utf8(path.c_str(), w32::CP_UTF8));
        paths.insert(path);
      }
      w32::GlobalFree(detail);
    }
    w32::SetupDiDestroyDeviceInfoList(set);
  }
  if (paths.empty()) {
    // No interface to open: the last error would only be the enumeration's end (259).
    spdlog::error("The zolva kernel driver is not installed: no device interface of its class");
    return nullptr;
  }
  for (const auto& path : paths) {
    // The first path that opens wins, and the returned object takes over the handle. The
    // overlapped flag is needed because KernelIoctl passes an OVERLAPPED and waits on it.
    w32::HANDLE h = w32::CreateFileW(path.c_str(), w32::GENERIC_READ | w32::GENERIC_WRITE,
                                     w32::FILE_SHARE_READ | w32::FILE_SHARE_WRITE, nullptr,
                                     w32::OPEN_EXISTING, w32::FILE_FLAG_OVERLAPPED, nullptr);
    if (h != w32::INVALID_HANDLE_VALUE) return std::make_shared<ZolvaWinHandle>(h);
  }
  spdlog::error("Failed to CreateFile: {}", w32::GetLastError());
  return nullptr;
}

}  // namespace zolva
