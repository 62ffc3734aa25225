/*
 * Lists disks, reads their numbers and capacity, positions handles, and swaps the driver of
 * matching storage adapters. For the list, EnumPhysicalDrives splits the configuration manager's
 * interface paths and hands them one by one to QueryPhysicalDriveByName, which opens the path and
 * lets QueryPhysicalDriveByHandle ask for the number. For the swap, FindAndUnbindDriver walks the
 * adapters and passes a match, with its device set, to UnbindDriverByDevice, which picks a
 * replacement and installs it through DiInstallDevice. The last error belongs to the thread, so it
 * is turned into a WinError before another call can replace it.
 */
#include "zolvactl/restore/windowslib.h"

#include <fmt/format.h>
#include <strings.h>

#include <cstring>

#include "w32/cfgmgr.h"
#include "w32/device_io.h"
#include "w32/files.h"
#include "w32/library.h"
#include "w32/setupapi_ex.h"
#include "w32/storage.h"
#include "w32/text.h"
#include "zolvactl/restore/win_error.h"

namespace zolvactl::restore {
namespace {

constexpr w32::DWORD kDiidFlagShowSearchUi = 1;  // DIIDFLAG_SHOWSEARCHUI
constexpr w32::UINT kCpUtf8 = 65001;

w32::wstring Widen(const std::string& text) {
  // The first call passes no buffer and returns the length needed, the second fills it. The byte
  // count is passed explicitly, so no terminator is counted; empty input or a failed conversion
  // gives n = 0 and an empty result.
  int n =
      w32::MultiByteToWideChar(kCpUtf8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  w32::wstring out(static_cast<size_t>(n > 0 ? n : 0), W('\0'));
  if (n > 0)
    w32::MultiByteToWideChar(kCpUtf8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string Narrow(const w32::WCHAR* text, size_t chars) {
  int n = w32::WideCharToMultiByte(kCpUtf8, 0, text, static_cast<int>(chars), nullptr, 0, nullptr,
                                   nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0)
    w32::WideCharToMultiByte(kCpUtf8, 0, text, static_cast<int>(chars), out.data(), n, nullptr,
                             nullptr);
  return out;
}

std::string Narrow(const w32::WCHAR* text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return Narrow(text, n);
}

WinError LastError() {
  w32::DWORD e = w32::GetLastError();
  // A failed call that left no error number becomes ERROR_GEN_FAILURE (31), because WinError
  // treats 0 as success and the caller would miss the failure.
  return WinError{e != 0 ? e : w32::ERROR_GEN_FAILURE};
}

bool SameText(const std::string& a, const std::string& b) {
  return strcasecmp(a.c_str(), b.c_str()) == 0;
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

using DiInstallDeviceFn = w32::BOOL (*)(w32::HWND, w32::HDEVINFO, w32::SP_DEVINFO_DATA*,
                                        w32::SP_DRVINFO_DATA_W*, w32::DWORD, w32::BOOL*);

// newdev.dll's function; resolved once, a failure is tried again next time.
DiInstallDeviceFn ResolveDiInstallDevice(WinError* err) {
  static DiInstallDeviceFn resolved = nullptr;
  if (resolved != nullptr) return resolved;
  // The search is limited to the System32 folder, so a newdev.dll beside the program or in the
  // current directory is not picked up.
  w32::HMODULE lib =
      w32::LoadLibraryExW(W("newdev.dll"), nullptr, w32::LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (lib == nullptr) {
    *err = LastError();
    return nullptr;
  }
  w32::FARPROC proc = w32::GetProcAddress(lib, "DiInstallDevice");
  if (proc == nullptr) {
    *err = LastError();
    // The error is already saved, since FreeLibrary may change the last error.
    w32::FreeLibrary(lib);
    return nullptr;
  }
  // The library stays loaded for the life of the process, as the function is kept.
  // Through the generic function type: FARPROC takes no arguments, the real one does.
  resolved = reinterpret_cast<DiInstallDeviceFn>(reinterpret_cast<void (*)()>(proc));
  return resolved;
}

}  // namespace

std::string WinError::text() const {
  return WinErrorText(code);
}

WinError EnumPhysicalDrives(std::vector<std::string>* names) {
  names->clear();
  w32::ULONG length = 0;
  w32::GUID disk_class = w32::GUID_DEVINTERFACE_DISK;  // the calls take a GUID*, not const
  w32::CONFIGRET cr = w32::CM_Get_Device_Interface_List_SizeW(
      &length, &disk_class, nullptr, w32::CM_GET_DEVICE_INTERFACE_LIST_PRESENT);
  if (cr != w32::CR_SUCCESS) return WinError{w32::CM_MapCrToWin32Err(cr, w32::ERROR_GEN_FAILURE)};
  w32::wstring list(length, W('\0'));
  if (length > 0) {
    cr = w32::CM_Get_Device_Interface_ListW(&disk_class, nullptr, list.data(), length,
                                            w32::CM_GET_DEVICE_INTERFACE_LIST_PRESENT);
    if (cr != w32::CR_SUCCESS) return WinError{w32::CM_MapCrToWin32Err(cr, w32::ERROR_GEN_FAILURE)};
  }
  // The list holds zero-terminated paths back to back, closed by an extra zero. For paths A and B
  // it is A 0 B 0 0: at goes 0, 2, 4, and the zero at 4 ends the loop.
  for (size_t at = 0; at < list.size() && list[at] != 0;) {
    size_t end = list.find(W('\0'), at);
    if (end == w32::wstring::npos) end = list.size();
    std::string path = Narrow(list.data() + at, end - at);
    std::string name;
    // A WinError is true on failure, so the name is added when the query succeeded, and a failing
    // disk does not stop the scan.
    if (!QueryPhysicalDriveByName(path, &name)) names->push_back(name);
    at = end + 1;
  }
  return {};
}

WinError QueryPhysicalDriveByName(const std::string& device_path, std::string* name) {
  w32::wstring wide = Widen(device_path);
  w32::HANDLE h = w32::CreateFileW(wide.c_str(), w32::GENERIC_READ,
                                   w32::FILE_SHARE_READ | w32::FILE_SHARE_WRITE, nullptr,
                                   w32::OPEN_EXISTING, 0, nullptr);
  if (h == w32::INVALID_HANDLE_VALUE) {
    WinError err = LastError();
    fmt::print(stdout, "CreateFile() failed, errmsg = {}\n", err.text());
    return err;
  }
  WinError err = QueryPhysicalDriveByHandle(h, name);
  w32::CloseHandle(h);
  return err;
}

WinError QueryPhysicalDriveByHandle(w32::HANDLE handle, std::string* name) {
  w32::STORAGE_DEVICE_NUMBER number{};
  w32::DWORD returned = 0;
  if (!w32::DeviceIoControl(handle, w32::IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number,
                            sizeof number, &returned, nullptr))
    return LastError();
  *name = fmt::format("\\\\.\\PhysicalDrive{}", number.DeviceNumber);
  return {};
}

WinError QueryDiskSizeByHandle(w32::HANDLE handle, DiskSize* size) {
  w32::STORAGE_READ_CAPACITY capacity{};
  capacity.Version = sizeof capacity;
  w32::DWORD returned = 0;
  if (!w32::DeviceIoControl(handle, w32::IOCTL_STORAGE_READ_CAPACITY, nullptr, 0, &capacity,
                            sizeof capacity, &returned, nullptr)) {
    WinError err = LastError();
    fmt::print(stdout, "IOCTL_STORAGE_READ_CAPACITY failed. errmsg={}\n", err.text());
    return err;
  }
  size->block_count = static_cast<uint64_t>(capacity.NumberOfBlocks.QuadPart);
  size->block_length = capacity.BlockLength;
  return {};
}

WinError SeekFile(w32::HANDLE handle, uint64_t offset) {
  // The offset is split into two 32-bit halves: 0x100000200 gives high = 1 and low = 0x200. The
  // call also writes the new position's upper half back into high.
  w32::LONG high = static_cast<w32::LONG>(offset >> 32);
  // 0xFFFFFFFF is both the failure value and a valid low half, as for offset 0x1FFFFFFFF. Clearing
  // the last error first lets the test below tell them apart: a nonzero error means failure.
  w32::SetLastError(0);
  w32::DWORD low = w32::SetFilePointer(handle, static_cast<w32::LONG>(offset & 0xFFFFFFFFu), &high,
                                       w32::FILE_BEGIN);
  if (low == w32::INVALID_SET_FILE_POINTER && w32::GetLastError() != 0) return LastError();
  return {};
}

void FindAndUnbindDriver(const std::string& driver_description) {
  w32::HDEVINFO set = w32::SetupDiGetClassDevsExW(
      &w32::GUID_DEVINTERFACE_STORAGEPORT, nullptr, nullptr,
      w32::DIGCF_PRESENT | w32::DIGCF_DEVICEINTERFACE, nullptr, nullptr, nullptr);
  if (set == w32::INVALID_HANDLE_VALUE) {
    fmt::print(stdout, "SetupDiGetClassDevsEx() failed, err={}\n", LastError().text());
    return;
  }
  for (w32::DWORD index = 0;; ++index) {
    w32::SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    // A failed call ends the loop whatever its cause. The normal end is told from a real error by
    // the words "no more" in the system's message, and then nothing is printed.
    if (!w32::SetupDiEnumDeviceInfo(set, index, &device)) {
      std::string text = LastError().text();
      if (Lower(text).find("no more") == std::string::npos)
        fmt::print(stdout, "SetupDiEnumDeviceInfo() failed. err={}\n", text);
      break;
    }
    w32::DEVPROPTYPE type = 0;
    w32::DWORD need = 0;
    std::vector<w32::BYTE> buffer(512);
    bool ok = w32::SetupDiGetDevicePropertyW(set, &device, &w32::DEVPKEY_Device_DriverDesc, &type,
                                             buffer.data(), static_cast<w32::DWORD>(buffer.size()),
                                             &need, 0);
    // The first try has 512 bytes; a longer description reports its size in need and is read again
    // into a buffer of that size.
    if (!ok && w32::GetLastError() == w32::ERROR_INSUFFICIENT_BUFFER && need > buffer.size()) {
      buffer.assign(need, 0);
      ok = w32::SetupDiGetDevicePropertyW(set, &device, &w32::DEVPKEY_Device_DriverDesc, &type,
                                          buffer.data(), need, &need, 0);
    }
    if (!ok) {
      fmt::print(stdout, "SetupDiGetDeviceProperty() failed. err={}\n", LastError().text());
      continue;
    }
    // Two bytes make one UTF-16 unit, so 512 bytes give 256 units. The buffer started as zeros, so
    // the text ends at its terminator and the unused tail is dropped by c_str.
    w32::wstring wide(buffer.size() / 2, W('\0'));
    std::memcpy(wide.data(), buffer.data(), wide.size() * 2);
    std::string description = Narrow(wide.c_str());
    if (SameText(description, driver_description))
      UnbindDriverByDevice(set, &device, driver_description);
  }
  w32::SetupDiDestroyDeviceInfoList(set);
}

// Builds the list of drivers compatible with the device, takes the first whose description differs
// from the given one and installs it. When the list has no such driver, the device is left as it
// is. Once built, the driver list is destroyed before returning.
void UnbindDriverByDevice(w32::HDEVINFO set, w32::SP_DEVINFO_DATA* device,
                          const std::string& driver_description) {
  if (!w32::SetupDiBuildDriverInfoList(set, device, w32::SPDIT_COMPATDRIVER)) {
    fmt::print(stdout, "SetupDiBuildDriverInfoList() failed, err={}\n", LastError().text());
    return;
  }
  w32::SP_DRVINFO_DATA_V2_W driver{};
  bool found = false;
  for (w32::DWORD index = 0;; ++index) {
    std::memset(&driver, 0, sizeof driver);
    driver.cbSize = sizeof driver;
    if (!w32::SetupDiEnumDriverInfoW(set, device, w32::SPDIT_COMPATDRIVER, index, &driver)) break;
    if (!SameText(Narrow(driver.Description), driver_description)) {
      found = true;
      break;
    }
  }
  if (found) {
    bool reboot = false;
    if (WinError err = DiInstallDevice(set, device, &driver, kDiidFlagShowSearchUi, &reboot))
      fmt::print(stdout, "DiInstallDevice() failed. errmsg={}\n", err.text());
  }
  w32::SetupDiDestroyDriverInfoList(set, device, w32::SPDIT_COMPATDRIVER);
}

WinError DiInstallDevice(w32::HDEVINFO set, w32::SP_DEVINFO_DATA* device,
                         w32::SP_DRVINFO_DATA_W* driver, uint32_t flags, bool* reboot_needed) {
  WinError err;
  DiInstallDeviceFn install = ResolveDiInstallDevice(&err);
  if (install == nullptr) return err;
  w32::BOOL reboot = w32::FALSE;
  // BOOL reads the opposite way from WinError: zero is the failure. reboot_needed is left
  // untouched then.
  if (!install(nullptr, set, device, driver, flags, &reboot)) return LastError();
  *reboot_needed = reboot != w32::FALSE;
  return {};
}

}  // namespace zolvactl::restore
