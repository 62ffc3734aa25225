/*
 * Finds the disks that Windows presents and works out identities for them. list_disk_interfaces
 * walks the disk device class and yields interface paths, which the lookups and listings then open
 * one at a time. The SCSI identity reads share query_property and pick fields out of its reply by
 * byte offset; choose_wwid reduces a device-id reply to one text. NVMe data comes from
 * zolva_os_nvme_get_info. Functions that take a handle leave it open, and the function that opened
 * it closes it. The state kept between calls is the set of Windows disk identities, filled by
 * get_os_disk_id and emptied by reset_os_disk_id_cache.
 */
#include "zolvaserver/platform/disk_enum.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <strings.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "w32/w32.h"
#include "zolvaserver/platform/byte_order.h"
#include "zolvaserver/platform/device_text.h"
#include "zolvaserver/platform/error_domain.h"
#include "zolvaserver/platform/numa.h"
#include "zolvaserver/platform/nvme_discovery.h"
#include "zolvaserver/platform/wide_text.h"

namespace zolva {
namespace {

using namespace w32;

constexpr size_t kQueryBufferSize = 1036;
constexpr size_t kWwidCapacity = 255;  // bytes of text, the prefix included

// Returns a reference to the one set, so get_os_disk_id and reset_os_disk_id_cache change the
// cache itself.
std::set<std::string>& os_disk_ids() {
  static std::set<std::string> ids;
  return ids;
}

bool is_nvme_path(const std::string& p) {
  return p.find("ven_nvme") != std::string::npos || p.find("VEN_NVME") != std::string::npos;
}

bool prefix_ci(const std::string& s, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return s.size() >= n && strncasecmp(s.c_str(), prefix, n) == 0;
}

// The caller owns the handle and must close it. Failure is INVALID_HANDLE_VALUE, not null, with
// the reason in GetLastError.
HANDLE open_disk_w(const std::string& path) {
  const w32::wstring wide = utf8_to_wide(path.c_str(), CP_UTF8);
  return CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Bytes up to the first NUL, at most `room` of them.
std::string raw_text(const uint8_t* p, size_t n, size_t room) {
  // Both limits are tested before the byte is read, so a text without a NUL ends at the limit.
  size_t len = 0;
  while (len < n && len < room && p[len]) ++len;
  return std::string(reinterpret_cast<const char*>(p), len);
}

std::string hex_text(const uint8_t* p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += fmt::format("{:02X}", p[i]);
  return s;
}

// The property query of the two SCSI identity reads; nullptr when it failed (logged).
std::unique_ptr<uint8_t[]> query_property(HANDLE h, DWORD property, const char* who, int* rc) {
  // The trailing parentheses zero the buffer, so whatever the driver does not write reads as 0
  // later.
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kQueryBufferSize]());
  if (!buf) {
    spdlog::error("{}: allocate buffer failed", who);
    *rc = -kEnomem;
    return nullptr;
  }
  // The query is built in the same buffer that receives the reply, so its fields are gone once the
  // request succeeds.
  auto* q = reinterpret_cast<STORAGE_PROPERTY_QUERY*>(buf.get());
  q->PropertyId = static_cast<decltype(q->PropertyId)>(property);  // an enum on Windows
  q->QueryType = PropertyStandardQuery;
  DWORD returned = 0;
  if (!DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, buf.get(), kQueryBufferSize, buf.get(),
                       kQueryBufferSize, &returned, nullptr)) {
    spdlog::error("{}: DeviceIoControl failed: {}", who, GetLastError());
    *rc = -kEinval;
    return nullptr;
  }
  return buf;
}

// True when the disk's device descriptor names a bus other than NVMe (BusTypeNvme 17); false
// when it names NVMe or cannot be read.
bool disk_bus_is_other_than_nvme(const std::string& path) {
  HANDLE h = open_disk_w(path);
  if (h == INVALID_HANDLE_VALUE) return false;
  int rc = 0;
  auto buf = query_property(h, StorageDeviceProperty, "disk bus type", &rc);
  CloseHandle(h);
  // The first field, the version, holds the size of the descriptor structure, 40 bytes; another
  // value means the offsets used here cannot be relied on.
  if (!buf || le32(buf.get()) != 40) return false;
  constexpr uint32_t kBusTypeNvme = 17;
  return le32(buf.get() + offsetof(STORAGE_DEVICE_DESCRIPTOR, BusType)) != kBusTypeNvme;
}

}  // namespace

