// What the storage-device files (devices_*.cc) share and no one else sees: the views built
// from one version of state.json and their cache, the disk-number and binding records of
// state.json, the image files, and the text helpers of the device tree's names. Included only
// by those files.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "simhost/machine/devices.h"

namespace simhost::devices_internal {

inline std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

inline std::string trim_right(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

// "SCSI\Disk&Ven_X\5&1&0&0" -> "\\?\scsi#disk&ven_x#5&1&0&0#{guid}"
inline std::string interface_path_of(const std::string& instance_id, const char* guid) {
  std::string p = lower(instance_id);
  std::replace(p.begin(), p.end(), '\\', '#');
  return "\\\\?\\" + p + "#" + guid;
}

// The designators of a host.json or state.json list (devices_config.cc).
std::vector<Designator> parse_designators(const nlohmann::json& v, const std::string& member);

// state.json and the image files (devices_state.cc).
// Creates or extends a sparse image of exactly size bytes.
void make_image(const std::string& path, uint64_t size);
// Gives disk `id` a number in `disk_numbers` unless it has one: 0 for the OS disk, else the
// lowest free.
void assign_number(nlohmann::json& s, const std::string& id);

// NVMe controllers (devices_nvme.cc).
// The driver of controller `name` in state.json `s`.
NvmeBinding binding_of(const nlohmann::json& s, const std::string& name);

// The views built from one version of state.json, shared by every caller until it changes.
struct ControllerTable {
  std::vector<NvmeControllerNode> nodes;
  std::vector<std::string> lower_storport, pci_text;
};

struct DiskTable {
  std::vector<DiskNode> disks;  // by disk number
  std::vector<std::string> lower_paths;
};

// The size of each authored backing (os disk first, then the SCSI disks; nullopt for a disk
// without one or a backing that cannot be opened): the part of the disk view that does not
// live in state.json.
using BackingSizes = std::vector<std::optional<uint64_t>>;

struct DeviceCache {
  std::mutex mutex;
  std::shared_ptr<const nlohmann::json> ctrls_from;
  std::shared_ptr<const ControllerTable> ctrls;
  std::shared_ptr<const nlohmann::json> disks_from;
  BackingSizes backings_from;
  std::shared_ptr<const DiskTable> disks;
};

// The cache of the views, one per Machine (devices_nvme.cc).
DeviceCache& device_cache(const Machine& m);
// The controllers as state.json `s` shows them (devices_nvme.cc).
std::shared_ptr<const ControllerTable> build_controllers(const Machine& m, const nlohmann::json& s);
// The backings' sizes now, and the disk nodes as state.json `s` and they show them; a disk
// without a number sets *missing_number (devices_disks.cc).
BackingSizes backing_sizes(const StorageConfig& sc);
std::vector<DiskNode> build_disks(const Machine& m, const nlohmann::json& s, bool* missing_number,
                                  const BackingSizes& backings);

}  // namespace simhost::devices_internal
