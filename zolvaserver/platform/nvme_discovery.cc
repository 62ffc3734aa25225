/*
 * Finds NVMe controllers through SetupAPI and tells them apart by the NQN from their Identify
 * data. zolva_os_nvme_list collects the storage-port paths of one driver, zolva_os_nvme_get_info
 * opens a path and reads the drive, and zolva_os_nvme_get_devpath joins the two to turn an NQN
 * into a path. The lookups of PCI address, slot address and NUMA node start from that path. Device
 * properties of a single path are read through OpenedInterface, which owns the SetupAPI set. No
 * lookup result is cached, so each NQN search enumerates and identifies again.
 */
#include "zolvaserver/platform/nvme_discovery.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstring>
#include <memory>
#include <regex>
#include <vector>

#include "w32/w32.h"
#include "zolvaserver/platform/device_text.h"
#include "zolvaserver/platform/error_domain.h"
#include "zolvaserver/platform/kernel_ioctl.h"
#include "zolvaserver/platform/numa.h"
#include "zolvaserver/platform/nvme_admin.h"
#include "zolvaserver/platform/wide_text.h"

namespace zolva {
namespace {

using namespace w32;

// The wide form of kZolvaDriverDesc in nvme_bind.h. The two have to stay equal, or bound
// controllers are no longer found.
constexpr w32::WCHAR kBoundDesc[] = W("Zolva NVMe Controller");
constexpr w32::WCHAR kInboxInf[] = W("stornvme.inf");

std::string rtrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Text of a fixed field up to its first NUL.
std::string field(const uint8_t* p, size_t n) {
  size_t len = 0;
  while (len < n && p[len]) ++len;
  return std::string(reinterpret_cast<const char*>(p), len);
}

// `buf` needs room for at least one WCHAR. Its last two bytes are kept from the call and stay
// zero, so the text is terminated whatever the driver stored. A property of another type counts as
// a failure.
bool read_string_property(HDEVINFO set, SP_DEVINFO_DATA* info, const DEVPROPKEY& key,
                          std::vector<uint8_t>& buf) {
  DEVPROPTYPE type = 0;
  std::fill(buf.begin(), buf.end(), 0);
  if (!SetupDiGetDevicePropertyW(set, info, &key, &type, buf.data(),
                                 static_cast<DWORD>(buf.size() - 2), nullptr, 0))
    return false;
  return type == DEVPROP_TYPE_STRING;
}

// The UTF-8 device path of an interface, or empty with the detail failure logged.
std::string interface_path(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* iface, bool* alloc_failed) {
  // The first call is expected to fail and serves to learn the size in bytes; the second fills the
  // buffer.
  DWORD need = 0;
  SetupDiGetDeviceInterfaceDetailW(set, iface, nullptr, 0, &need, nullptr);
  // GPTR zeroes the block, so the 4 extra bytes also end the path.
  auto* detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(GlobalAlloc(GPTR, need + 4));
  if (!detail) {
    *alloc_failed = true;
    return {};
  }
  // cbSize is the size of the fixed structure, not of the allocation; SetupAPI rejects other
  // values.
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
  std::string path;
  if (SetupDiGetDeviceInterfaceDetailW(set, iface, detail, need + 4, nullptr, nullptr))
    path = wide_to_utf8(detail->DevicePath, CP_UTF8);
  GlobalFree(detail);
  return path;
}

// A set holding the device of one interface path. Results as in the Failure handling table.
struct OpenedInterface {
  // Owned by this struct and destroyed with it. A copy would destroy the set twice, so pass it by
  // reference.
  HDEVINFO set = INVALID_HANDLE_VALUE;
  SP_DEVINFO_DATA info{};
  ~OpenedInterface() {
    if (set != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(set);
  }
};

// Expects a fresh `o`, since an earlier set would be overwritten and leaked. The set is stored
// before the other steps, so the early returns leave its release to the destructor.
ErrnoResult open_interface(const std::string& path, OpenedInterface& o) {
  o.set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
  if (o.set == INVALID_HANDLE_VALUE) {
    spdlog::error("SetupDiCreateDeviceInfoList failed: {}", GetLastError());
    return -kEnoent;
  }
  SP_DEVICE_INTERFACE_DATA iface{};
  iface.cbSize = sizeof(iface);
  const w32::wstring wide = utf8_to_wide(path.c_str(), CP_UTF8);
  if (!SetupDiOpenDeviceInterfaceW(o.set, wide.c_str(), 0, &iface)) {
    spdlog::error("SetupDiOpenDeviceInterface failed: {}", GetLastError());
    return -kEnoent;
  }
  o.info.cbSize = sizeof(o.info);
  DWORD need = 0;
  // Called without a detail buffer because only `info` is wanted. Windows fills it even though the
  // call then fails with ERROR_INSUFFICIENT_BUFFER, so that one error counts as success.
  if (!SetupDiGetDeviceInterfaceDetailW(o.set, &iface, nullptr, 0, &need, &o.info) &&
      GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    spdlog::error("SetupDiGetDeviceInterfaceDetail failed: {}", GetLastError());
    return -kEinval;
  }
  return 0;
}

}  // namespace

// Bits 24 and up hold the domain, then one byte each for bus, device and function. 0x00010300
// gives "00000:01:03.0".
std::string pci_address_text(PciAddress a) {
  return fmt::format("{:05x}:{:02x}:{:02x}.{:x}", (a >> 24) & 0x1FFFF, (a >> 16) & 0xFF,
                     (a >> 8) & 0xFF, a & 0xFF);
}

// Adds to `paths` without clearing it. When no device set can be had, the result is 0 with nothing
// added, so callers see an empty machine and not an error.
ErrnoResult zolva_os_nvme_list(std::set<std::string>& paths, bool bound) {
  HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_STORAGEPORT, nullptr, nullptr,
                                      DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return 0;
  std::vector<uint8_t> desc(4096 + 2), inf(4096 + 2);
  SP_DEVINFO_DATA info{};
  info.cbSize = sizeof(info);
  for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &info); ++i) {
    if (!read_string_property(set, &info, DEVPKEY_Device_DriverDesc, desc) ||
        !read_string_property(set, &info, DEVPKEY_Device_DriverInfPath, inf))
      continue;
    const auto* d = reinterpret_cast<const WCHAR*>(desc.data());
    const auto* f = reinterpret_cast<const WCHAR*>(inf.data());
    // Bound controllers are known by the driver description, inbox ones by the INF name. A
    // controller running some third driver matches neither and appears in neither list.
    if (bound ? lstrcmpiW(d, kBoundDesc) != 0 : lstrcmpiW(f, kInboxInf) != 0) continue;
    SP_DEVICE_INTERFACE_DATA iface{};
    iface.cbSize = sizeof(iface);
    if (!SetupDiEnumDeviceInterfaces(set, &info, &GUID_DEVINTERFACE_STORAGEPORT, 0, &iface)) {
      spdlog::error("SetupDiEnumDeviceInterfaces failed");
      continue;
    }
    if (!(iface.Flags & SPINT_ACTIVE)) {
      spdlog::debug("Skip inactive interface");
      continue;
    }
    // Tells a failed allocation from a failed detail call, as both give an empty path.
    bool alloc_failed = false;
    std::string path = interface_path(set, &iface, &alloc_failed);
    if (alloc_failed) {
      spdlog::error("Failed to alloc memory for detailed interface data");
      continue;
    }
    if (path.empty()) {
      spdlog::debug("SetupDiGetDeviceInterfaceDetail failed");
      continue;
    }
    paths.insert(path);
  }
  SetupDiDestroyDeviceInfoList(set);
  return 0;
}