WinResult list_disk_interfaces(DiskSet& out, bool own, bool nvme) {
  HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_DISK, nullptr, nullptr,
                                      DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) {
    // Saved before logging, which may change the last error. A zero error still has to give a
    // negative result, hence -5.
    const DWORD error = GetLastError();
    spdlog::error("SetupDiGetClassDevs failed: {}", error);
    return error != 0 ? -static_cast<int>(error) : -5;
  }
  // The two bytes beyond the 8192 offered to the property read stay 0, so the wide text is
  // terminated even when it fills the whole space.
  std::vector<uint8_t> name(8192 + 2);
  SP_DEVINFO_DATA info{};
  info.cbSize = sizeof(info);
  for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &info); ++i) {
    DEVPROPTYPE type = 0;
    std::fill(name.begin(), name.end(), 0);
    if (!SetupDiGetDevicePropertyW(set, &info, &DEVPKEY_Device_FriendlyName, &type, name.data(),
                                   8192, nullptr, 0) ||
        type != DEVPROP_TYPE_STRING)
      continue;
    const std::string friendly = wide_to_utf8(reinterpret_cast<const WCHAR*>(name.data()), CP_UTF8);
    // The friendly name separates the product's own disks from the system's. The test ignores case
    // and keeps the device only when the answer equals what the caller asked for.
    if (prefix_ci(friendly, "zolva") != own) continue;
    SP_DEVICE_INTERFACE_DATA iface{};
    iface.cbSize = sizeof(iface);
    if (!SetupDiEnumDeviceInterfaces(set, &info, &GUID_DEVINTERFACE_DISK, 0, &iface)) {
      spdlog::error("SetupDiEnumDeviceInterfaces failed");
      continue;
    }
    DWORD need = 0;
    // With no buffer this call is expected to fail; it is made for the required size it leaves in
    // need.
    SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &need, nullptr);
    auto* detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(GlobalAlloc(GPTR, need + 4));
    if (!detail) continue;
    // This must be the size of the fixed structure, not of the allocation; Windows refuses the
    // call otherwise.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (!SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, need + 4, nullptr, nullptr)) {
      spdlog::debug("SetupDiGetDeviceInterfaceDetail failed");
      GlobalFree(detail);
      continue;
    }
    const std::string path = wide_to_utf8(detail->DevicePath, CP_UTF8);
    GlobalFree(detail);
    // The set drops duplicate paths and keeps the rest sorted, which fixes the order in which
    // callers visit the disks.
    if (is_nvme_path(path) == nvme) out.insert(path);
  }
  SetupDiDestroyDeviceInfoList(set);
  return 0;
}

WinResult list_scsi_disks(DiskSet& out) {
  return list_disk_interfaces(out, false, false);
}

// Walks the identifiers once and keeps the best text so far; wwid is written only on success. A
// T10 identifier is taken when nothing but T10 came before it, an EUI-64 one unless the current
// choice is NAA, and NAA and name strings replace whatever was held. So T10 followed by NAA ends
// as naa., and NAA followed by T10 stays naa.
ErrnoResult choose_wwid(const uint8_t* d, size_t size, std::string& wwid) {
  if (size < 12) return -kEnoent;
  const uint32_t count = le32(d + 8);
  size_t at = 12;
  int taken = -1;  // designator type of the current choice
  std::string text;
  for (uint32_t i = 0; i < count; ++i) {
    // The 16-byte identifier header must fit before its fields are read. With a size of 40 and a
    // first step of 24, the second identifier would start at 36 and need 52 bytes, so the walk
    // ends and the first choice stands.
    if (at + 16 > size) break;
    const uint8_t* id = d + at;
    const uint32_t type = le32(id + 4), association = le32(id + 12);
    const size_t len = le16(id + 8), next = le16(id + 10);
    if (at + 16 + len > size) break;  // designator bytes beyond the reply
    const uint8_t* bytes = id + 16;
    if (association == StorageIdAssocDevice) {
      // Only 8-byte and 16-byte names qualify; 8 bytes give the prefix and 16 digits, 20
      // characters in all.
      if (type == StorageIdTypeFCPHName && (len == 8 || len == 16)) {
        text = "naa." + hex_text(bytes, len);
        taken = 3;
      } else if (type == StorageIdTypeEUI64 && (len == 8 || len == 12 || len == 16) && taken != 3) {
        // Hexadecimal digits as for NAA: raw bytes could hold zeros and bytes that are not text.
        text = "eui." + hex_text(bytes, len);
        taken = 2;
      } else if (type == StorageIdTypeVendorId && (taken == -1 || taken == 1)) {
        // The four characters of the prefix come off the capacity, which leaves the designator 251
        // bytes.
        text = "t10." + designator_text(bytes, len, kWwidCapacity - 4);
        taken = 1;
      } else if (type == StorageIdTypeScsiNameString) {
        text = designator_text(bytes, len, kWwidCapacity);
        taken = 8;
      }
    }
    // A zero step marks the last identifier; without this test the loop would read the same one
    // again until count ran out.
    if (next == 0) break;
    at += next;
  }
  if (taken < 0) return -kEnoent;
  wwid = text;
  return 0;
}

