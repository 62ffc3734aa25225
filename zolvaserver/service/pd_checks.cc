// Checks of a device that is to become a drive (creation and replacement).

#include <spdlog/spdlog.h>

#include <filesystem>
#include <string>

#include "w32/volumes.h"
#include "zolvaserver/platform/disk_enum.h"
#include "zolvaserver/platform/disk_volumes.h"
#include "zolvaserver/platform/kernel_ioctl.h"
#include "zolvaserver/platform/paths.h"
#include "zolvaserver/service/service_calls.h"

namespace zolva {

namespace {

// The controllers that report `nqn` when more than one does ("address path, address path"),
// else empty. A drive is bound, queried and announced by its NQN, so such an NQN names none.
std::string controllers_sharing(const DiskList& disks, const std::string& nqn) {
  std::string text;
  auto add = [&](const DiskInfo& d) {
    if (!text.empty()) text += ", ";
    text += first_controller_bdf(d) + " " +
            (d.namespaces.empty() ? "" : d.namespaces.begin()->second.path);
  };
  for (const auto& other : disks.shared_nqn) {
    if (other.nqn != nqn) continue;
    if (text.empty()) {
      auto first = disks.disks.find(nqn);
      if (first != disks.disks.end()) add(first->second);
    }
    add(other);
  }
  return text;
}

}  // namespace

bool disk_busy(const std::string& path, int32_t kind) {
  switch (kind) {
    case zvapi::PDT_FAKE:
      return false;
    case zvapi::PDT_GENERIC_BLK:
      // A block device may be any Windows device path ("\\.\PHYSICALDRIVE0", an interface
      // path, a volume) as well as a Linux node or file.
      if (path.rfind("\\\\", 0) != 0) return block_device_mounted(path);
      [[fallthrough]];
    default:
      return disk_has_volume(path) != 0 || is_system_disk(path);
  }
}

bool disk_absent(const std::string& path, int32_t kind) {
  if (kind != zvapi::PDT_GENERIC_BLK) return false;
  if (path.rfind("\\\\", 0) == 0) return disk_path_absent(path);
  std::error_code ec;
  return !std::filesystem::exists(path, ec) && !ec;
}

std::string absent_text(const std::string& path) {
  return "Device " + path + " not found";
}

std::string busy_text(const std::string& guid, const std::string& path) {
  return "Device " + (guid.empty() ? path : guid) + " is busy";
}

Refusal nvme_identity_refusal(const std::string& guid, int32_t kind, const DiskList* disks) {
  if (kind != zvapi::PDT_NVME_PCI) return {};
  // Refused at once: the driver would not know the controller by this text, and each of its
  // queries would be waited for in vain.
  if (std::string why = nqn_unfit_for_query(guid); !why.empty()) {
    return {ArrayCode::kFailedPrecondition, "Device " + guid + " cannot be managed: its " + why};
  }
  if (disks == nullptr) return {};
  if (std::string both = controllers_sharing(*disks, guid); !both.empty()) {
    return {ArrayCode::kFailedPrecondition, "Device " + guid +
                                                " is reported by more than one controller (" +
                                                both + "): its NQN names no single drive"};
  }
  return {};
}

bool block_device_mounted(const std::string& path) {
  return w32::block_node_mounted(path.c_str()) != w32::FALSE;
}

void check_nvme_ctrl_caps(const NVMeCtrlCaps& caps, std::string& message) {
  message.clear();
  const uint32_t mdts = caps.words[1];
  const uint32_t lba_shift = caps.words[2];
  const uint32_t mpsmin = caps.words[3];
  const uint32_t entries = caps.words[4];
  if (entries == kNvmeCapsAbsent) return;
  if (mdts >= 1 && mdts <= 4) {
    message = "MDTS is too small: " + std::to_string(1u << mdts) + " pages";
  } else if (mpsmin != 0) {
    message = "MPSMIN is not supported: " + std::to_string(mpsmin);
  } else if (entries < 256) {
    message = "queue len is too small: " + std::to_string(entries);
  } else if (lba_shift != 9 && lba_shift != 12) {
    // Exponents beyond the width of the number are printed as the exponent's power anyway.
    message = "LBA size is not supported: " + (lba_shift < 64 ? std::to_string(1ull << lba_shift)
                                                              : "2^" + std::to_string(lba_shift));
  }
}

}  // namespace zolva
