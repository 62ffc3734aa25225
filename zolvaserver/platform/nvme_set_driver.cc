// set_nvme_driver: one controller's driver switch through SetupAPI and DiInstallDevice.
#include <spdlog/spdlog.h>
#include <strings.h>

#include <cstring>
#include <vector>

#include "w32/files.h"
#include "w32/setupapi.h"
#include "zolvaserver/platform/error_domain.h"
#include "zolvaserver/platform/nvme_bind.h"
#include "zolvaserver/platform/wide_text.h"

namespace zolva {

std::mutex nvme_bind_lock;

namespace {

std::string narrow(const w32::WCHAR* s) {
  return wide_to_utf8(s, w32::CP_UTF8);
}

bool same_text(const std::string& a, const std::string& b) {
  return strcasecmp(a.c_str(), b.c_str()) == 0;
}

}  // namespace

bool inf_is_inbox(const std::string& inf_path) {
  const size_t cut = inf_path.find_last_of("\\/");
  const std::string bare = cut == std::string::npos ? inf_path : inf_path.substr(cut + 1);
  return same_text(bare, kInboxInfName);
}

namespace {

// The device of the interface path in `set` (*info), its interface data opened and deleted
// again; 0, or -2 / -22 as set_nvme_driver answers.
int open_device(w32::HDEVINFO set, const w32::wstring& device_path, w32::SP_DEVINFO_DATA* info) {
  w32::SP_DEVICE_INTERFACE_DATA iface{};
  iface.cbSize = sizeof iface;
  if (!w32::SetupDiOpenDeviceInterfaceW(set, device_path.c_str(), 0, &iface)) {
    spdlog::error("SetupDiOpenDeviceInterface failed: {}", w32::GetLastError());
    return -kEnoent;
  }
  int result = 0;
  if (!w32::SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, nullptr, info) &&
      w32::GetLastError() != w32::ERROR_INSUFFICIENT_BUFFER) {
    spdlog::error("SetupDiGetDeviceInterfaceDetail failed: {}", w32::GetLastError());
    result = -kEinval;
  }
  w32::SetupDiDeleteDeviceInterfaceData(set, &iface);
  return result;
}

// The description of the device's current driver into *current; false when it cannot be read.
bool current_driver(w32::HDEVINFO set, w32::SP_DEVINFO_DATA* info, std::string* current) {
  std::vector<w32::BYTE> desc(8192, 0);
  w32::DEVPROPTYPE type = 0;
  if (!w32::SetupDiGetDevicePropertyW(set, info, &w32::DEVPKEY_Device_DriverDesc, &type,
                                      desc.data(), static_cast<w32::DWORD>(desc.size() - 2),
                                      nullptr, 0) ||
      type != w32::DEVPROP_TYPE_STRING) {
    spdlog::error("SetupDiGetDeviceProperty failed: {}", w32::GetLastError());
    return false;
  }
  *current = narrow(reinterpret_cast<const w32::WCHAR*>(desc.data()));
  return true;
}

// The compatible driver to install (the product's for a bind, the inbox one for an unbind)
// into *chosen, from the driver list built for the device: 1 found, 0 none, -22 when a
// driver's details cannot be read.
int find_driver(w32::HDEVINFO set, w32::SP_DEVINFO_DATA* info, bool bind,
                w32::SP_DRVINFO_DATA_W* chosen) {
  for (w32::DWORD i = 0;; ++i) {
    w32::SP_DRVINFO_DATA_W drv{};
    drv.cbSize = sizeof drv;
    if (!w32::SetupDiEnumDriverInfoW(set, info, w32::SPDIT_COMPATDRIVER, i, &drv)) return 0;
    w32::DWORD need = 0;
    w32::SetupDiGetDriverInfoDetailW(set, info, &drv, nullptr, 0, &need);
    std::vector<w32::BYTE> buf(std::max<size_t>(need, sizeof(w32::SP_DRVINFO_DETAIL_DATA_W)), 0);
    auto* detail = reinterpret_cast<w32::SP_DRVINFO_DETAIL_DATA_W*>(buf.data());
    detail->cbSize = sizeof(w32::SP_DRVINFO_DETAIL_DATA_W);
    if (!w32::SetupDiGetDriverInfoDetailW(set, info, &drv, detail,
                                          static_cast<w32::DWORD>(buf.size()), nullptr)) {
      spdlog::error("SetupDiGetDriverInfoDetail failed: {}", w32::GetLastError());
      return -kEinval;
    }
    const std::string description = narrow(drv.Description);
    const std::string inf = narrow(detail->InfFileName);
    spdlog::debug("Compat Driver: {}", description);
    // The inbox driver is recognised by its INF file's bare name, wherever Windows lives.
    if (bind ? same_text(description, kZolvaDriverDesc) : inf_is_inbox(inf)) {
      *chosen = drv;
      return 1;
    }
  }
}

// Moves the device to the driver of the wanted side when it is not there yet: 0, or -19 / -22
// as set_nvme_driver answers.
int switch_driver(w32::HDEVINFO set, w32::SP_DEVINFO_DATA* info, bool bind) {
  std::string current;
  if (!current_driver(set, info, &current)) return -kEinval;
  const bool bound = same_text(current, kZolvaDriverDesc);
  spdlog::debug("Current driver '{}'; zolva_binded={}, {}", current, bound,
                bind ? "bind to zolva" : "unbind from zolva");
  if (bound == bind) {
    spdlog::debug("Driver already binded");
    return 0;
  }
  if (!w32::SetupDiBuildDriverInfoList(set, info, w32::SPDIT_COMPATDRIVER)) {
    spdlog::error("SetupDiBuildDriverInfoList failed: {}", w32::GetLastError());
    return -kEinval;
  }
  int result = 0;
  w32::SP_DRVINFO_DATA_W chosen{};
  const int found = find_driver(set, info, bind, &chosen);
  if (found < 0) {
    result = found;
  } else if (found == 0) {
    // Nothing was installed: a bind that did not happen is a failure; an unbind leaves the
    // controller where it is and reports that nothing was to be done.
    if (bind) {
      spdlog::error("No compatible driver '{}' to bind to", kZolvaDriverDesc);
      result = -kEnodev;
    }
  } else {
    spdlog::debug("Set driver to {}", narrow(chosen.Description));
    w32::BOOL reboot = w32::FALSE;
    if (!w32::DiInstallDevice(nullptr, set, info, &chosen, 0, &reboot)) {
      spdlog::error("DiInstallDevice failed: {}", w32::GetLastError());
      result = -kEinval;
    } else if (reboot) {
      spdlog::info("Please reboot to finish!!!\n");
    }
  }
  w32::SetupDiDestroyDriverInfoList(set, info, w32::SPDIT_COMPATDRIVER);
  return result;
}

}  // namespace

int set_nvme_driver(const w32::wstring& device_path, bool bind) {
  w32::HDEVINFO set = w32::SetupDiCreateDeviceInfoList(nullptr, nullptr);
  if (set == w32::INVALID_HANDLE_VALUE) {
    spdlog::error("SetupDiCreateDeviceInfoList failed: {}", w32::GetLastError());
    spdlog::debug("Setting driver failed");
    return -kEnoent;
  }
  w32::SP_DEVINFO_DATA info{};
  info.cbSize = sizeof info;
  int result = open_device(set, device_path, &info);
  if (result == 0) result = switch_driver(set, &info, bind);
  spdlog::debug(result < 0 ? "Setting driver failed" : "Setting driver done");
  w32::SetupDiDestroyDeviceInfoList(set);
  return result;
}

}  // namespace zolva