ErrnoResult scsi_get_dev_wwid(HANDLE h, std::string& wwid) {
  int rc = 0;
  auto buf = query_property(h, StorageDeviceIdProperty, "scsi_get_dev_wwid", &rc);
  if (!buf) return rc;
  if (le32(buf.get()) != 16) {
    spdlog::error("scsi_get_dev_wwid: data descriptor header not valid.");
    return -kEinval;
  }
  // The size the device reports is held between the 12-byte header and the buffer: 5000 becomes
  // 1036, and 0 becomes 12, which leaves no room for an identifier and so gives -2.
  const size_t size =
      std::min<size_t>(kQueryBufferSize, std::max<uint32_t>(le32(buf.get() + 4), 12));
  return choose_wwid(buf.get(), size, wwid);
}

ErrnoResult scsi_get_dev_model(HANDLE h, std::string& model) {
  int rc = 0;
  auto buf = query_property(h, StorageDeviceProperty, "scsi_get_dev_model", &rc);
  if (!buf) return rc;
  if (le32(buf.get()) != 40) {
    spdlog::error("scsi_get_dev_model: data descriptor header not valid.");
    return -kEinval;
  }
  const uint32_t off = le32(buf.get() + 16);
  // Offset 0 means that the device reports no product id, and one at or beyond the buffer's end
  // would make the remaining length below wrap around.
  if (off == 0 || off >= kQueryBufferSize) {
    spdlog::error("scsi_get_dev_model: no product id found");
    return -kEnoent;
  }
  model = utf8_or_replaced(raw_text(buf.get() + off, kQueryBufferSize - off, kQueryBufferSize));
  return 0;
}

ErrnoResult scsi_get_dev_size(HANDLE h, uint64_t& size) {
  GET_LENGTH_INFORMATION len{};
  DWORD returned = 0;
  if (!DeviceIoControl(h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &len, sizeof(len), &returned,
                       nullptr)) {
    spdlog::error("scsi_get_dev_size: DeviceIoControl failed: {}", GetLastError());
    return -kEio;
  }
  size = static_cast<uint64_t>(len.Length.QuadPart);
  return 0;
}

ErrnoResult scsi_get_dev_info(const std::string& path, std::string& wwid, std::string& model,
                              uint64_t& size, bool& flag) {
  HANDLE h = open_disk_w(path);
  if (h == INVALID_HANDLE_VALUE) {
    // Taken first because logging may change the last error.
    DWORD e = GetLastError();
    spdlog::error("Failed to CreateFile {}: {}", path, e);
    return errno_result_of_windows(e);
  }
  flag = false;
  ErrnoResult rc = scsi_get_dev_wwid(h, wwid);
  if (rc < 0) spdlog::warn("Faid to get WWID of {}: {}", path, rc);
  // rc is reused, so the earlier results do not reach the caller. A failed read leaves wwid or
  // model as the caller passed it, so pass fresh strings.
  rc = scsi_get_dev_model(h, model);
  if (rc < 0) spdlog::warn("Faid to get model of {}: {}", path, rc);
  rc = scsi_get_dev_size(h, size);
  if (rc < 0) spdlog::error("Faid to get size of {}: {}", path, rc);
  CloseHandle(h);
  return rc;
}

ErrnoResult get_disk_total_size(const std::string& path, uint64_t& size) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    spdlog::error("Failed to CreateFile {}: {}", path, GetLastError());
    return -kEacces;
  }
  ErrnoResult rc = scsi_get_dev_size(h, size);
  CloseHandle(h);
  if (rc < 0) {
    spdlog::error("Faid to get size of {}: {}", path, rc);
    return -kEio;
  }
  spdlog::debug("Got total size of {} => {}", path, size);
  return 0;
}

