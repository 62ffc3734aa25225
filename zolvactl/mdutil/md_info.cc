/*
 * Works out the state of arrays, drives and drive groups from mdadm's output and the kernel's
 * files. GetDGState() asks GetPDState() about each member; that finds the drive's device path by
 * NQN and looks it up in the facts GetMDInfo() gathers for each array of the group. The two sides
 * meet in the device path without a partition, which is the key of DeviceState. No results are
 * kept between calls, so each query reads the system again.
 */
#include "zolvactl/mdutil/md_info.h"

#include <dirent.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

#include "zolvactl/utils/host_paths.h"
#include "zolvactl/utils/numbers.h"
#include "zolvactl/utils/process.h"
#include "zolvactl/utils/text.h"

namespace zolvactl::mdutil {
namespace {

std::string last_element(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The target of a symbolic link; empty when it cannot be read.
std::string read_link(const std::string& path) {
  char buffer[4096];
  ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  // readlink() adds no terminating zero, so the length has to come from its return value.
  return n <= 0 ? "" : std::string(buffer, size_t(n));
}

// "done / total"; a part that is no number counts 0.
double number_or_zero(const std::string& text) {
  std::string t = TrimSpace(text);
  if (t.empty()) return 0;
  char* end = nullptr;
  double value = std::strtod(t.c_str(), &end);
  // The whole text must be a number: "12" gives 12, "12x" gives 0.
  return end != nullptr && *end == '\0' ? value : 0;
}

}  // namespace

// Trimming removes the newline that ends sysfs values, so callers can compare with plain words. On
// failure the text is empty, which is what callers that ignore the error work with.
FileText readfile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return {"", Error::Plain(fmt::format("open {}: {}", path, std::strerror(errno)))};
  std::stringstream content;
  content << file.rdbuf();
  return {TrimSpace(content.str()), Error()};
}

std::map<std::string, std::string> parseKeyValuePair(const std::string& text) {
  std::map<std::string, std::string> pairs;
  for (const auto& line : Split(text, "\n")) {
    size_t eq = line.find('=');
    // Cuts at the first "=", so a value may contain more of them: "A=b=c" gives A the value "b=c".
    if (eq != std::string::npos) pairs[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return pairs;
}

std::string trimPartitionSuffix(const std::string& device_path) {
  bool absolute = !device_path.empty() && device_path[0] == '/';
  std::string name = absolute ? last_element(device_path) : device_path;
  if (StartsWith(name, "nvme")) {
    // "nvme" itself has no "p", so the first one found starts the partition part: "/dev/nvme0n1p2"
    // becomes "/dev/nvme0n1". The folder is set aside beforehand so that its letters don't count.
    size_t p = name.find('p');
    if (p != std::string::npos) name = name.substr(0, p);
  }
  if (!absolute) return name;
  return device_path.substr(0, device_path.find_last_of('/') + 1) + name;
}

MDResult GetMDInfo(const std::string& device_path) {
  MDResult result;
  MD& md = result.md;
  const std::string name = last_element(device_path);
  // Only the files read directly get the root prefix; mdadm is given the device path as it came.
  const std::string attrs = RootPath("/sys/devices/virtual/block/" + name + "/md/");

  // Takes standard output alone, so that messages on standard error are not parsed as pairs.
  ProgramOutput query = RunProgram({"mdadm", "--misc", "--query", "--detail", "-Y", device_path},
                                   OutputStreams::kStdoutOnly);
  if (query.err) {
    result.err = Error::Plain("failed to get MD info");
    return result;
  }
  auto pairs = parseKeyValuePair(query.output);
  auto get = [&](const char* key) {
    auto it = pairs.find(key);
    return it == pairs.end() ? std::string() : it->second;
  };
  md.Level = get("MD_LEVEL");
  auto devices = ParseInt(get("MD_DEVICES"), 32);
  // A missing, unreadable or negative count becomes 0, and the slot loop below is then skipped.
  md.NrDevices = devices.err || devices.value < 0 ? 0 : int(devices.value);
  md.UUID = get("MD_UUID");
  md.Name = get("MD_NAME");
  md.Metadata = get("MD_METADATA");

  for (int slot = 0; slot < md.NrDevices; ++slot) {
    std::string rd = attrs + "rd" + std::to_string(slot);
    std::string target = read_link(rd);
    size_t dash = target.find('-');
    if (dash == std::string::npos) {
      md.Devices[uint32_t(slot)] = "";  // unreadable, or a target without "-"
      continue;
    }
    // The member name lies between the first dash and the next one, or the end: "dev-nvme1n1p1"
    // gives "/dev/nvme1n1p1", stored in DeviceState under "/dev/nvme1n1".
    size_t next = target.find('-', dash + 1);
    std::string member =
        "/dev/" +
        target.substr(dash + 1, next == std::string::npos ? std::string::npos : next - dash - 1);
    md.Devices[uint32_t(slot)] = member;
    std::string key = trimPartitionSuffix(member);
    md.DeviceState[key] = readfile(rd + "/state").text;
    FileText recovery = readfile(rd + "/recovery_start");
    // Overrides the state word just stored: anything but "none" counts as a rebuild, and so does a
    // file that cannot be read.
    if (recovery.err || recovery.text != "none") md.DeviceState[key] = "rebuild";
  }

  std::string array_state = readfile(attrs + "array_state").text;
  std::string degraded = readfile(attrs + "degraded").text;
  std::string sync = readfile(attrs + "sync_completed").text;
  // Tested first, so an inactive array is OFFLINE whatever the other two files say.
  if (array_state == "inactive") {
    md.State = "OFFLINE";
  } else if (degraded != "1") {
    md.State = "OPTIMAL";
  } else if (sync == "none") {
    md.State = "DEGRADED";
  } else if (sync == "delayed") {
    md.State = "REBUILD (pending)";
  } else {
    md.State = "REBUILD";
    // Expects "done / total": "250 / 1000" gives SyncPos 250 and SyncStatus 25. Without a slash
    // the total is 0, and the status stays 0 instead of dividing by zero.
    size_t slash = sync.find('/');
    double done = number_or_zero(sync.substr(0, slash));
    double total = slash == std::string::npos ? 0 : number_or_zero(sync.substr(slash + 1));
    md.SyncPos = uint64_t(done);
    md.SyncStatus = total > 0 ? 100 * done / total : 0;
  }

  FileText size = readfile(RootPath("/sys/devices/virtual/block/" + name + "/size"));
  auto sectors = ParseUint(size.text);
  if (size.err || sectors.err) {
    // The facts gathered so far stay in the result beside the error, so test err before using
    // them.
    result.err = Error::Plain("failed to get MD size");
    return result;
  }
  // The kernel gives this size in units of 512 bytes whatever the device's own block size: 2048
  // becomes 1048576 bytes.
  md.Capacity = sectors.value * 512;
  return result;
}

std::string MDDevicePathByUUID(const std::string& md_uuid) {
  std::string target = read_link(RootPath("/dev/disk/by-id/md-uuid-" + md_uuid));
  // The link is usually relative, so only its last element is kept: "../../md127" gives
  // "/dev/md127".
  return target.empty() ? "" : "/dev/" + last_element(target);
}

MDResult GetMDInfoByUUID(const std::string& md_uuid) {
  std::string device = MDDevicePathByUUID(md_uuid);
  if (device.empty()) return {MD(), Error::Plain("failed to get MD id")};
  return GetMDInfo(device);
}

PathResult GetNvmeDevicePath(const std::string& subsys_nqn) {
  std::string block = RootPath("/sys/block");
  DIR* dir = ::opendir(block.c_str());
  if (dir == nullptr) {
    return {"", Error::Plain(fmt::format("open {}: {}", block, std::strerror(errno)))};
  }
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
  ::closedir(dir);
  // readdir() returns names in no fixed order; sorting makes the choice repeatable when several
  // namespaces report the same NQN.
  std::sort(names.begin(), names.end());
  // The end anchor shuts out partitions such as nvme0n1p1, leaving whole namespaces such as
  // nvme0n1.
  static const std::regex nvme_namespace("nvme\\d+n\\d+$");
  for (const auto& name : names) {
    if (!std::regex_search(name, nvme_namespace)) continue;
    FileText nqn = readfile(block + "/" + name + "/device/subsysnqn");
    if (!nqn.err && nqn.text == subsys_nqn) return {"/dev/" + name, Error()};
  }
  return {"", Error::Plain(fmt::format("subnqn {} not found", subsys_nqn))};
}

std::string GetPDState(const zvapi::MDDriveGroup& dg, const std::string& subsys_nqn) {
  PathResult device = GetNvmeDevicePath(subsys_nqn);
  if (device.err) return "MISSING";
  // Goes through the group's arrays and returns at the first one where the drive is not ONLINE. A
  // group without arrays therefore gives ONLINE as soon as the device is found.
  for (const auto& [vd_id, vd] : dg.vds()) {
    MDResult array = GetMDInfoByUUID(vd.md_uuid());
    if (array.err) return "MISSING";
    auto it = array.md.DeviceState.find(device.path);
    // The device exists, but this array does not name it as a member.
    if (it == array.md.DeviceState.end()) return "OFFLINE";
    const std::string& word = it->second;
    std::string state;
    // An empty word is what readfile() leaves when the state file could not be read.
    if (word.empty()) {
      state = "MISSING";
    } else if (word == "spare") {
      state = "HOTSPARE";
    } else if (word == "faulty" || word == "blocked") {
      state = "FAILED";
    } else if (word == "in_sync" || word == "writemostly") {
      state = "ONLINE";
    } else if (word == "rebuild") {
      state = "REBUILD";
    } else {
      state = "UNKNOWN";
    }
    if (state != "ONLINE") return state;
  }
  return "ONLINE";
}

std::string GetDGState(const zvapi::MDDriveGroup& dg) {
  size_t counted = 0;
  bool rebuilding = false;
  for (const auto& [pd_id, guid] : dg.pds()) {
    // The NQN is compared with trimmed file text, so the stored one is trimmed as well.
    std::string state = GetPDState(dg, TrimSpace(guid));
    if (state == "REBUILD") rebuilding = true;
    // Counts the members that are neither online nor rebuilding. With three members, one missing
    // gives DEGRADED and three missing give OFFLINE; a group without members counts 0 and is
    // OPTIMAL.
    if (state != "ONLINE" && state != "REBUILD") ++counted;
  }
  // Comes before the count, so one rebuilding member decides the result even when others are
  // missing.
  if (rebuilding) return "REBUILD";
  if (counted == 0) return "OPTIMAL";
  if (counted < size_t(dg.pds_size())) return "DEGRADED";
  return "OFFLINE";
}

}  // namespace zolvactl::mdutil