// Takes the drive's own NQN at byte 768, or builds one when that is blank or the version at byte
// 80 is zero. Vendor bytes 86 80 and subsystem vendor bytes 4d 14 give
// "nqn.2014.08.org.nvmexpress:8086144d", followed by serial and model.
std::string nvme_nqn_from_identify(const uint8_t* id) {
  std::string nqn = rtrim(field(id + 768, 256));
  uint32_t version;
  std::memcpy(&version, id + 80, 4);
  if (nqn.empty() || version == 0) {
    const uint16_t vid = static_cast<uint16_t>(id[0] | id[1] << 8);
    const uint16_t ssvid = static_cast<uint16_t>(id[2] | id[3] << 8);
    std::string built = fmt::format("nqn.2014.08.org.nvmexpress:{:04x}{:04x}", vid, ssvid);
    built.append(reinterpret_cast<const char*>(id + 4), 20);   // serial, padding kept
    built.append(reinterpret_cast<const char*>(id + 24), 40);  // model
    // field() ends at the first NUL, so a serial padded with NULs also cuts off the model. The NQN
    // is matched as text, so another padding rule would change the names of such drives.
    nqn = rtrim(field(reinterpret_cast<const uint8_t*>(built.data()), built.size()));
  }
  return utf8_or_replaced(nqn);
}