ErrnoResult get_disk_identity(const std::string& path, std::string& identity, int32_t& kind) {
  if (prefix_ci(path, "\\\\?\\scsi#disk&ven_nvme")) {
    // kind is set before the disk is queried, so it is valid even when the identity read fails;
    // for the product's own disks it is left untouched.
    kind = kPdtNvmePci;
    std::string model, serial, fw, transport;
    uint64_t size = 0;
    return zolva_os_nvme_get_info(path, identity, model, serial, fw, size, transport);
  }
  if (prefix_ci(path, "\\\\?\\scsi#disk&ven_zolva")) return -kEinval;
  kind = kPdtScsi;
  std::string model;
  uint64_t size = 0;
  bool flag = false;
  ErrnoResult rc = scsi_get_dev_info(path, identity, model, size, flag);
  return rc < 0 ? rc : 0;
}

// Goes from the Windows directory to its volume's mount point, then to the volume name, and asks
// that volume for its identities. The set can hold both an NQN and a WWID for the same disk, so a
// caller can look for either.
std::set<std::string> get_os_disk_id() {
  auto& ids = os_disk_ids();
  // Only a non-empty result is kept; after a failure the next call tries again.
  if (!ids.empty()) return ids;
  WCHAR win[MAX_PATH] = {};
  if (GetWindowsDirectoryW(win, MAX_PATH) == 0) {
    spdlog::error("Failed to get Windows directory");
    return ids;
  }
  spdlog::debug("win path: {}\n", wide_to_utf8(win, CP_UTF8));
  WCHAR mount[MAX_PATH] = {};
  if (!GetVolumePathNameW(win, mount, MAX_PATH)) {
    spdlog::error("Failed to get windows volume path: {}", GetLastError());
    return ids;
  }
  spdlog::debug("vol path: {}", wide_to_utf8(mount, CP_UTF8));
  WCHAR name[MAX_PATH] = {};
  if (!GetVolumeNameForVolumeMountPointW(mount, name, MAX_PATH)) {
    spdlog::error("Failed to get windows volume name: {}", GetLastError());
    return ids;
  }
  std::string volume = wide_to_utf8(name, CP_UTF8);
  // With the backslash the name means the root directory of the volume; without it, the volume
  // device, which accepts control requests.
  if (!volume.empty()) volume.pop_back();  // the trailing backslash
  spdlog::debug("vol name: {}", volume);
  std::string nqn, model, serial, fw, transport;
  uint64_t size = 0;
  // Only a disk on the NVMe bus is asked the NVMe identify data; one whose bus cannot be read
  // is asked all the same.
  if (!disk_bus_is_other_than_nvme(volume) &&
      zolva_os_nvme_get_info(volume, nqn, model, serial, fw, size, transport) == 0) {
    spdlog::debug("got nqn {}", nqn);
    ids.insert(nqn);
  }
  std::string wwid;
  bool flag = false;
  if (scsi_get_dev_info(volume, wwid, model, size, flag) == 0) {
    spdlog::debug("got wwid {}", wwid);
    ids.insert(wwid);
  }
  return ids;
}

void reset_os_disk_id_cache() {
  os_disk_ids().clear();
}

// Accepts three forms: equal texts; a read text starting with i that agrees from the second
// character on, so iqn.x matches nqn.x; and a read text whose first 12 characters are skipped. The
// last fits a T10 identity, four characters of prefix and eight of vendor: "t10.ATA     DISK1"
// matches "DISK1".
bool wwid_matches(const std::string& read, const std::string& wanted) {
  if (read == wanted) return true;
  if (!read.empty() && read[0] == 'i' && !wanted.empty() && read.size() >= 1 &&
      wanted.size() >= 1 && read.compare(1, std::string::npos, wanted, 1, std::string::npos) == 0)
    return true;
  return read.size() >= 12 && read.compare(12, std::string::npos, wanted) == 0;
}

ErrnoResult get_physicaldrive_by_wwid(const std::string& wwid, std::string& path) {
  DiskSet disks;
  // Searches the product's own disks. The result is not checked, because a failed enumeration
  // leaves the set empty and ends in the same -2.
  list_disk_interfaces(disks, true, false);
  for (const auto& p : disks) {
    HANDLE h = open_disk_w(p);
    if (h == INVALID_HANDLE_VALUE) continue;
    std::string read;
    if (scsi_get_dev_wwid(h, read) == 0 && wwid_matches(read, wwid)) {
      STORAGE_DEVICE_NUMBER number{};
      DWORD returned = 0;
      if (DeviceIoControl(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof(number),
                          &returned, nullptr)) {
        path = "\\\\.\\PHYSICALDRIVE" + std::to_string(number.DeviceNumber);
      } else {
        spdlog::error("error: {}", GetLastError());
        // The disk was found even though its number could not be read, so its interface path is
        // returned with success.
        path = p;
      }
      CloseHandle(h);
      return 0;
    }
    CloseHandle(h);
  }
  path = "N/A";
  return -kEnoent;
}

