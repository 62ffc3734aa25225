// What the system says about the md arrays of the imported drive groups: the
// `mdadm` program (found on PATH) and the kernel's sysfs and /dev links, all
// read under the ZOLVA_ROOT prefix. Device paths in results are the system's
// own ("/dev/nvme0n1"), without the prefix.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "zolvaapi.pb.h"
#include "zolvactl/utils/error.h"

namespace zolvactl::mdutil {

// The facts of one md array.
struct MD {
  std::string Name, Metadata, UUID, Level;
  int NrDevices = 0;
  std::map<uint32_t, std::string> Devices;         // slot -> member path ("" when unknown)
  std::map<std::string, std::string> DeviceState;  // member path without partition -> state word
  uint64_t Capacity = 0;                           // bytes
  double SyncStatus = 0;                           // per cent
  uint64_t SyncPos = 0;
  std::string State;  // OFFLINE, OPTIMAL, DEGRADED, "REBUILD (pending)", REBUILD
};

struct MDResult {
  MD md;
  Error err;
};

MDResult GetMDInfo(const std::string& device_path);
MDResult GetMDInfoByUUID(const std::string& md_uuid);

struct PathResult {
  std::string path;
  Error err;
};
// "/dev/<name>" of the NVMe namespace whose controller reports the subsystem NQN.
PathResult GetNvmeDevicePath(const std::string& subsys_nqn);
// The target's last element of the md-uuid link as "/dev/<name>"; empty when unreadable.
std::string MDDevicePathByUUID(const std::string& md_uuid);

// A drive's state in its imported drive group: ONLINE, MISSING, OFFLINE,
// HOTSPARE, FAILED, REBUILD or UNKNOWN.
std::string GetPDState(const zvapi::MDDriveGroup& dg, const std::string& subsys_nqn);
// REBUILD, OPTIMAL, DEGRADED or OFFLINE from the members' states.
std::string GetDGState(const zvapi::MDDriveGroup& dg);

// Helpers.
struct FileText {
  std::string text;  // content without surrounding white space
  Error err;
};
FileText readfile(const std::string& path);
// KEY=VALUE lines; other lines ignored, a later key wins.
std::map<std::string, std::string> parseKeyValuePair(const std::string& text);
// nvme0n1p1 -> nvme0n1 (also behind a folder); other names stay.
std::string trimPartitionSuffix(const std::string& device_path);

}  // namespace zolvactl::mdutil
