// Disk enumeration and identity: the disks Windows presents (own disks of the kernel driver vs
// others, NVMe vs SCSI), SCSI identity reads (WWID, model, size), the identity of a disk
// interface, of the Windows disk, the lookup of a disk by WWID, and the listing of the NVMe
// disks still on the inbox driver (DiskList / DiskInfo).
//
// No locks. `OsDiskIds` is a process cache used only under the service-wide mutex.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "w32/types.h"
#include "zolvaserver/platform/error_domain.h"

namespace zolva {

// Drive kinds, the values of zvapi's physical-drive type.
inline constexpr int32_t kPdtNvmePci = 1;  // zvapi::PDT_NVME_PCI
inline constexpr int32_t kPdtScsi = 3;     // zvapi::PDT_SCSI

using DiskSet = std::set<std::string>;

struct NamespaceInfo {
  std::string kind = "ns";
  uint32_t nsid = 1;
  std::string wwid;
  uint64_t size = 0;  // bytes
  std::string path;
};

struct ControllerInfo {
  std::string kind = "ctrl";
  std::string bdf;  // "00000:03:00.0"
  std::string transport = "pcie";
  std::string path;
  int32_t numa_node = -1;
};

struct DiskInfo {
  std::string name;
  std::string nqn;
  std::string model;
  std::string serial;    // 20 characters, trailing spaces kept
  std::string firmware;  // 8 characters, trailing spaces kept
  std::map<uint32_t, NamespaceInfo> namespaces;
  std::map<std::string, ControllerInfo> controllers;
};

struct DiskRef {
  std::string nqn;
  uint32_t nsid = 1;
};

struct DiskList {
  std::map<std::string, DiskInfo> disks;      // by NQN
  std::map<std::string, DiskRef> wwid_index;  // by WWID
  // NVMe disks left out because a query of theirs failed: path -> the failed step and result
  // ("identify: -5"). A listing offered to a caller logs each of them, so that a disk missing
  // from it is explained.
  std::map<std::string, std::string> unidentified;
  // Disks whose NQN an earlier disk of `disks` reports too (two controllers, one NQN), in the
  // order met: listed on their own, never taken for the disk of `disks` with that NQN.
  std::vector<DiskInfo> shared_nqn;
};

// The disk interfaces present (own: the product's virtual drives, else the system's; nvme: NVMe
// disks, else the others). 0, or the negated Windows error of a device enumeration that failed.
WinResult list_disk_interfaces(DiskSet& out, bool own, bool nvme);
WinResult list_scsi_disks(DiskSet& out);

// The WWID choice over a STORAGE_DEVICE_ID_DESCRIPTOR reply of `size` bytes (identifiers that
// would reach beyond it are not read). 0 with the text, or -2 when no designator qualifies.
ErrnoResult choose_wwid(const uint8_t* descriptor, size_t size, std::string& wwid);

// The SCSI identity reads, errno-style: 0; -12 no buffer, -22 the query failed or its reply is
// not valid, -2 no identifier in it (wwid, model); -5 the length query failed (size).
ErrnoResult scsi_get_dev_wwid(w32::HANDLE h, std::string& wwid);
ErrnoResult scsi_get_dev_model(w32::HANDLE h, std::string& model);
ErrnoResult scsi_get_dev_size(w32::HANDLE h, uint64_t& size);
// Opens the disk and reads all three (a failed WWID or model read is only logged): the size
// read's result, or the open's failure as errno_result_of_windows of its Windows error (logged).
ErrnoResult scsi_get_dev_info(const std::string& path, std::string& wwid, std::string& model,
                              uint64_t& size, bool& flag);
// 0, -13 when the disk cannot be opened, -5 when its size cannot be read.
ErrnoResult get_disk_total_size(const std::string& path, uint64_t& size);
// The identity of an NVMe disk (its NQN, zolva_os_nvme_get_info) or of a SCSI disk (its WWID,
// scsi_get_dev_info): 0 or their failure; -22 for a disk of the product's own.
ErrnoResult get_disk_identity(const std::string& path, std::string& identity, int32_t& kind);
std::set<std::string> get_os_disk_id();
void reset_os_disk_id_cache();  // for tests
bool wwid_matches(const std::string& read, const std::string& wanted);
// 0 with the path of the disk with that WWID, or -2 when no disk has it.
ErrnoResult get_physicaldrive_by_wwid(const std::string& wwid, std::string& path);
ErrnoResult scsi_get_devpath_by_wwid(const std::string& wwid, std::string& path);
// The system's NVMe disks (inbox driver). 0, or the enumeration's failure; a disk whose own
// queries fail is left out and named in list.unidentified.
WinResult list_system_disks(DiskList& list);

std::string first_controller_bdf(const DiskInfo& d);
int32_t first_controller_numa_node(const DiskInfo& d);
bool disk_entry_lacks_pcie(const DiskInfo& d);

}  // namespace zolva