ErrnoResult zolva_os_nvme_get_info(const std::string& path, std::string& nqn, std::string& model,
                                   std::string& serial, std::string& firmware, uint64_t& size,
                                   std::string& transport, NVMeCtrlCaps* caps) {
  // Done before the open, so `caps` holds a defined value on the failure paths too.
  if (caps) {
    std::memset(caps, 0, sizeof(*caps));
    caps->words[4] = kNvmeCapsAbsent;
  }
  WinResult open_error = 0;
  HANDLE h = open_nvme_path(path, &open_error);
  if (h == INVALID_HANDLE_VALUE) return errno_result_of_windows(win_error_of(open_error));
  std::unique_ptr<uint8_t[]> id(new uint8_t[4096]());
  ErrnoResult rc = 0;
  rc = nvme_identify_controller(h, id.get());
  if (rc < 0) {
    CloseHandle(h);
    return rc;
  }
  // The strings have to be taken out now, because the namespace data overwrites the same buffer.
  // If that second command fails, they are already set while `size` is untouched.
  nqn = nvme_nqn_from_identify(id.get());
  // The fixed fields as the drive gives them (blank padding kept), bytes that are no text
  // replaced.
  model = utf8_or_replaced({reinterpret_cast<const char*>(id.get() + 24), 40});
  serial = utf8_or_replaced({reinterpret_cast<const char*>(id.get() + 4), 20});
  firmware = utf8_or_replaced({reinterpret_cast<const char*>(id.get() + 64), 8});
  transport = "pcie";
  rc = nvme_identify_namespace(h, 1, id.get());
  if (rc < 0) {
    spdlog::error("Failed to identify {} ns: {}", path, rc);
    CloseHandle(h);
    return rc;
  }
  uint64_t blocks;
  std::memcpy(&blocks, id.get(), 8);
  // The low four bits pick one of the 4-byte format entries from byte 128 on, and byte 2 of the
  // entry is the block size as a power of two. Format 1 reads byte 134; a value of 12 there with
  // 2^24 blocks gives 64 GiB.
  const uint8_t format = id[26] & 0xF;
  uint32_t shift = id[128 + 4 * format + 2];
  // A drive that reports no block size is taken to have 512-byte blocks.
  if (shift == 0) shift = 9;
  // Shifting a 64-bit value by 64 or more is undefined in C++, so such a format gives size 0.
  size = shift < 64 ? blocks << shift : 0;
  CloseHandle(h);
  return 0;
}

// Identifies the listed drives in path order until one matches, so each call costs device I/O.
// `path` is written on a match only.
ErrnoResult zolva_os_nvme_get_devpath(const std::string& nqn_in, std::string& path, bool bound) {
  // nvme_nqn_from_identify strips trailing blanks, so the searched name has to lose them too.
  const std::string nqn = rtrim(nqn_in);
  std::set<std::string> paths;
  ErrnoResult rc = zolva_os_nvme_list(paths, bound);
  if (rc < 0) {
    spdlog::error("zolva_os_nvme_list failed: {}", rc);
    return rc;
  }
  for (const auto& p : paths) {
    std::string n, model, serial, fw, transport;
    uint64_t size = 0;
    rc = zolva_os_nvme_get_info(p, n, model, serial, fw, size, transport);
    if (rc < 0) {
      spdlog::debug("zolva_os_nvme_get_info failed: {}", rc);
      // One drive that cannot be opened or identified must not hide those after it.
      continue;
    }
    if (n == nqn) {
      path = p;
      return 0;
    }
  }
  return -kEnoent;
}

// Text that does not fit the pattern gives address 0 without an error; the callers still return 0
// then.
void parse_pci_location(const w32::wstring& text, PciAddress& address) {
  address = 0;
  // The first number, the domain, may be missing. "PCI bus 1, device 0, function 0" has three
  // numbers, so the first group backtracks to empty and the address is 0x00010000. Built once, as
  // compiling a regex is slow.
  static const std::regex pattern("^PCI[^0-9]*(\\d*)[^0-9]+(\\d+)[^0-9]+(\\d+)[^0-9]+(\\d+)$");
  std::string narrow;
  // Characters beyond ASCII become '?', which is no digit and so still separates numbers in
  // localised text.
  for (w32::WCHAR c : text) narrow.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  std::smatch m;
  if (!std::regex_match(narrow, m, pattern)) return;
  auto num = [&](int i) -> uint64_t {
    const std::string s = m[i].str();
    if (s.empty()) return 0;
    uint64_t v = 0;
    // Masking at each digit keeps the value within 32 bits, so a long run of digits cannot
    // overflow.
    for (char c : s)
      v = (v * 10 + static_cast<uint64_t>(c - '0')) & 0xFFFFFFFFull;  // low bits kept
    return v;
  };
  address = ((num(1) & 0x1FFFF) << 24) | ((num(2) & 0xFF) << 16) | ((num(3) & 0xFF) << 8) |
            (num(4) & 0xFF);
}