// The counterpart for the system's disks that are not NVMe: it compares the WWID exactly, without
// the looser forms of wwid_matches, and returns the interface path. On failure path is left as it
// was.
ErrnoResult scsi_get_devpath_by_wwid(const std::string& wwid, std::string& path) {
  DiskSet disks;
  list_disk_interfaces(disks, false, false);
  if (disks.empty()) return -kEnoent;
  for (const auto& p : disks) {
    HANDLE h = open_disk_w(p);
    if (h == INVALID_HANDLE_VALUE) continue;
    std::string read;
    scsi_get_dev_wwid(h, read);
    spdlog::info("scsi_get_dev_wwid: {}: {}", p, read);
    CloseHandle(h);
    if (read == wwid) {
      path = p;
      return 0;
    }
  }
  return -kEnoent;
}

// Each disk passes three required queries, in order: NVMe identify, PCI address, SCSI information.
// The first to fail puts the disk in unidentified and moves on to the next one, so one bad disk
// does not end the listing.
WinResult list_system_disks(DiskList& list) {
  DiskSet disks;
  if (WinResult rc = list_disk_interfaces(disks, false, true); rc < 0) return rc;
  for (const auto& path : disks) {
    // Fresh outputs for each disk: a failed read must not leave the previous disk's values.
    std::string nqn, model, serial, firmware, transport;
    uint64_t size = 0;
    if (ErrnoResult rc =
            zolva_os_nvme_get_info(path, nqn, model, serial, firmware, size, transport);
        rc < 0) {
      spdlog::debug("Failed to identify nvme ctrl/ns: {}", path);
      list.unidentified[path] = "identify: " + std::to_string(rc.value());
      continue;
    }
    // The controller of this disk (its parent), not the first one that reports the NQN.
    PciAddress bdf = 0;
    if (ErrnoResult rc = get_parent_bdf(path, bdf); rc < 0) {
      spdlog::warn("Failed to get slot bdf: {}", nqn);
      list.unidentified[path] = "slot address: " + std::to_string(rc.value());
      continue;
    }
    // The node is optional: a failed query gives -1 and the disk stays in the list.
    int32_t node = -1;
    if (get_dev_numa_node(path, node) < 0) node = -1;
    ControllerInfo ctrl{"ctrl", pci_address_text(bdf), transport, path, node};
    std::string wwid, scsi_model;
    uint64_t scsi_size = 0;
    bool flag = false;
    if (ErrnoResult rc = scsi_get_dev_info(path, wwid, scsi_model, scsi_size, flag); rc < 0) {
      spdlog::warn("Failed to get disk info: {}", path);
      list.unidentified[path] = "disk information: " + std::to_string(rc.value());
      continue;
    }
    // The SCSI model replaces the NVMe one when there is one, and the size is the SCSI length in
    // bytes in either case.
    if (!scsi_model.empty()) model = scsi_model;
    size = scsi_size;
    DiskInfo info;
    info.nqn = nqn;
    info.model = model;
    info.serial = serial;
    info.firmware = firmware;
    info.namespaces[1] = NamespaceInfo{"ns", 1, wwid, size, path};
    info.controllers["ctrl"] = ctrl;
    // Paths are visited in sorted order, so the lowest path with an NQN holds the entry in disks.
    // Later ones go to shared_nqn and get no WWID index entry, since a DiskRef names its disk by
    // NQN and would lead to the first.
    if (list.disks.count(nqn) != 0) {
      spdlog::warn("{} reports NQN {} as {} does", path, nqn, list.disks[nqn].namespaces[1].path);
      list.shared_nqn.push_back(std::move(info));
      continue;
    }
    list.disks[nqn] = std::move(info);
    list.wwid_index[wwid] = DiskRef{nqn, 1};
  }
  return 0;
}

// First means the lowest key of the controller map; without controllers the result is an empty
// text.
std::string first_controller_bdf(const DiskInfo& d) {
  return d.controllers.empty() ? std::string() : d.controllers.begin()->second.bdf;
}
int32_t first_controller_numa_node(const DiskInfo& d) {
  return d.controllers.empty() ? -1 : d.controllers.begin()->second.numa_node;
}
// True also for a disk without controllers; a single controller with exactly "pcie" makes it
// false.
bool disk_entry_lacks_pcie(const DiskInfo& d) {
  for (const auto& [k, c] : d.controllers)
    if (c.transport == "pcie") return false;
  return true;
}

}  // namespace zolva