ErrnoResult get_bdf_by_nqn(const std::string& nqn, PciAddress& address, bool bound) {
  std::string path;
  ErrnoResult rc = zolva_os_nvme_get_devpath(nqn, path, bound);
  if (rc < 0) {
    spdlog::error("Failed to get devpath of nqn {}", nqn);
    return rc;
  }
  // Opened again through SetupAPI because the location is a property of the device node, not
  // something Identify reports.
  OpenedInterface o;
  rc = open_interface(path, o);
  if (rc < 0) return rc;
  std::vector<uint8_t> buf(512 + 2);
  if (!read_string_property(o.set, &o.info, DEVPKEY_Device_LocationInfo, buf)) {
    spdlog::error("SetupDiGetDeviceProperty failed: {}", GetLastError());
    return -kEinval;
  }
  parse_pci_location(reinterpret_cast<const w32::WCHAR*>(buf.data()), address);
  return 0;
}

ErrnoResult get_slot_bdf_by_nqn(const std::string& nqn, PciAddress& address, bool bound) {
  std::string path;
  ErrnoResult rc = zolva_os_nvme_get_devpath(nqn, path, bound);
  if (rc < 0) {
    spdlog::error("[get_slot_bdf_by_nqn]Failed to get devpath of nqn {}", nqn);
    return rc;
  }
  return get_parent_bdf(path, address);
}

// The slot's address is that of the device above the controller. The controller's parent property
// names it by instance ID, and its own location text is then parsed.
ErrnoResult get_parent_bdf(const std::string& path, PciAddress& address) {
  OpenedInterface o;
  ErrnoResult rc = open_interface(path, o);
  if (rc < 0) return rc;
  std::vector<uint8_t> parent(512 + 2);
  if (!read_string_property(o.set, &o.info, DEVPKEY_Device_Parent, parent)) {
    spdlog::warn("SetupDiGetDeviceProperty failed: {}", GetLastError());
    return -kEinval;
  }
  // The parent gets a set of its own, opened by instance ID because no interface path is known for
  // it. Both sets are released on each return.
  OpenedInterface p;
  p.set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
  if (p.set == INVALID_HANDLE_VALUE) {
    spdlog::error("SetupDiCreateDeviceInfoList failed: {}", GetLastError());
    return -kEnoent;
  }
  p.info.cbSize = sizeof(p.info);
  if (!SetupDiOpenDeviceInfoW(p.set, reinterpret_cast<const w32::WCHAR*>(parent.data()), nullptr, 0,
                              &p.info)) {
    spdlog::error("SetupDiOpenDeviceInfoW failed: {}", GetLastError());
    return -kEnoent;
  }
  std::vector<uint8_t> loc(512 + 2);
  if (!read_string_property(p.set, &p.info, DEVPKEY_Device_LocationInfo, loc)) {
    spdlog::warn("Get parent device location info failed: {}", GetLastError());
    return -kEinval;
  }
  parse_pci_location(reinterpret_cast<const w32::WCHAR*>(loc.data()), address);
  return 0;
}

ErrnoResult get_numa_node_by_nqn(const std::string& nqn, int32_t& node) {
  std::string path;
  // Tries the inbox controllers first, then the bound ones, so the caller need not know the
  // binding. The && skips the second search after a hit.
  if (zolva_os_nvme_get_devpath(nqn, path, false) < 0 &&
      zolva_os_nvme_get_devpath(nqn, path, true) < 0) {
    spdlog::error("Failed to get devpath of nqn {}", nqn);
    return -kEnoent;
  }
  const WinResult rc = get_dev_numa_node(path, node);
  // A negative result carries a Windows error and is turned into an errno-style number; others
  // pass through.
  return rc < 0 ? errno_result_of_windows(win_error_of(rc)) : rc.value();
}

ErrnoResult get_pdo_name(BlkCreateRequest* request) {
  // A path that fills the whole array has no NUL; field() stops at the array's end.
  const std::string path =
      field(reinterpret_cast<const uint8_t*>(request->path), sizeof(request->path));
  OpenedInterface o;
  ErrnoResult rc = open_interface(path, o);
  if (rc < 0) return rc;
  // Cleared after the open succeeded, so a failed open leaves the old name. The zeros fill the
  // rest of the array behind a shorter name.
  std::memset(request->pdo_name, 0, sizeof(request->pdo_name));
  DEVPROPTYPE type = 0;
  if (!SetupDiGetDevicePropertyW(o.set, &o.info, &DEVPKEY_Device_PDOName, &type,
                                 reinterpret_cast<BYTE*>(request->pdo_name),
                                 sizeof(request->pdo_name), nullptr, 0) ||
      type != DEVPROP_TYPE_STRING) {
    spdlog::error("SetupDiGetDeviceProperty failed: {}", GetLastError());
    return -kEinval;
  }
  return 0;
}

}  // namespace zolva
